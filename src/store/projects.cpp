/*
 * Stores and changes the rows of the projects table and the folders of files kept for each
 * project. Every public function takes the connection lock from DbState for its database work.
 * Both reads go through project_from_row, so the list and the single read share one column order.
 * Failures come back as text with a step label joined on by prefixed. Deletes, resets and the full
 * wipe group their statements in one Connection::transaction and touch the file system only after
 * the lock's scope ends, while create_project makes the folder before the insert; project_dir is
 * resolved before the lock is taken.
 */
#include "store/projects.h"

#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/uuid.h"
#include "shell/app.h"

namespace velmora::store {
namespace fs = std::filesystem;

namespace {

// Shared column list for both reads: positions 0 to 9 are the indexes project_from_row reads, so
// adding or moving a column means changing both. has_poi is computed, 1 only when all four poi
// columns are non-null; a row with poi_x set but poi_height NULL reads 0.
constexpr const char* kSelectList =
    "SELECT id, name, video_path, video_original_name, status, progress,\n"
    "                poi_x IS NOT NULL AND poi_y IS NOT NULL AND poi_width IS NOT NULL AND poi_height IS NOT NULL as has_poi,\n"
    "                results_json, created_at, updated_at\n"
    "         FROM projects";

// Sorts by the stored created_at text, descending; rows with equal created_at come back in no
// fixed order.
std::string list_query() { return std::string(kSelectList) + " ORDER BY created_at DESC"; }
// Callers bind ?1 with bind_text, step once and use only the first row.
std::string one_query() { return std::string(kSelectList) + " WHERE id = ?1"; }

// Joins label and cause with no separator, so the label carries its own ": "; "Failed to create
// project: " and "disk I/O error" give "Failed to create project: disk I/O error".
std::string prefixed(std::string_view step, const std::string& cause) {
  return fmt::format("{}{}", step, cause);
}

// One row of either project query; empty when a column does not read.
std::optional<Project> project_from_row(const Statement& row) {
  // Columns are read in select-list order and the first unreadable one abandons the whole row, so
  // a partly filled Project is never returned.
  Project p;
  auto id = row.text(0);
  if (!id) return std::nullopt;
  p.id = std::move(*id);
  auto name = row.text(1);
  if (!name) return std::nullopt;
  p.name = std::move(*name);
  // opt_text separates a NULL column, kept as an empty optional, from a non-text or non-UTF-8 one,
  // which makes the row unreadable.
  auto video_path = row.opt_text(2);
  if (!video_path) return std::nullopt;
  p.video_path = std::move(*video_path);
  auto original = row.opt_text(3);
  if (!original) return std::nullopt;
  p.video_original_name = std::move(*original);
  auto status = row.text(4);
  if (!status) return std::nullopt;
  p.status = std::move(*status);
  // f64 also takes an INTEGER column, so a progress stored as 0 reads as 0.0.
  auto progress = row.f64(5);
  if (!progress) return std::nullopt;
  p.progress = *progress;
  auto has_poi = row.opt_i64(6);
  if (!has_poi) return std::nullopt;
  // The inner optional is empty only for NULL, which counts as no POI; any non-zero integer counts
  // as set.
  p.has_poi = has_poi->value_or(0) != 0;
  auto results = row.opt_text(7);
  if (!results) return std::nullopt;
  p.results_json = std::move(*results);
  auto created = row.text(8);
  if (!created) return std::nullopt;
  p.created_at = std::move(*created);
  auto updated = row.text(9);
  if (!updated) return std::nullopt;
  p.updated_at = std::move(*updated);
  return p;
}

// A missing file is fine; any other failure is only logged.
void remove_file_logged(const fs::path& file) {
  // The error_code overload keeps remove from throwing, so a failure here never stops the caller.
  std::error_code ec;
  fs::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_warn("app_lib", fmt::format("Failed to remove {}: {}", file.string(), os_error(ec.value())));
  }
}

}  // namespace

Result<std::vector<Project>> get_projects(DbState& state) {
  // The lock result holds the connection until conn leaves scope, so the whole read runs under it;
  // a failed lock answers its own message.
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(list_query());
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Project> projects;
  int rc;
  while ((rc = stmt->step()) == SQLITE_ROW) {
    // Unreadable rows are skipped silently, so the list can be shorter than the table with no
    // error.
    if (auto p = project_from_row(*stmt)) projects.push_back(std::move(*p));
  }
  // Only the end of the rows ends the list; a failed step is no shorter list.
  if (rc != SQLITE_DONE) return std::unexpected(db_message((*conn)->get()));
  return projects;
}

Result<std::optional<Project>> get_project(DbState& state, const std::string& id) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  // Kept for the messages below, which must be read right after the failing call.
  sqlite3* db = (*conn)->get();
  auto stmt = (*conn)->prepare(one_query());
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_text(1, id) != SQLITE_OK) return std::unexpected(db_message(db));
  // No row is null; a failed step (a busy or broken file) is an error, not
  // "no such project".
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::optional<Project>();
  if (rc != SQLITE_ROW) return std::unexpected(db_message(db));
  // An unreadable row turns into a null result here, the same answer as a missing id.
  return project_from_row(*stmt);
}

Result<bool> project_exists(DbState& state, const std::string& id) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = (*conn)->get();
  // Selects a constant, so no project column has to read; a row that project_from_row would reject
  // still counts as existing.
  auto stmt = (*conn)->prepare("SELECT 1 FROM projects WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_text(1, id) != SQLITE_OK) return std::unexpected(db_message(db));
  const int rc = stmt->step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_message(db));
}

Result<Project> create_project(DbState& state, const shell::App& app, const std::string& name) {
  // A fresh random id per call; the folder is named from it before any row exists.
  const std::string id = uuid_v4();
  auto dir = project_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // create_directories also succeeds when the folder is already there.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(prefixed("Failed to create project folder: ", os_error(ec.value())));

  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  Connection& db = **conn;
  // Only status and progress are set besides id and name; every other column takes whatever the
  // table gives when it is left out.
  if (auto ok = db.execute("INSERT INTO projects (id, name, status, progress) VALUES (?1, ?2, 'idle', 0)",
                           {std::string_view(id), std::string_view(name)});
      !ok) {
    return std::unexpected(prefixed("Failed to create project: ", ok.error()));
  }
  // Read back under the same lock, so the answer holds the columns the insert leaves to the table,
  // such as created_at and updated_at, and the computed has_poi.
  auto stmt = db.prepare(one_query());
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_text(1, id) != SQLITE_OK) {
    return std::unexpected(prefixed("Failed to read project: ", db_message(db.get())));
  }
  const int rc = stmt->step();
  // DONE right after a successful insert is reported as a failed read, not as a missing project.
  if (rc == SQLITE_DONE) return std::unexpected(std::string("Failed to read project: Query returned no rows"));
  if (rc != SQLITE_ROW) return std::unexpected(prefixed("Failed to read project: ", db_message(db.get())));
  auto project = project_from_row(*stmt);
  if (!project) return std::unexpected(std::string("Failed to read project: the stored row cannot be read"));
  return std::move(*project);
}

// An id that matches no row still succeeds, because execute only checks that the statement ran;
// the same holds for the other updates.
Status update_project_name(DbState& state, const std::string& id, const std::string& name) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = (*conn)->execute("UPDATE projects SET name = ?1, updated_at = datetime('now') WHERE id = ?2",
                                 {std::string_view(name), std::string_view(id)});
      !ok) {
    return std::unexpected(prefixed("Failed to update project name: ", ok.error()));
  }
  return {};
}

Status update_project_status(DbState& state, const std::string& id, const std::string& status,
                             double progress) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  // progress is bound as REAL through the double alternative of Param; status is stored as given,
  // with no check against known values.
  if (auto ok = (*conn)->execute(
          "UPDATE projects SET status = ?1, progress = ?2, updated_at = datetime('now') WHERE id = ?3",
          {std::string_view(status), progress, std::string_view(id)});
      !ok) {
    return std::unexpected(prefixed("Failed to update project status: ", ok.error()));
  }
  return {};
}

Status update_project_results(DbState& state, const std::string& id, const std::string& results_json) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  // Saving results also sets status to completed in the same statement, so the two always change
  // together.
  if (auto ok = (*conn)->execute(
          "UPDATE projects SET results_json = ?1, status = 'completed', updated_at = datetime('now') WHERE id = ?2",
          {std::string_view(results_json), std::string_view(id)});
      !ok) {
    return std::unexpected(prefixed("Failed to update project results: ", ok.error()));
  }
  return {};
}

Status update_project_video_path(DbState& state, const shell::App& app, const std::string& id,
                                 const std::string& video_path) {
  auto dir = project_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  // The thumbnail shows the old video.
  remove_file_logged(*dir / "thumb.jpg");
  if (auto ok = (*conn)->execute(
          "UPDATE projects SET video_path = ?1, updated_at = datetime('now') WHERE id = ?2",
          {std::string_view(video_path), std::string_view(id)});
      !ok) {
    return std::unexpected(prefixed("Failed to update project video path: ", ok.error()));
  }
  return {};
}

Status delete_project(DbState& state, const shell::App& app, const std::string& id) {
  auto dir = project_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  {
    auto conn = state.conn.lock();
    if (!conn) return std::unexpected(conn.error());
    Connection& db = **conn;
    // The view points into id, which outlives the transaction body that binds it.
    const std::string_view key(id);
    // All rows go or none: a failure part-way must not leave the project
    // without its frame results and edits.
    auto deleted = db.transaction("", "Failed to delete project: ", [&]() -> Status {
      if (auto ok = db.execute("DELETE FROM frame_results WHERE project_id = ?1", {key}); !ok) {
        return std::unexpected(prefixed("Failed to delete frame results: ", ok.error()));
      }
      if (auto ok = db.execute("DELETE FROM project_edits WHERE project_id = ?1", {key}); !ok) {
        return std::unexpected(prefixed("Failed to delete edit data: ", ok.error()));
      }
      if (auto ok = db.execute("DELETE FROM projects WHERE id = ?1", {key}); !ok) {
        return std::unexpected(prefixed("Failed to delete project: ", ok.error()));
      }
      return {};
    });
    // Returning here skips the folder removal, so a failed database delete leaves the files in
    // place.
    if (!deleted) return deleted;
  }
  // The folder goes after the lock is released: removing a whole video can
  // take a while, and every other command waits for the lock.
  std::error_code ec;
  // symlink_status does not follow a link, so a folder that is a link counts as present; a missing
  // folder is not an error and the delete still succeeds.
  if (fs::exists(fs::symlink_status(*dir, ec))) {
    // remove_all removes links themselves and never follows them.
    fs::remove_all(*dir, ec);
    if (ec) return std::unexpected(prefixed("Failed to delete project folder: ", os_error(ec.value())));
  }
  return {};
}

Status reset_project_analysis(DbState& state, const shell::App& app, const std::string& project_id) {
  auto dir = project_dir(app, project_id);
  if (!dir) return std::unexpected(dir.error());
  {
    auto conn = state.conn.lock();
    if (!conn) return std::unexpected(conn.error());
    Connection& db = **conn;
    const std::string_view key(project_id);
    // Same shape as delete_project, except that the projects row stays and returns to idle with no
    // results and progress 0.
    auto reset = db.transaction("", "Failed to reset project analysis: ", [&]() -> Status {
      if (auto ok = db.execute("DELETE FROM frame_results WHERE project_id = ?1", {key}); !ok) {
        return std::unexpected(prefixed("Failed to delete frame results: ", ok.error()));
      }
      if (auto ok = db.execute("DELETE FROM project_edits WHERE project_id = ?1", {key}); !ok) {
        return std::unexpected(prefixed("Failed to delete edit data: ", ok.error()));
      }
      if (auto ok = db.execute(
              "UPDATE projects SET results_json = NULL, status = 'idle', progress = 0, updated_at = datetime('now') WHERE id = ?1",
              {key});
          !ok) {
        return std::unexpected(prefixed("Failed to reset project: ", ok.error()));
      }
      return {};
    });
    if (!reset) return reset;
  }
  // Only these two files go; everything else in the folder stays.
  remove_file_logged(*dir / "logs.json");
  remove_file_logged(*dir / "timing.json");
  return {};
}

namespace {

// Removes every entry of the workspace folder; nothing is reported.
void clear_workspace(const fs::path& workspace) {
  // Collect first, then remove: the listing is not disturbed by removals.
  std::vector<fs::path> entries;
  std::error_code ec;
  // An unreadable or missing workspace returns at once with nothing removed.
  fs::directory_iterator it(workspace, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing stops the listing; entries collected so far are still removed.
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    std::error_code entry_ec;
    const auto status = fs::symlink_status(entry, entry_ec);
    // An entry whose status can't be read is skipped, and no failure on any entry is reported.
    if (entry_ec) continue;
    // Links are removed themselves, never followed into.
    if (fs::is_directory(status)) {
      fs::remove_all(entry, entry_ec);
    } else {
      fs::remove(entry, entry_ec);
    }
  }
}

}  // namespace

Status wipe_all_data(DbState& state, const shell::App& app) {
  {
    auto conn = state.conn.lock();
    if (!conn) return std::unexpected(conn.error());
    Connection& db = **conn;
    auto cleared = db.transaction("", "Failed to clear projects: ", [&]() -> Status {
      // No WHERE clause: every row of all three tables goes, inside one transaction.
      if (auto ok = db.execute("DELETE FROM frame_results", {}); !ok) {
        return std::unexpected(prefixed("Failed to clear frame_results: ", ok.error()));
      }
      if (auto ok = db.execute("DELETE FROM project_edits", {}); !ok) {
        return std::unexpected(prefixed("Failed to clear project_edits: ", ok.error()));
      }
      if (auto ok = db.execute("DELETE FROM projects", {}); !ok) {
        return std::unexpected(prefixed("Failed to clear projects: ", ok.error()));
      }
      return {};
    });
    if (!cleared) return cleared;
  }
  // The folders go after the lock is released, as in delete_project.
  if (auto workspace = workspace_dir(app)) clear_workspace(*workspace);
  return {};
}

}  // namespace velmora::store
