// The content security policy sent with every page.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

// `base` with every "http://velvideo.localhost" replaced by the loopback
// video origin (when not empty). script-src gets the script hashes appended;
// with none, it loses its 'unsafe-inline' (no page of ours has inline
// scripts, and without hashes that keyword would allow every one).
std::string page_policy(std::string_view base, std::string_view video_origin,
                        const std::vector<std::string>& script_hashes);

}  // namespace velmora::shell
