// Paths going into and coming out of the file dialogs: the starting folder and
// file name taken from a default path, the plain form of a picked path, and
// the JSON written back to the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "dialogs/requests.h"

namespace velmora::dialogs {

// An existing non-file (a folder) becomes the starting folder; otherwise the
// parent becomes the starting folder and the last name the file name.
void apply_default_path(FileDialogRequest& request, const std::filesystem::path& path);

// The path without its extended-length prefix ("\\?\C:\...") where the plain
// form names the same file; any other path unchanged.
std::filesystem::path simplify_picked_path(const std::filesystem::path& path);
std::vector<std::filesystem::path> collect_picked_paths(std::vector<std::filesystem::path> paths);

// The value of `open`: one path or a list, none when cancelled.
using OpenDialogResult =
    std::variant<std::optional<std::filesystem::path>, std::optional<std::vector<std::filesystem::path>>>;

inline constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// null, a JSON string or an array of strings; fails when a path is not UTF-8.
Result<std::string> write_open_result(const OpenDialogResult& result);
Result<std::string> write_save_result(const std::optional<std::filesystem::path>& result);

}  // namespace velmora::dialogs
