// The trimmed export of a project: its saved intervals and video path read
// from velmora.db, the tools located, a private working folder, the pipeline.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "export/export_types.h"

namespace velmora::shell {
class App;
}

namespace velmora::video_export {

// Finds a tool executable by name ("ffmpeg", "ffprobe"); tests put wrapper
// scripts in place of the real programs.
using ToolLocator = std::function<Result<std::filesystem::path>(std::string_view)>;

// The tools beside the running executable.
ToolLocator default_tool_locator();

Result<ExportResult> export_project(const shell::App& app, const std::string& project_id,
                                    const std::string& output_path,
                                    const std::optional<std::vector<std::uint64_t>>& selected,
                                    const ToolLocator& locate_tool = default_tool_locator());

// The blocking-pool job of `export_trimmed_video`: owns the application
// handle and its arguments and runs the export with the real tools.
Result<ExportResult> export_project_task(std::shared_ptr<shell::App> app, std::string project_id,
                                 std::string output_path,
                                 std::optional<std::vector<std::uint64_t>> selected);

// The two reads of the database file, each on a short-lived connection of its
// own (never the store's shared one).
Result<std::string> read_intervals_json(const std::filesystem::path& database,
                                        const std::string& project_id);
Result<std::string> read_video_path(const std::filesystem::path& database,
                                    const std::string& project_id);

}  // namespace velmora::video_export
