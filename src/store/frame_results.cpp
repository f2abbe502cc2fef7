/*
 * Saves and reads per-frame analysis rows of the frame_results table through the connection held
 * in DbState. Each public function first locks state.conn, returns that error as it stands if the
 * lock fails, and then works on that one Connection. Batches go through insert_rows inside
 * db.transaction with the cached seven-column insert, while a single save uses the nine-column
 * insert and answers the new rowid. Reads turn rows into records with frame_result_from_row, which
 * rejects a row whole instead of filling in defaults.
 */
#include "store/frame_results.h"

#include <limits>

#include <fmt/format.h>

namespace velmora::store {

namespace {

// Batch rows set neither detections_json nor preview_b64; only the single insert writes those
// columns.
constexpr const char* kBatchInsert =
    "INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kSingleInsert =
    "INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y, detections_json, preview_b64)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kReadAll =
    "SELECT id, project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y, detections_json, preview_b64\n"
    "         FROM frame_results WHERE project_id = ?1 ORDER BY frame_index ASC";
constexpr const char* kLastIndex = "SELECT MAX(frame_index) FROM frame_results WHERE project_id = ?1";

// Every column read must succeed: one failed read discards the whole row, and get_frame_results
// then skips it.
std::optional<StoredFrameResult> frame_result_from_row(const Statement& row) {
  StoredFrameResult r;
  auto id = row.i64(0);
  auto project_id = row.text(1);
  auto frame_index = row.i64(2);
  auto timestamp = row.f64(3);
  auto has_ball = row.i64(4);
  auto conf = row.opt_f64(5);
  auto pos_x = row.opt_f64(6);
  auto pos_y = row.opt_f64(7);
  auto detections = row.opt_text(8);
  auto preview = row.opt_text(9);
  if (!id || !project_id || !frame_index || !timestamp || !has_ball || !conf || !pos_x || !pos_y ||
      !detections || !preview) {
    return std::nullopt;
  }
  // has_ball must fit in int32; within that range any nonzero value, such as 2 or -1, reads as
  // true.
  if (*has_ball < std::numeric_limits<int32_t>::min() || *has_ball > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  r.id = *id;
  r.project_id = std::move(*project_id);
  r.frame_index = *frame_index;
  r.timestamp = *timestamp;
  r.has_ball = *has_ball != 0;
  r.conf = *conf;
  r.pos_x = *pos_x;
  r.pos_y = *pos_y;
  r.detections_json = std::move(*detections);
  r.preview_b64 = std::move(*preview);
  return r;
}

// Inserts the batch inside the open transaction; an error text on failure.
Status insert_rows(Connection& db, const std::string& project_id, const std::vector<FrameResultRow>& rows) {
  auto stmt = db.prepare_cached(kBatchInsert);
  if (!stmt) return std::unexpected(stmt.error());
  for (const FrameResultRow& row : rows) {
    (*stmt)->reset();
    // Values follow ?1 to ?7 in order; has_ball is stored as 1 or 0, and an absent conf or
    // position is bound as NULL.
    const int rc = (*stmt)->bind_all({std::string_view(project_id), row.frame_index, row.timestamp,
                                      int64_t{row.has_ball ? 1 : 0},
                                      row.conf ? Param(*row.conf) : Param(nullptr),
                                      row.pos_x ? Param(*row.pos_x) : Param(nullptr),
                                      row.pos_y ? Param(*row.pos_y) : Param(nullptr)});
    // The first failing row ends the loop; the message is read from the connection at that moment,
    // before anything else runs on it.
    if (rc != SQLITE_OK || (*stmt)->step() != SQLITE_DONE) {
      return std::unexpected(fmt::format("Failed to save frame result: {}", db_message(db.get())));
    }
  }
  return {};
}

}  // namespace

Status save_frame_results(DbState& state, const std::string& project_id, const std::vector<FrameResultRow>& rows) {
  if (rows.empty()) return {};
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  Connection& db = **conn;
  // The two prefixes label a failure to begin and a failure to commit; the lambda's Status decides
  // the outcome of the batch.
  return db.transaction("Failed to start transaction: ", "Failed to commit frame results: ",
                        [&] { return insert_rows(db, project_id, rows); });
}

Result<int64_t> save_frame_result(DbState& state, const std::string& project_id, int64_t frame_index,
                                  double timestamp, bool has_ball, std::optional<double> conf,
                                  std::optional<double> pos_x, std::optional<double> pos_y,
                                  const std::optional<std::string>& detections_json,
                                  const std::optional<std::string>& preview_b64) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  Connection& db = **conn;
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Param(std::string_view(*v)) : Param(nullptr); };
  auto opt_f64 = [](const std::optional<double>& v) { return v ? Param(*v) : Param(nullptr); };
  if (auto ok = db.execute(kSingleInsert, {std::string_view(project_id), frame_index, timestamp,
                                           int64_t{has_ball ? 1 : 0}, opt_f64(conf), opt_f64(pos_x),
                                           opt_f64(pos_y), opt_text(detections_json), opt_text(preview_b64)});
      !ok) {
    return std::unexpected(fmt::format("Failed to save frame result: {}", ok.error()));
  }
  // Read on the same connection right after the insert, while the lock is still held, so it is
  // this row's id.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db.get()));
}

Result<std::vector<StoredFrameResult>> get_frame_results(DbState& state, const std::string& project_id) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  Connection& db = **conn;
  auto stmt = db.prepare(kReadAll);
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_text(1, project_id) != SQLITE_OK) return std::unexpected(db_message(db.get()));
  std::vector<StoredFrameResult> rows;
  // The loop stops at the first result other than SQLITE_ROW, so a step error ends the list early
  // with the rows read so far and no error.
  while (stmt->step() == SQLITE_ROW) {
    if (auto r = frame_result_from_row(*stmt)) rows.push_back(std::move(*r));
  }
  return rows;
}

Result<std::optional<int64_t>> get_last_frame_index(DbState& state, const std::string& project_id) {
  auto conn = state.conn.lock();
  if (!conn) return std::unexpected(conn.error());
  Connection& db = **conn;
  auto stmt = db.prepare(kLastIndex);
  if (!stmt) return std::unexpected(stmt.error());
  // A failed bind or step answers an empty optional rather than an error.
  if (stmt->bind_text(1, project_id) != SQLITE_OK || stmt->step() != SQLITE_ROW) {
    return std::optional<int64_t>();
  }
  // MAX over no rows still yields one row holding NULL, so a project without results gives an
  // empty optional here.
  auto value = stmt->opt_i64(0);
  if (!value) return std::optional<int64_t>();
  return *value;
}

}  // namespace velmora::store
