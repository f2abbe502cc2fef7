// Line splitting for text read from child processes and files.
#pragma once

#include <string_view>
#include <vector>

namespace velmora {

// Lines split at "\n" with a "\r" before it dropped; a final line break does
// not start another line. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velmora
