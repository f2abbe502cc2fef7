/*
 * Finds the application-data folder and the database file and workspace folders inside it, checks
 * project ids before they become path components, and opens and migrates the database.
 * setup_database runs database_path, then open_and_migrate, then registers the connection as
 * DbState shared state unless one is already registered. Migration runs four batches in order;
 * only a failure of the first, which creates the two core tables, is returned, and the rest are
 * tolerated.
 */
#include "store/db_state.h"

#include <system_error>

#include <fmt/format.h>

#include "common/json.h"
#include "common/json_write.h"
#include "common/log.h"
#include "shell/app.h"

namespace velmora::store {
namespace fs = std::filesystem;

namespace {

// The core tables; frame_results declares a cascading delete on its project.
constexpr const char* kSchemaBatch1 = R"(
        CREATE TABLE IF NOT EXISTS projects (
            id TEXT PRIMARY KEY,
            name TEXT NOT NULL,
            video_path TEXT,
            video_original_name TEXT,
            status TEXT DEFAULT 'idle',
            progress REAL DEFAULT 0,
            poi_x REAL,
            poi_y REAL,
            poi_width REAL,
            poi_height REAL,
            results_json TEXT,
            created_at TEXT DEFAULT (datetime('now')),
            updated_at TEXT DEFAULT (datetime('now'))
        );

        CREATE TABLE IF NOT EXISTS frame_results (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            project_id TEXT NOT NULL,
            frame_index INTEGER NOT NULL,
            timestamp REAL NOT NULL,
            has_ball INTEGER DEFAULT 0,
            conf REAL,
            pos_x REAL,
            pos_y REAL,
            detections_json TEXT,
            preview_b64 TEXT,
            created_at TEXT DEFAULT (datetime('now')),
            FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
        );
        )";

// Files made before results_json existed gain the column here; on every
// other file the statement fails because the column is declared already.
constexpr const char* kMigration = "ALTER TABLE projects ADD COLUMN results_json TEXT;";

// One edit row per project, keyed by project_id.
constexpr const char* kSchemaBatch2 = R"(
        CREATE TABLE IF NOT EXISTS project_edits (
            project_id TEXT PRIMARY KEY,
            intervals_json TEXT,
            source_intervals_json TEXT,
            created_at TEXT DEFAULT (datetime('now')),
            updated_at TEXT DEFAULT (datetime('now')),
            FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
        );
        )";

// Frame results are read by project, in frame order: without this index
// every read scans the rows of every project and sorts them. Files made
// before the index existed gain it at start-up.
constexpr const char* kFrameResultsIndex =
    "CREATE INDEX IF NOT EXISTS idx_frame_results_project ON frame_results (project_id, frame_index);";

}  // namespace

Result<fs::path> app_data_dir(const shell::App& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(fmt::format("failed to get app data dir: {}", dir.error()));
  return *dir;
}

Result<fs::path> database_path(const shell::App& app) {
  auto dir = app_data_dir(app);
  // The error already carries the app-data prefix and is returned as is.
  if (!dir) return dir;
  std::error_code ec;
  // The error_code overload does not throw; a failure is ignored here and shows when the file is
  // opened.
  fs::create_directories(*dir, ec);
  return *dir / kDatabaseFileName;
}

Result<fs::path> workspace_dir(const shell::App& app) {
  auto dir = app_data_dir(app);
  if (!dir) return dir;
  fs::path workspace = *dir / kWorkspaceFolderName;
  std::error_code ec;
  fs::create_directories(workspace, ec);
  return workspace;
}

// Example: "clip_01-a" passes, "../x" fails at '.', and "" fails at once. The ASCII ranges are
// spelled out, so bytes of non-ASCII letters fail too.
bool is_plain_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> project_dir(const shell::App& app, std::string_view project_id) {
  if (!is_plain_identifier(project_id)) {
    return std::unexpected(fmt::format("Invalid project id: {}", debug_quote(project_id)));
  }
  auto workspace = workspace_dir(app);
  if (!workspace) return workspace;
  // Joined only after the check, so the id holds no separator or dot.
  return *workspace / std::string(project_id);
}

Result<Connection> open_and_migrate(const fs::path& file) {
  auto conn = open_store_connection(file);
  if (!conn) return std::unexpected(fmt::format("Failed to open database: {}", conn.error()));
  // Only this batch must succeed; the statements after it may fail without ending start-up.
  if (auto made = conn->execute_batch(kSchemaBatch1); !made) {
    return std::unexpected(fmt::format("Failed to create tables: {}", made.error()));
  }
  (void)conn->execute_batch(kMigration);
  (void)conn->execute_batch(kSchemaBatch2);
  // Reads work without the index, only slower: a failure is not fatal.
  (void)conn->execute_batch(kFrameResultsIndex);
  return std::move(*conn);
}

Status setup_database(shell::App& app) {
  auto path = database_path(app);
  if (!path) return std::unexpected(path.error());
  // Logs the quoted path before opening, so it appears even when opening fails.
  log_info("app_lib", fmt::format("Database path: {}", debug_quote(path->string())));
  auto conn = open_and_migrate(*path);
  if (!conn) return std::unexpected(conn.error());
  // A second registration keeps the first connection; the new one closes here.
  if (!app.state<DbState>()) app.manage(std::make_shared<DbState>(std::move(*conn)));
  return {};
}

}  // namespace velmora::store
