// The store's shared state and layout: the one connection to velmora.db behind
// a poisoning mutex, the folders under the application-data folder, and the
// start-up routine that opens and migrates the database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/sync.h"
#include "store/sqlite.h"

namespace velmora::shell {
class App;
}

namespace velmora::store {

// Registered once as shared application state; every store command locks it
// for its whole statement sequence.
struct DbState {
  explicit DbState(Connection connection) : conn(std::move(connection)) {}
  PoisonMutex<Connection> conn;
};

inline constexpr const char* kDatabaseFileName = "velmora.db";
inline constexpr const char* kWorkspaceFolderName = "workspace";

// The application-data folder, or "failed to get app data dir: <cause>".
Result<std::filesystem::path> app_data_dir(const shell::App& app);

// velmora.db in the application-data folder, which is created first (a
// failure to create it shows when the file is opened).
Result<std::filesystem::path> database_path(const shell::App& app);

// The workspace folder, created on every call; a failure to create it shows
// in the file operation that follows.
Result<std::filesystem::path> workspace_dir(const shell::App& app);

// True for at least one character, all of them ASCII letters, digits, '-' or
// '_': the only ids ever joined to a path.
bool is_plain_identifier(std::string_view id);

// The project's folder (not created); refuses an id that is not a plain
// identifier.
Result<std::filesystem::path> project_dir(const shell::App& app, std::string_view project_id);

// Opens velmora.db, creates and migrates the schema and registers DbState.
// An error here is fatal for the caller: "Failed to open database: <cause>"
// or "Failed to create tables: <cause>".
Status setup_database(shell::App& app);

// Opens, creates and migrates the schema of a database file: the part of
// setup_database that does not need the application handle.
Result<Connection> open_and_migrate(const std::filesystem::path& file);

}  // namespace velmora::store
