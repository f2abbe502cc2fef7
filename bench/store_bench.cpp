// Frame-result throughput of the store against a bare SQLite loop.
//
// Saves 20,000 rows in batches of 8 through save_frame_results (one
// transaction per batch, the cached insert statement, the DbState lock) and
// reads them back with get_frame_results; then runs the same SQL in a bare
// loop (prepared statements, the same transactions) on the same database file
// in the same run. The variants alternate and the fastest run of each counts.
//
// Then reads by project in a file of 100 projects with 5,000 rows each:
// get_frame_results of a sample of projects with the frame-results index
// dropped and created again, alternating, in the same run.
//
// Usage: store_bench [folder for the database, default $TMPDIR]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/app.h"
#include "store/db_state.h"
#include "store/frame_results.h"
#include "store/sqlite.h"

namespace {
namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::store;
using Clock = std::chrono::steady_clock;

// Each write is 20,000 / 8 = 2,500 batches, so the last batch is never short at these numbers.
constexpr int kRows = 20000;
constexpr int kBatch = 8;
constexpr int kRounds = 3;  // each variant writes this many times, alternating
constexpr int kReads = 5;   // reads after each write

// Shared by the bare loop and the by-project fill; the placeholders ?1 to ?7 are bound in this
// column order, and detections_json and preview_b64 are not written.
const char* kInsert =
    "INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// The ten columns come back in the order run_bare reads them by index 0 to 9, sorted by
// frame_index as the store's read is expected to return them.
const char* kSelect =
    "SELECT id, project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y, detections_json, preview_b64\n"
    "         FROM frame_results WHERE project_id = ?1 ORDER BY frame_index ASC";

// Every third frame (i % 3 == 0) has no ball and leaves conf and both positions empty; for
// example, i = 7 gives timestamp 7/30, conf 0.57, pos_x 107 and pos_y 57.
std::vector<FrameResultRow> make_rows() {
  std::vector<FrameResultRow> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    const bool ball = i % 3 != 0;
    rows.push_back(FrameResultRow{i, i / 30.0, ball, ball ? std::optional<double>(0.5 + (i % 50) / 100.0) : std::nullopt,
                                  ball ? std::optional<double>(100.0 + i % 400) : std::nullopt,
                                  ball ? std::optional<double>(50.0 + i % 300) : std::nullopt});
  }
  return rows;
}

// Elapsed steady-clock time as fractional seconds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the process with status 1, so main's removal of the temporary folder does not run; callers
// pass an empty text when the condition holds.
void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "store_bench: {}\n", what);
    std::exit(1);
  }
}

// Both fields start at 1e30, so the first std::min always takes the measured time, and later
// rounds keep only the fastest.
struct Timing {
  double write_s = 1e30;
  double read_s = 1e30;
};

// The write timing covers all batches, including copying each batch into its own vector; each of
// the kReads reads is timed alone.
void run_store(DbState& db, const std::string& project, const std::vector<FrameResultRow>& rows, Timing& best) {
  auto start = Clock::now();
  for (size_t i = 0; i < rows.size(); i += kBatch) {
    // The end is clamped to rows.size(), so a short last batch would stay in range if kRows or
    // kBatch changed.
    std::vector<FrameResultRow> batch(rows.begin() + i, rows.begin() + std::min(rows.size(), i + kBatch));
    auto ok = save_frame_results(db, project, batch);
    // The error text is read only when the save failed.
    check(ok.has_value(), ok ? "" : ok.error());
  }
  best.write_s = std::min(best.write_s, seconds_since(start));
  for (int i = 0; i < kReads; ++i) {
    start = Clock::now();
    auto read = get_frame_results(db, project);
    best.read_s = std::min(best.read_s, seconds_since(start));
    // Each round writes to a fresh project, so a complete read returns exactly rows.size() rows.
    check(read && read->size() == rows.size(), "store read-back is incomplete");
  }
}

// Mirrors run_store with raw SQLite: one prepared insert is reused for every row, and each batch
// of kBatch rows gets its own deferred transaction.
void run_bare(sqlite3* db, const std::string& project, const std::vector<FrameResultRow>& rows, Timing& best) {
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  auto start = Clock::now();
  for (size_t i = 0; i < rows.size(); i += kBatch) {
    check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    for (size_t j = i; j < std::min(rows.size(), i + kBatch); ++j) {
      const FrameResultRow& r = rows[j];
      // SQLITE_STATIC skips SQLite's copy, which holds because project outlives every step of the
      // statement.
      sqlite3_bind_text(insert, 1, project.data(), static_cast<int>(project.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, r.frame_index);
      sqlite3_bind_double(insert, 3, r.timestamp);
      sqlite3_bind_int64(insert, 4, r.has_ball ? 1 : 0);
      // Empty optionals bind NULL, so no-ball rows store NULL in conf, pos_x and pos_y.
      r.conf ? sqlite3_bind_double(insert, 5, *r.conf) : sqlite3_bind_null(insert, 5);
      r.pos_x ? sqlite3_bind_double(insert, 6, *r.pos_x) : sqlite3_bind_null(insert, 6);
      r.pos_y ? sqlite3_bind_double(insert, 7, *r.pos_y) : sqlite3_bind_null(insert, 7);
      check(sqlite3_step(insert) == SQLITE_DONE, sqlite3_errmsg(db));
      // The reset lets the same statement step again; the bindings stay but are overwritten by the
      // next row.
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  }
  best.write_s = std::min(best.write_s, seconds_since(start));
  sqlite3_finalize(insert);

  // Each timed read prepares, steps and finalizes its own select and builds full StoredFrameResult
  // values.
  for (int i = 0; i < kReads; ++i) {
  start = Clock::now();
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
  sqlite3_bind_text(select, 1, project.data(), static_cast<int>(project.size()), SQLITE_STATIC);
  std::vector<StoredFrameResult> out;
  // The column type is checked first because sqlite3_column_double gives 0.0 for NULL, which would
  // hide an empty value.
  auto opt_f64 = [&](int col) {
    return sqlite3_column_type(select, col) == SQLITE_NULL ? std::optional<double>()
                                                           : std::optional<double>(sqlite3_column_double(select, col));
  };
  // The text is copied into a std::string at once, since the pointer from sqlite3_column_text is
  // invalid after the next step.
  auto opt_text = [&](int col) {
    if (sqlite3_column_type(select, col) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(reinterpret_cast<const char*>(sqlite3_column_text(select, col)));
  };
  while (sqlite3_step(select) == SQLITE_ROW) {
    StoredFrameResult r;
    r.id = sqlite3_column_int64(select, 0);
    r.project_id = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    r.frame_index = sqlite3_column_int64(select, 2);
    r.timestamp = sqlite3_column_double(select, 3);
    r.has_ball = sqlite3_column_int(select, 4) != 0;
    r.conf = opt_f64(5);
    r.pos_x = opt_f64(6);
    r.pos_y = opt_f64(7);
    r.detections_json = opt_text(8);
    r.preview_b64 = opt_text(9);
    out.push_back(std::move(r));
  }
  sqlite3_finalize(select);
  best.read_s = std::min(best.read_s, seconds_since(start));
  // The count is checked after the timer stops, so the check is not timed.
  check(out.size() == rows.size(), "bare read-back is incomplete");
  }
}

// 100 projects of 5,000 rows make 500,000 rows in this file.
constexpr int kIndexProjects = 100;
constexpr int kIndexRowsEach = 5000;
constexpr int kIndexSample = 20;  // projects read per round and variant

// Best per-read seconds of get_frame_results over the sample, without and
// with the index.
struct IndexTiming {
  double without_s = 1e30;
  double with_s = 1e30;
};

// Uses its own App and database under the given folder, so the throughput file is not touched; all
// projects and rows are filled in one transaction.
IndexTiming run_index_comparison(const fs::path& dir) {
  auto app = std::make_shared<shell::App>(shell::AppPaths{dir, dir / "cache", dir / "res"});
  auto opened = setup_database(*app);
  check(opened.has_value(), opened ? "" : opened.error());
  auto db = app->state<DbState>();
  {
    // The connection lock is held only inside this block, and released before the reads start.
    auto conn = db->conn.lock();
    check(conn.has_value(), "lock");
    Connection& c = **conn;
    check(c.execute_batch("BEGIN").has_value(), "begin");
    for (int p = 0; p < kIndexProjects; ++p) {
      // Ids run from "project-000" to "project-099" because of the {:03} format.
      const std::string id = fmt::format("project-{:03}", p);
      check(c.execute("INSERT INTO projects (id, name) VALUES (?1, 'bench')", {std::string_view(id)}).has_value(),
            "insert project");
      auto insert = c.prepare_cached(kInsert);
      check(insert.has_value(), "prepare insert");
      for (int i = 0; i < kIndexRowsEach; ++i) {
        (*insert)->reset();
        (*insert)->bind_all({std::string_view(id), int64_t{i}, i / 30.0, int64_t{i % 3 != 0}, 0.8, 100.0 + i % 400,
                             50.0 + i % 300});
        check((*insert)->step() == SQLITE_DONE, db_message(c.get()));
      }
    }
    check(c.execute_batch("COMMIT").has_value(), "commit");
  }
  // Runs one DDL statement under the lock and ends the run if it fails.
  auto ddl = [&](const char* sql) {
    auto conn = db->conn.lock();
    check(conn.has_value(), "lock");
    auto ok = (*conn)->execute_batch(sql);
    check(ok.has_value(), ok ? "" : ok.error());
  };
  // The statement the schema runs, read back from the file.
  std::string create_index;
  {
    auto conn = db->conn.lock();
    // Recreating the index from the schema's own stored CREATE statement keeps the "with" case
    // identical to the normal schema; the run stops if that index is missing.
    auto stmt = (*conn)->prepare("SELECT sql FROM sqlite_master WHERE name = 'idx_frame_results_project'");
    check(stmt.has_value() && stmt->step() == SQLITE_ROW, "the schema made no frame-results index");
    create_index = stmt->text(0).value_or("");
  }
  // Round 0 reads projects 0, 5, ..., 95, and round 1 starts at 37 (37, 42, ..., 32), so each
  // round reads a different set; the result is the mean seconds per read.
  auto read_sample = [&](int round) {
    auto start = Clock::now();
    for (int k = 0; k < kIndexSample; ++k) {
      const std::string id = fmt::format("project-{:03}", (round * 37 + k * 5) % kIndexProjects);
      auto rows = get_frame_results(*db, id);
      check(rows && rows->size() == kIndexRowsEach, "read by project is incomplete");
    }
    return seconds_since(start) / kIndexSample;
  };
  IndexTiming best;
  // Each round drops the index before creating it again, so the file ends with the index in place.
  for (int round = 0; round < kRounds; ++round) {
    ddl("DROP INDEX idx_frame_results_project");
    best.without_s = std::min(best.without_s, read_sample(round));
    ddl(create_index.c_str());
    best.with_s = std::min(best.with_s, read_sample(round));
  }
  return best;
}

}  // namespace

// The optional first argument picks the parent folder; otherwise the system temporary folder is
// used.
int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string pattern = (base / "velmora-store-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's own buffer.
  check(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder in " + base.string());
  const fs::path dir = pattern;

  auto app = std::make_shared<shell::App>(shell::AppPaths{dir, dir / "cache", dir / "res"});
  auto opened = setup_database(*app);
  check(opened.has_value(), opened ? "" : opened.error());
  auto db = app->state<DbState>();
  // The bare loop gets its own connection to the same file, opened the same way.
  auto bare = open_store_connection(dir / "velmora.db");
  check(bare.has_value(), bare ? "" : bare.error());
  // Every project name the writes use (store-0..2, bare-0..2) exists before any frame row is
  // written.
  for (int round = 0; round < kRounds; ++round) {
    for (const char* kind : {"store", "bare"}) {
      check(bare->execute("INSERT INTO projects (id, name) VALUES (?1, 'bench')",
                          {std::string_view(fmt::format("{}-{}", kind, round))})
                .has_value(),
            "cannot insert the projects");
    }
  }

  const auto rows = make_rows();
  Timing store_t, bare_t;
  for (int round = 0; round < kRounds; ++round) {
    const std::string store_project = fmt::format("store-{}", round);
    const std::string bare_project = fmt::format("bare-{}", round);
    // Alternate which goes first, so neither always meets a warmer file.
    if (round % 2 == 0) {
      run_store(*db, store_project, rows, store_t);
      run_bare(bare->get(), bare_project, rows, bare_t);
    } else {
      run_bare(bare->get(), bare_project, rows, bare_t);
      run_store(*db, store_project, rows, store_t);
    }
  }

  // Each write or read handles kRows rows, so 20,000 rows in 0.5 s gives 40,000 rows/s.
  auto per_s = [](double s) { return kRows / s; };
  fmt::print("database: {} ({} rows, batches of {}; best of {} writes and {} reads each)\n",
             (dir / "velmora.db").string(), kRows, kBatch, kRounds, kRounds * kReads);
  // Bare seconds over store seconds equals store rate over bare rate, so a value above 1 means the
  // store was faster.
  fmt::print("save_frame_results : {:>10.0f} rows/s   bare loop: {:>10.0f} rows/s   store/bare: {:.3f}\n",
             per_s(store_t.write_s), per_s(bare_t.write_s), bare_t.write_s / store_t.write_s);
  fmt::print("get_frame_results  : {:>10.0f} rows/s   bare loop: {:>10.0f} rows/s   store/bare: {:.3f}\n",
             per_s(store_t.read_s), per_s(bare_t.read_s), bare_t.read_s / store_t.read_s);

  const IndexTiming index_t = run_index_comparison(dir / "by-project");
  fmt::print("get_frame_results by project ({} projects x {} rows; best of {} rounds of {} reads):\n",
             kIndexProjects, kIndexRowsEach, kRounds, kIndexSample);
  // For example, 12 ms without the index and 0.4 ms with it prints 30.0.
  fmt::print("  without index: {:>9.3f} ms/read   with index: {:>9.3f} ms/read   without/with: {:.1f}\n",
             index_t.without_s * 1e3, index_t.with_s * 1e3, index_t.without_s / index_t.with_s);

  // This drops the references held here before the folder is removed; errors from the removal go
  // to ec instead of throwing.
  db.reset();
  app.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
