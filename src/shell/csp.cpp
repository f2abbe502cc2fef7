#include "shell/csp.h"

#include "shell/shell.h"

namespace velmora::shell {

const char* const kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: velvideo: http://velvideo.localhost; "
    "media-src 'self' blob: velvideo: http://velvideo.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost ws://localhost:* velvideo: http://velvideo.localhost; "
    "font-src 'self' data:";

std::string page_policy(std::string_view base, std::string_view video_origin,
                        const std::vector<std::string>& script_hashes) {
  std::string policy(base);
  static constexpr std::string_view kWindowsOrigin = "http://velvideo.localhost";
  if (!video_origin.empty()) {
    for (auto at = policy.find(kWindowsOrigin); at != std::string::npos;
         at = policy.find(kWindowsOrigin, at + video_origin.size())) {
      policy.replace(at, kWindowsOrigin.size(), video_origin);
    }
  }
  if (!script_hashes.empty()) {
    static constexpr std::string_view kScriptSrc = "script-src";
    auto at = policy.find(kScriptSrc);
    if (at != std::string::npos) {
      auto end = policy.find(';', at);
      if (end == std::string::npos) end = policy.size();
      std::string extra;
      for (const auto& hash : script_hashes) extra += " " + hash;
      policy.insert(end, extra);
    }
  }
  return policy;
}

}  // namespace velmora::shell
