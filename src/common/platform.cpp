/*
 * Answers OS-dependent locations and conversions: the per-user data and cache folders from GLib's
 * lookups with the app identifier appended, the running executable's folder from the
 * /proc/self/exe link, and the local path named by a file URL. Failures come back as Result
 * errors.
 */
#include "common/platform.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "common/result.h"

namespace velmora::platform {
namespace fs = std::filesystem;

std::string exe_name(std::string_view base) {
  std::string name(base);
  name += kExeSuffix;
  return name;
}

namespace {
Result<fs::path> under(const char* base, std::string_view what) {
  // A null or empty folder from GLib becomes an error that names which folder was missing.
  if (base == nullptr || *base == '\0') return fail(std::string("no ") + std::string(what) + " folder");
  return fs::path(base) / kAppIdentifier;
}
}  // namespace

Result<fs::path> user_data_dir() { return under(g_get_user_data_dir(), "data"); }
Result<fs::path> user_cache_dir() { return under(g_get_user_cache_dir(), "cache"); }

Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec.value()));
  return exe.parent_path();
}

namespace {
// Returns -1 for a non-hex character, so the caller's >= 0 test rejects that escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// ASCII-only case-insensitive comparison, so "FILE:" and "LocalHost" both match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}
}  // namespace

Result<fs::path> file_url_to_path(std::string_view url) {
  constexpr std::string_view kScheme = "file:";
  if (url.size() < kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme))
    return fail("not a file URL: " + std::string(url));
  std::string_view rest = url.substr(kScheme.size());
  // The query and fragment are cut off before the authority is parsed, so a '?' or '#' can never
  // end up in the path.
  if (std::size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost"))
      return fail("file URL names a host other than this machine: " + std::string(url));
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (rest.empty()) rest = "/";
  // A URL such as "file:clips/a" carries a relative path and is rejected.
  if (rest.front() != '/') return fail("file URL without an absolute path: " + std::string(url));
  std::string path;
  path.reserve(rest.size());
  // "%20" decodes to a space. A '%' not followed by two hex digits, as in "%zz" or a trailing
  // "%2", is kept literally.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
        hex_value(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A decoded "%00" would put a NUL in the path, which the operating system cannot take, so the
  // URL is refused.
  if (path.find('\0') != std::string::npos)
    return fail("file URL holds a NUL character: " + std::string(url));
  return fs::path(path);
}

}  // namespace velmora::platform
