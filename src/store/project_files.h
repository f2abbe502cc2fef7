// The files of a project folder: timing, logs, preview, thumbnail and the
// imported or copied video. No table is written; only import_video reads one.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace velmora::shell {
class App;
}

namespace velmora::store {

struct DbState;

Result<std::optional<double>> get_timing(const shell::App& app, const std::string& project_id);
Status save_timing(const shell::App& app, const std::string& project_id, double elapsed_secs);
Result<std::optional<std::string>> get_logs(const shell::App& app, const std::string& project_id);
Status save_logs(const shell::App& app, const std::string& project_id, const std::string& logs_json);
// Standard base64 of the stored bytes, or null when there is no file.
Result<std::optional<std::string>> get_preview(const shell::App& app, const std::string& project_id);
Status save_preview(const shell::App& app, const std::string& project_id, const std::string& preview_b64);
Result<std::optional<std::string>> get_thumbnail(const shell::App& app, const std::string& project_id);
Status save_thumbnail(const shell::App& app, const std::string& project_id,
                      const std::string& thumbnail_b64);
// Moves (or copies) the video into the project folder as "video.<ext>" and
// answers its new path. `path` is a path or a file: URL naming a regular
// file, and the project must exist: the user's file is never moved into a
// folder that no project owns.
Result<std::string> import_video(DbState& state, const shell::App& app, const std::string& project_id,
                                 const std::string& path);
Result<std::string> copy_file_to_workspace(const shell::App& app, const std::string& project_id,
                                           const std::string& src_path);

}  // namespace velmora::store
