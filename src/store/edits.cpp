/*
 * Stores a project's edit intervals and its point-of-interest box. Writes go through run_edit,
 * which locks the shared connection for one statement with positional parameters and prefixes any
 * statement error with the step's name. Reads lock, prepare, bind the id and step once; no row, a
 * bind failure or a column that cannot be read all give an empty optional rather than an error.
 * Intervals have two copies: init sets the current and source copies together, save changes only
 * the current one, and reset copies the source back.
 */
#include "store/edits.h"

#include <fmt/format.h>

namespace velmora::store {

namespace {

// ?2 fills both interval columns, so a fresh init makes current and source equal; a second init
// overwrites both.
constexpr const char* kInitSource =
    "INSERT INTO project_edits (project_id, intervals_json, source_intervals_json)\n"
    "         VALUES (?1, ?2, ?2)\n"
    "         ON CONFLICT(project_id) DO UPDATE SET\n"
    "           intervals_json = excluded.intervals_json,\n"
    "           source_intervals_json = excluded.source_intervals_json,\n"
    "           updated_at = datetime('now')";
// A first save leaves source NULL; on an existing row only the current intervals and updated_at
// change.
constexpr const char* kSaveIntervals =
    "INSERT INTO project_edits (project_id, intervals_json, source_intervals_json, created_at, updated_at)\n"
    "         VALUES (?1, ?2, NULL, datetime('now'), datetime('now'))\n"
    "         ON CONFLICT(project_id) DO UPDATE SET\n"
    "           intervals_json = excluded.intervals_json,\n"
    "           updated_at = datetime('now')";
// With no row or a NULL source, nothing is updated and no error is returned.
constexpr const char* kResetIntervals =
    "UPDATE project_edits SET intervals_json = source_intervals_json, updated_at = datetime('now')\n"
    "         WHERE project_id = ?1 AND source_intervals_json IS NOT NULL";
constexpr const char* kGetEdits =
    "SELECT project_id, intervals_json, source_intervals_json, created_at, updated_at\n"
    "         FROM project_edits WHERE project_id = ?1";
// ?1 to ?4 take x, y, width and height and ?5 takes the id, in the order save_poi passes them; an
// unknown id updates no row.
constexpr const char* kSavePoi =
    "UPDATE projects SET poi_x = ?1, poi_y = ?2, poi_width = ?3, poi_height = ?4, updated_at = datetime('now') WHERE id = ?5";
// A project whose POI was never saved has poi_x NULL and yields no row, hence an empty optional.
constexpr const char* kGetPoi =
    "SELECT poi_x, poi_y, poi_width, poi_height FROM projects WHERE id = ?1 AND poi_x IS NOT NULL";

Status run_edit(DbState& state, const char* sql, std::initializer_list<Param> params, std::string_view step) {
  auto conn = state.conn.lock();
  // A lock failure is returned without the step prefix; a statement failure reads, for example,
  // "Failed to save POI: <cause>".
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = (*conn)->execute(sql, params); !ok) return std::unexpected(fmt::format("{}{}", step, ok.error()));
  return {};
}

}  // namespace

Status init_edit_source(DbState& state, const std::string& project_id, const std::string& intervals_json) {
  return run_edit(state, kInitSource, {std::string_view(project_id), std::string_view(intervals_json)},
                  "Failed to init edit source: ");
}

Status save_edit_intervals(DbState& state, const std::string& project_id, const std::string& intervals_json) {
  return run_edit(state, kSaveIntervals, {std::string_view(project_id), std::string_view(intervals_json)},
                  "Failed to save edit intervals: ");
}

Status reset_edit_intervals(DbState& state, const std::string& project_id) {
  return run_edit(state, kResetIntervals, {std::string_view(project_id)}, "Failed to reset edit intervals: ");
}

Result<std::optional<ProjectEdits>> get_edit_data(DbState& state, const std::string& project_id) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(kGetEdits);
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_text(1, project_id) != SQLITE_OK || stmt->step() != SQLITE_ROW) {
    return std::optional<ProjectEdits>();
  }
  auto id = stmt->text(0);
  auto intervals = stmt->opt_text(1);
  auto source = stmt->opt_text(2);
  auto created = stmt->text(3);
  auto updated = stmt->text(4);
  if (!id || !intervals || !source || !created || !updated) return std::optional<ProjectEdits>();
  return ProjectEdits{std::move(*id), std::move(*intervals), std::move(*source), std::move(*created),
                      std::move(*updated)};
}

Status save_poi(DbState& state, const std::string& id, double x, double y, double width, double height) {
  return run_edit(state, kSavePoi, {x, y, width, height, std::string_view(id)}, "Failed to save POI: ");
}

Result<std::optional<Poi>> get_poi(DbState& state, const std::string& id) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(kGetPoi);
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_text(1, id) != SQLITE_OK || stmt->step() != SQLITE_ROW) return std::optional<Poi>();
  auto x = stmt->f64(0);
  auto y = stmt->f64(1);
  auto w = stmt->f64(2);
  auto h = stmt->f64(3);
  if (!x || !y || !w || !h) return std::optional<Poi>();
  return Poi{*x, *y, *w, *h};
}

}  // namespace velmora::store
