// File helpers of the store: whole-file reads, crash-safe writes and file
// identity, with the operating system's message as the error text.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::store {

// Writes `bytes` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`, so a crash leaves either the old or the new file,
// never a truncated one. The temporary file is removed on failure.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Copies `source` to a temporary file beside `target` and renames it over
// `target` (replacing a link there rather than writing through it).
Status copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target);

// The whole file; the error is the system's description.
Result<std::string> read_whole_file(const std::filesystem::path& file);

// A name in `folder` that no other call hands out, for a temporary file.
std::filesystem::path temporary_sibling(const std::filesystem::path& folder, std::string_view tag);

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
// The identity of the file a path names, links followed; empty when it
// cannot be inspected.
std::optional<FileId> file_identity(const std::filesystem::path& path);

// The path's last component: trailing separators and "." components do not
// count; none for a root, an empty path or a last component "..".
std::optional<std::string> last_file_name(std::string_view path);

// Two paths naming the same place, component by component: repeated
// separators and "." components do not count.
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace velmora::store
