/*
 * Builds a page's content security policy from a base string: the placeholder video origin is
 * swapped for the real one, then the script-src directive is adjusted for the page's inline-script
 * hashes.
 */
#include "shell/csp.h"

#include "shell/shell.h"

namespace velmora::shell {

const char* const kDefaultContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: velvideo: http://velvideo.localhost; "
    "media-src 'self' blob: velvideo: http://velvideo.localhost; "
    "connect-src 'self' ipc: http://ipc.localhost ws://localhost:* velvideo: http://velvideo.localhost; "
    "font-src 'self' data:";

namespace {

// The script-src directive of `policy` rewritten: with hashes, they are
// appended (and browsers then ignore 'unsafe-inline'); without, its
// 'unsafe-inline' goes, so inline scripts and inline event handlers never run.
void rewrite_script_src(std::string& policy, const std::vector<std::string>& script_hashes) {
  static constexpr std::string_view kScriptSrc = "script-src";
  static constexpr std::string_view kUnsafeInline = " 'unsafe-inline'";
  auto at = policy.find(kScriptSrc);
  if (at == std::string::npos) return;
  // The directive runs to the next ';' or to the end of the policy.
  auto end = policy.find(';', at);
  if (end == std::string::npos) end = policy.size();
  if (script_hashes.empty()) {
    std::string directive = policy.substr(at, end - at);
    for (auto found = directive.find(kUnsafeInline); found != std::string::npos;
         found = directive.find(kUnsafeInline, found)) {
      const auto after = found + kUnsafeInline.size();
      // Only a whole token is erased; after an erase the same position is checked again. Example:
      // "script-src 'self' 'unsafe-inline'" becomes "script-src 'self'".
      if (after == directive.size() || directive[after] == ' ') {
        directive.erase(found, kUnsafeInline.size());
      } else {
        found = after;
      }
    }
    policy.replace(at, end - at, directive);
    return;
  }
  std::string extra;
  for (const auto& hash : script_hashes) extra += " " + hash;
  // The hashes go just before the ';', each after a space, at the end of the directive.
  policy.insert(end, extra);
}

}  // namespace

std::string page_policy(std::string_view base, std::string_view video_origin,
                        const std::vector<std::string>& script_hashes) {
  std::string policy(base);
  static constexpr std::string_view kPlaceholderOrigin = "http://velvideo.localhost";
  if (!video_origin.empty()) {
    for (auto at = policy.find(kPlaceholderOrigin); at != std::string::npos;
         at = policy.find(kPlaceholderOrigin, at + video_origin.size())) {
      policy.replace(at, kPlaceholderOrigin.size(), video_origin);
    }
  }
  rewrite_script_src(policy, script_hashes);
  return policy;
}

}  // namespace velmora::shell
