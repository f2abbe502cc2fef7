/*
 * Turns a dialog's default path into its starting folder and file name, shortens picked paths that
 * carry a drive-letter extended-length prefix when every name in them is plain, and writes dialog
 * results as JSON text. apply_default_path first normalizes the path. It then asks the file system
 * whether the path names an existing non-file; only in that case is the whole path taken as the
 * folder. The name checks feed can_drop_prefix, which simplify_picked_path and
 * collect_picked_paths rely on. The writers turn a cancelled dialog into null and fail the whole
 * result on the first path that is not valid UTF-8.
 */
#include "dialogs/paths.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/json_write.h"
#include "common/numbers.h"

namespace velmora::dialogs {

namespace fs = std::filesystem;

void apply_default_path(FileDialogRequest& request, const fs::path& path) {
  // Rebuilt from its components: repeated separators collapse, "." inside the
  // path and a trailing separator disappear, a leading "." stays.
  bool absolute = false;
  std::vector<std::string> names;
  bool first = true;
  // Iterating a std::filesystem::path yields the root "/" as its own element, skips runs of
  // separators and yields an empty element for a trailing one; e.g. "/tmp//a/./x.mp4/" gives "/",
  // "tmp", "a", ".", "x.mp4", "", which is rebuilt as "/tmp/a/x.mp4".
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text == "/") {
      absolute = true;
    } else if (text.empty() || (text == "." && !(first && !absolute))) {
      // dropped
    } else {
      names.push_back(text);
    }
    first = false;
  }
  std::string rebuilt = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) rebuilt += '/';
    rebuilt += names[i];
  }

  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing, and any error is
  // then treated like a missing path.
  fs::file_status status = fs::status(rebuilt, ec);  // follows links
  const bool readable = !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
  // Any existing type other than a regular file, such as a folder or a link to one, becomes the
  // whole starting folder with no file name.
  if (readable && status.type() != fs::file_type::regular) {
    set_starting_directory(request, rebuilt);
    return;
  }
  // An empty path, or one ending in "." or "..", names no file, so the rebuilt text is used as the
  // folder even when it is empty.
  const bool has_name = !names.empty() && names.back() != "." && names.back() != "..";
  if (!has_name) {
    set_starting_directory(request, rebuilt);
    return;
  }
  const std::size_t parent_names = names.size() - 1;
  // A relative single name such as "x.mp4" sets no folder, only the file name; "/x.mp4" gets "/"
  // as its folder because parent_names is zero but the path is absolute.
  if (absolute || parent_names > 0) {
    std::string parent = absolute ? "/" : "";
    for (std::size_t i = 0; i < parent_names; ++i) {
      if (i > 0) parent += '/';
      parent += names[i];
    }
    set_starting_directory(request, parent);
  }
  // Missing paths and existing regular files both end here, so the dialog opens beside them with
  // the name filled in.
  request.file_name = lossy_utf8(names.back());
}

namespace {

// UTF-16 code units of a valid UTF-8 text.
std::size_t utf16_length(std::string_view text) {
  // Example: "é" (two bytes) counts one unit and a four-byte character counts two; the count is
  // only right for valid UTF-8, which callers check first.
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;   // a lead byte starts a code point
    if ((c & 0xF8) == 0xF0) ++units;   // four-byte sequences need a surrogate pair
  }
  return units;
}

bool is_reserved_stem(std::string_view name) {
  // The stem: the name without its last extension; ".x" is its own stem.
  std::string_view stem = name;
  // A dot at index 0 is not an extension separator, so ".x" stays whole; "con.txt" gives "con" and
  // "nul.tar.gz" gives "nul.tar".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  // Every reserved entry has three or four characters, so longer stems can return here.
  if (stem.size() > 4) return false;
  static constexpr std::array<std::string_view, 22> kReserved = {
      "AUX",  "NUL",  "PRN",  "CON",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view reserved : kReserved) {
    if (reserved.size() != stem.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < stem.size() && same; ++i) {
      char c = stem[i];
      // ASCII-only uppercasing; bytes outside a to z are compared as they are.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == reserved[i];
    }
    if (same) return true;
  }
  return false;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The 255 limit is in UTF-16 units, not bytes, and invalid UTF-8 is rejected first so that
  // utf16_length's precondition holds.
  if (!is_valid_utf8(name) || utf16_length(name) > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  // A name ending in a space or dot is rejected outright, while is_reserved_stem trims those only
  // for its own comparison.
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_stem(name);
}

bool can_drop_prefix(std::string_view path) {
  // \\?\ and a drive letter with its colon, then the end or a backslash.
  if (path.size() < 6 || path.substr(0, 4) != "\\\\?\\") return false;
  const char drive = path[4];
  if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) || path[5] != ':') return false;
  std::string_view rest = path.substr(6);
  // An empty rest ("\\?\C:") is accepted, and so is a lone backslash ("\\?\C:\"), because removing
  // it leaves nothing for the loop.
  if (!rest.empty()) {
    if (rest.front() != '\\') return false;
    rest.remove_prefix(1);
    while (!rest.empty()) {
      auto sep = rest.find('\\');
      std::string_view name = rest.substr(0, sep);
      // An empty name from doubled backslashes fails is_plain_name, as do "." and ".." components.
      if (!is_plain_name(name)) return false;
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
      if (rest.empty()) return false;  // a trailing separator is an empty name
    }
  }
  // The 260-unit limit counts the whole text, prefix included.
  return is_valid_utf8(path) && utf16_length(path) <= 260;
}

Result<Json> path_json(const fs::path& path) {
  // The native bytes are only checked, not converted, so the JSON holds exactly the picked path.
  if (!is_valid_utf8(path.native())) return fail(kInvalidUtf8Path);
  return Json(path.native());
}

}  // namespace

fs::path simplify_picked_path(const fs::path& path) {
  const std::string& text = path.native();
  // A path that fails any check is returned untouched; on success the first four characters, the
  // prefix, are dropped.
  if (!can_drop_prefix(text)) return path;
  return fs::path(text.substr(4));
}

std::vector<fs::path> collect_picked_paths(std::vector<fs::path> paths) {
  // The vector is taken by value and each element is rewritten in place.
  for (auto& path : paths) path = simplify_picked_path(path);
  return paths;
}

Result<std::string> write_open_result(const OpenDialogResult& result) {
  // A single-path result is written exactly as a save result: null or one string.
  if (auto* one = std::get_if<std::optional<fs::path>>(&result)) return write_save_result(*one);
  const auto& list = std::get<std::optional<std::vector<fs::path>>>(result);
  if (!list) return dump_json(Json(nullptr));
  Json array = Json::array();
  // The first invalid path fails the whole call and no partial array is written; an empty list
  // gives "[]".
  for (const auto& path : *list) {
    auto value = path_json(path);
    if (!value) return fail(value.error());
    array.push_back(std::move(*value));
  }
  return dump_json(array);
}

Result<std::string> write_save_result(const std::optional<fs::path>& result) {
  if (!result) return dump_json(Json(nullptr));
  auto value = path_json(*result);
  if (!value) return fail(value.error());
  return dump_json(*value);
}

}  // namespace velmora::dialogs
