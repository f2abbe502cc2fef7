/*
 * Runs a project's video export from its stored data. The query helper reads one text column of
 * one row from the app's SQLite store, and thin wrappers turn that into the intervals JSON and the
 * video path. export_project then reads and parses the intervals, reads the video path, locates
 * ffmpeg and ffprobe, creates a work folder under the app cache, and hands everything to the
 * export pipeline. Each step stops at its first error with a message prefixed by the step that
 * failed.
 */
#include "export/export_project.h"

#include <fmt/format.h>

#include "media/tools.h"
#include "export/pipeline.h"
#include "export/work_folder.h"
#include "shell/app.h"
#include "store/sqlite.h"

namespace velmora::video_export {

namespace fs = std::filesystem;

namespace {

// SQLITE_TEXT falls into the default and is named "Text".
const char* type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    default: return "Text";
  }
}

// The SQL and the message parts that make one query's errors name its own table and column.
struct TextColumnQuery {
  const char* sql;
  const char* query_error;   // "Failed to query intervals: " ...
  const char* column_name;   // for the read error's cause
  const char* read_error;    // "Failed to read intervals_json: "
};

// The one text column of the first row; a missing row answers none in the
// outer optional, NULL none in the inner one.
Result<std::optional<std::optional<std::string>>> query_text_column(const fs::path& database,
                                                                    const std::string& id,
                                                                    const TextColumnQuery& q) {
  auto conn = store::open_store_connection(database);
  if (!conn) return std::unexpected("Failed to open database: " + conn.error());
  auto stmt = conn->prepare(q.sql);
  if (!stmt) return std::unexpected("Failed to prepare query: " + stmt.error());
  // The id fills parameter ?1 of the query.
  if (stmt->bind_text(1, id) != SQLITE_OK) {
    return std::unexpected(q.query_error + store::db_message(conn->get()));
  }
  // Only the first row is read. Any later rows are ignored.
  int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::optional<std::optional<std::string>>{};
  if (rc != SQLITE_ROW) return std::unexpected("Failed to read row: " + store::db_message(conn->get()));
  auto value = stmt->opt_text(0);
  // When no usable value comes back, the cause is rebuilt from the column's type: a TEXT column is
  // reported as invalid UTF-8, and any other type as a type mismatch.
  if (!value) {
    int type = stmt->column_type(0);
    std::string cause =
        type == SQLITE_TEXT
            ? fmt::format("Invalid UTF-8 text at index: 0, name: {}", q.column_name)
            : fmt::format("Invalid column type {} at index: 0, name: {}", type_name(type),
                          q.column_name);
    return std::unexpected(q.read_error + cause);
  }
  return std::optional<std::optional<std::string>>(std::move(*value));
}

}  // namespace

// Looks up each tool by name through the media layer's resolver.
ToolLocator default_tool_locator() {
  return [](std::string_view name) { return media::resolve_tool_exe(name); };
}

Result<std::string> read_intervals_json(const fs::path& database, const std::string& project_id) {
  auto row = query_text_column(
      database, project_id,
      {"SELECT intervals_json FROM project_edits WHERE project_id = ?1",
       "Failed to query intervals: ", "intervals_json", "Failed to read intervals_json: "});
  // Three different texts separate a missing row, a NULL column and a query failure.
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return std::unexpected(std::string("No project_edits row for this project; nothing to export."));
  }
  if (!**row) return std::unexpected(std::string("project_edits row has no intervals_json"));
  return std::move(***row);
}

Result<std::string> read_video_path(const fs::path& database, const std::string& project_id) {
  auto row = query_text_column(database, project_id,
                               {"SELECT video_path FROM projects WHERE id = ?1",
                                "Failed to query project: ", "video_path",
                                "Failed to read video_path: "});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(fmt::format("Project {} not found", project_id));
  if (!**row) {
    return std::unexpected(std::string("Project has no video_path; run the analysis first."));
  }
  return std::move(***row);
}

// Intervals are read and parsed before anything else, so an empty project fails before any tool or
// folder is touched.
Result<ExportResult> export_project(const shell::App& app, const std::string& project_id,
                                    const std::string& output_path,
                                    const std::optional<std::vector<std::uint64_t>>& selected,
                                    const ToolLocator& locate_tool) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected("Failed to resolve app data dir: " + data_dir.error());
  auto intervals_text = read_intervals_json(*data_dir / "velmora.db", project_id);
  if (!intervals_text) return std::unexpected(intervals_text.error());
  auto intervals = parse_intervals(*intervals_text);
  if (!intervals) return std::unexpected(intervals.error());
  if (intervals->empty()) {
    return std::unexpected(std::string("No saved intervals for this project; nothing to export."));
  }

  // The data directory is resolved again for the second query, with the same error prefix.
  data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected("Failed to resolve app data dir: " + data_dir.error());
  auto video_path = read_video_path(*data_dir / "velmora.db", project_id);
  if (!video_path) return std::unexpected(video_path.error());

  // Tools are found through the given locator, so callers can supply their own lookup in place of
  // the default.
  auto ffmpeg = locate_tool("ffmpeg");
  if (!ffmpeg) return std::unexpected(ffmpeg.error());
  auto ffprobe = locate_tool("ffprobe");
  if (!ffprobe) return std::unexpected(ffprobe.error());

  auto cache_dir = app.app_cache_dir();
  if (!cache_dir) return std::unexpected("Failed to resolve app cache dir: " + cache_dir.error());
  fs::path export_dir = *cache_dir / "export";
  std::error_code ec;
  // create_directories also succeeds when the folder already exists. Only a real failure sets ec.
  fs::create_directories(export_dir, ec);
  if (ec) return std::unexpected("Failed to create export cache dir: " + ec.message());
  auto work_dir = WorkFolder::create(export_dir);
  if (!work_dir) return std::unexpected("Failed to create temp dir: " + work_dir.error());

  // The folder goes with `work_dir` whatever the pipeline's outcome.
  return run_export_pipeline(app, *video_path, *intervals, selected, output_path, ffmpeg->native(),
                             ffprobe->native(), work_dir->path());
}

// Takes its arguments by value so it can run detached from the caller. It uses the declaration's
// default tool locator.
Result<ExportResult> export_project_task(std::shared_ptr<shell::App> app, std::string project_id,
                                         std::string output_path,
                                         std::optional<std::vector<std::uint64_t>> selected) {
  // A missing application is reported with the same prefix as an unresolvable data directory.
  if (!app) return std::unexpected(std::string("Failed to resolve app data dir: no application"));
  return export_project(*app, project_id, output_path, selected);
}

}  // namespace velmora::video_export
