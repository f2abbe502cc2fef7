// Text helpers of the engine.
#pragma once

#include <string_view>

namespace velmora::engine {

// Removes Unicode White_Space characters (UTF-8) from both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmora::engine
