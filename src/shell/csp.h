// The content security policy sent with every page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// `base` with every "http://velvideo.localhost" replaced by the loopback
// video origin (when not empty) and the script hashes appended to script-src.
std::string page_policy(std::string_view base, std::string_view video_origin,
                        const std::vector<std::string>& script_hashes);

}  // namespace velmora::shell
