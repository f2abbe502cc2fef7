// The page script that defines window.__velmora (internal to the shell).
#pragma once

#include <string>
#include <string_view>

namespace velmora::shell {

// Name of the script-message handler that carries calls.
inline constexpr const char* kBridgeHandler = "velmora";
// Prefix of a channel reference: "__CHANNEL__:<page>:<id>".
inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

// The bridge with `video_src_function` (a JavaScript function expression) as
// window.__velmora.videoSrc.
std::string bridge_script(std::string_view video_src_function);

// The default videoSrc: the velvideo scheme.
inline constexpr const char* kDefaultVideoSrc =
    "(path) => 'velvideo://localhost/' + encodeURIComponent(path)";

}  // namespace velmora::shell
