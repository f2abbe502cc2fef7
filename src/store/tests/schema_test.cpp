// Opening the database: schema, migration of older files, foreign keys,
// fatal failures, project folder names and the poisoned lock.
#include <gtest/gtest.h>

#include <thread>

#include "store/db_state.h"
#include "store/edits.h"
#include "store/frame_results.h"
#include "store/project_files.h"
#include "store/projects.h"
#include "store/tests/store_fixture.h"

namespace velmora::store {
namespace {
namespace fs = std::filesystem;
using testing::StoreTest;
using testing::TempDir;


// Uses the shared fixture unchanged, so each test starts on a freshly set up database file.
class SchemaTest : public StoreTest {};

// setup_database makes the file and the three tables but leaves the workspace folder to be made
// later; foreign key enforcement is on for the store's connection.
TEST_F(SchemaTest, FirstStartMakesFileAndTablesButNoWorkspace) {
  EXPECT_TRUE(fs::exists(data_dir() / "velmora.db"));
  EXPECT_FALSE(fs::exists(workspace()));
  EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                      "('projects','frame_results','project_edits')"),
            3);
  EXPECT_EQ(query_int("SELECT count(*) FROM pragma_table_info('projects') WHERE name='results_json'"), 1);
  EXPECT_EQ(query_int("PRAGMA foreign_keys"), 1);
}

// A read of one project's frame results neither scans the other projects'
// rows nor sorts: the index hands them over in frame order.
TEST_F(SchemaTest, FrameResultsAreReadByProjectThroughAnIndex) {
  auto conn = db_->conn.lock();
  ASSERT_TRUE(conn);
  // EXPLAIN QUERY PLAN answers one row per plan step, with the step's text in column 3; the texts
  // are joined one per line.
  auto plan = (*conn)->prepare(
      "EXPLAIN QUERY PLAN SELECT id, project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y, "
      "detections_json, preview_b64 FROM frame_results WHERE project_id = ?1 ORDER BY frame_index ASC");
  ASSERT_TRUE(plan) << plan.error();
  std::string details;
  while (plan->step() == SQLITE_ROW) details += plan->text(3).value_or("?") + "\n";
  // The plan must use the index for the project_id equality and add no temporary B-tree, which
  // SQLite would use for sorting if the index did not yield rows in frame_index order.
  EXPECT_NE(details.find("USING INDEX idx_frame_results_project (project_id=?)"), std::string::npos) << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

// Deleting p1 removes its frame_results and project_edits rows through the cascade, while p2's
// rows stay.
TEST_F(SchemaTest, ForeignKeysCascadeAndRefuseOrphans) {
  sql("INSERT INTO projects (id, name) VALUES ('p1', 'a'), ('p2', 'b');"
      "INSERT INTO frame_results (project_id, frame_index, timestamp) VALUES ('p1', 1, 0.1), ('p2', 1, 0.1);"
      "INSERT INTO project_edits (project_id, intervals_json) VALUES ('p1', '[]'), ('p2', '[]');"
      "DELETE FROM projects WHERE id = 'p1';");
  EXPECT_EQ(query_int("SELECT count(*) FROM frame_results WHERE project_id='p1'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM project_edits WHERE project_id='p1'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM frame_results WHERE project_id='p2'"), 1);

  // Saving a frame result for an id with no project row fails with SQLite's constraint text after
  // the command's prefix.
  auto orphan = save_frame_result(*db_, "nope", 1, 0.5, true, {}, {}, {}, {}, {});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "Failed to save frame result: FOREIGN KEY constraint failed");
}

TEST_F(SchemaTest, EveryStoreConnectionEnforcesForeignKeys) {
  // The export opens its own short-lived connections to the same file.
  auto other = open_store_connection(data_dir() / "velmora.db");
  ASSERT_TRUE(other) << other.error();
  auto stmt = other->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->step(), SQLITE_ROW);
  // foreign_keys is a per-connection setting in SQLite, so this shows open_store_connection turns
  // it on for each new connection.
  EXPECT_EQ(stmt->i64(0), 1);
  // An edit row for an id with no project is refused, and execute answers the bare SQLite message.
  auto insert = other->execute("INSERT INTO project_edits (project_id) VALUES ('ghost')", {});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error(), "FOREIGN KEY constraint failed");
}

// save_frame_result answers the new row id; after every row is deleted the next id is still larger
// than the last one, so ids of deleted rows are not handed out again.
TEST_F(SchemaTest, FrameResultIdsAreNeverReused) {
  sql("INSERT INTO projects (id, name) VALUES ('p', 'a')");
  auto first = save_frame_result(*db_, "p", 1, 0, false, {}, {}, {}, {}, {});
  auto second = save_frame_result(*db_, "p", 2, 0, false, {}, {}, {}, {}, {});
  ASSERT_TRUE(first && second);
  sql("DELETE FROM frame_results");
  auto third = save_frame_result(*db_, "p", 3, 0, false, {}, {}, {}, {}, {});
  ASSERT_TRUE(third);
  EXPECT_GT(*third, *second);
}

// A second setup_database succeeds and the registered DbState stays the same object, compared by
// pointer.
TEST_F(SchemaTest, SecondRegistrationKeepsTheFirstConnection) {
  auto before = app_->state<DbState>();
  ASSERT_TRUE(setup_database(*app_));
  EXPECT_EQ(app_->state<DbState>(), before);
}

// A file from before results_json and project_edits existed, with rows.
TEST(SchemaMigration, LegacyFileGainsColumnAndTableAndKeepsRows) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  {
    // The legacy schema is written through the raw SQLite API and wrapped in Connection inside a
    // block, so its scope ends before setup_database opens the same file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((data / "velmora.db").c_str(), &raw), SQLITE_OK);
    Connection legacy(raw);
    // This schema has no results_json column and no project_edits table; old-1 has all four POI
    // values and two frame results, one with a NULL conf.
    ASSERT_TRUE(legacy.execute_batch(R"(
      CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, video_path TEXT,
        video_original_name TEXT, status TEXT DEFAULT 'idle', progress REAL DEFAULT 0,
        poi_x REAL, poi_y REAL, poi_width REAL, poi_height REAL,
        created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT (datetime('now')));
      CREATE TABLE frame_results (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL,
        frame_index INTEGER NOT NULL, timestamp REAL NOT NULL, has_ball INTEGER DEFAULT 0, conf REAL,
        pos_x REAL, pos_y REAL, detections_json TEXT, preview_b64 TEXT,
        created_at TEXT DEFAULT (datetime('now')),
        FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);
      INSERT INTO projects (id, name, video_path, status, progress, poi_x, poi_y, poi_width, poi_height)
        VALUES ('old-1', 'Finale', '/videos/a.mp4', 'completed', 1, 1, 2, 3, 4);
      INSERT INTO projects (id, name) VALUES ('old-2', 'Semifinale');
      INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball, conf)
        VALUES ('old-1', 3, 0.1, 1, 0.9), ('old-1', 4, 0.2, 0, NULL);
    )"));
  }
  shell::App app(shell::AppPaths{data, tmp.path() / "cache", tmp.path() / "res"});
  ASSERT_TRUE(setup_database(app));
  auto db = app.state<DbState>();
  ASSERT_TRUE(db);

  auto projects = get_projects(*db);
  ASSERT_TRUE(projects);
  ASSERT_EQ(projects->size(), 2u);
  auto old = get_project(*db, "old-1");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->name, "Finale");
  EXPECT_EQ((*old)->video_path, "/videos/a.mp4");
  EXPECT_EQ((*old)->status, "completed");
  EXPECT_TRUE((*old)->has_poi);
  // The column added by setup reads as absent for rows that existed before it.
  EXPECT_EQ((*old)->results_json, std::nullopt);

  auto frames = get_frame_results(*db, "old-1");
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].frame_index, 3);
  EXPECT_EQ((*frames)[0].conf, 0.9);

  // The new column and table work on the old rows.
  ASSERT_TRUE(update_project_results(*db, "old-2", "{\"r\":1}"));
  EXPECT_EQ((*get_project(*db, "old-2"))->results_json, "{\"r\":1}");
  ASSERT_TRUE(init_edit_source(*db, "old-1", "[{\"start\":1,\"end\":2}]"));
  EXPECT_EQ((*get_edit_data(*db, "old-1"))->intervals_json, "[{\"start\":1,\"end\":2}]");

  // The old file gains the index of the frame results.
  {
    auto conn = db->conn.lock();
    ASSERT_TRUE(conn);
    auto index = (*conn)->prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_frame_results_project'");
    ASSERT_TRUE(index);
    ASSERT_EQ(index->step(), SQLITE_ROW);
    EXPECT_EQ(index->i64(0), 1);
  }

  // Deleting an old project still cascades.
  ASSERT_TRUE(delete_project(*db, app, "old-1"));
  EXPECT_TRUE(get_frame_results(*db, "old-1")->empty());
  EXPECT_FALSE(*get_edit_data(*db, "old-1"));
}

// An existing project_edits table with an extra note column keeps that column and its row after
// setup, so setup does not rebuild a table that is already there.
TEST(SchemaMigration, ExistingEditTableIsLeftAsItIs) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  {
    auto conn = open_store_connection(data / "velmora.db");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE project_edits (project_id TEXT PRIMARY KEY, intervals_json TEXT, "
        "source_intervals_json TEXT, created_at TEXT, updated_at TEXT, note TEXT);"
        "INSERT INTO project_edits VALUES ('x', '[1]', NULL, 'c', 'u', 'kept');"));
  }
  shell::App app(shell::AppPaths{data, tmp.path() / "cache", tmp.path() / "res"});
  ASSERT_TRUE(setup_database(app));
  auto db = app.state<DbState>();
  auto conn = db->conn.lock();
  ASSERT_TRUE(conn);
  auto stmt = (*conn)->prepare("SELECT note FROM project_edits WHERE project_id = 'x'");
  ASSERT_TRUE(stmt);
  ASSERT_EQ(stmt->step(), SQLITE_ROW);
  EXPECT_EQ(stmt->text(0), "kept");
}

TEST(SchemaFailures, UnopenableFileIsFatalWithItsText) {
  TempDir tmp;
  // The data folder's parent is a file, so neither folder nor file can be made.
  testing::write_file(tmp.path() / "blocker", "x");
  shell::App app(shell::AppPaths{tmp.path() / "blocker" / "data", tmp.path() / "c", tmp.path() / "r"});
  auto result = setup_database(app);
  ASSERT_FALSE(result);
  // Only the prefix is pinned because the rest is the opening error's own text; no DbState is
  // registered on failure.
  EXPECT_TRUE(result.error().starts_with("Failed to open database: ")) << result.error();
  EXPECT_FALSE(app.state<DbState>());
}

TEST(SchemaFailures, FileThatIsNoDatabaseFailsTableCreation) {
  TempDir tmp;
  // 4096 'z' bytes are no SQLite file; opening still succeeds because SQLite reads the file
  // lazily, so the failure appears at the first statement, the table creation.
  testing::write_file(tmp.path() / "data" / "velmora.db", std::string(4096, 'z'));
  shell::App app(shell::AppPaths{tmp.path() / "data", tmp.path() / "c", tmp.path() / "r"});
  auto result = setup_database(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to create tables: file is not a database");
}

TEST(ProjectDir, OnlyPlainIdentifiersBecomeFolderNames) {
  TempDir tmp;
  shell::App app(shell::AppPaths{tmp.path(), tmp.path() / "c", tmp.path() / "r"});
  // Refused ids: empty, dot names, either path separator, a colon, a leading slash, a space, a
  // non-ASCII letter and a newline.
  for (const char* bad : {"", "..", ".", "a/b", "a\\b", "c:x", "/etc", "a b", "é", "a\n"}) {
    auto dir = project_dir(app, bad);
    EXPECT_TRUE(testing::error_of(dir).starts_with("Invalid project id: ")) << bad;
  }
  // A valid id maps to a folder under the workspace in the data folder; project_dir only computes
  // the path and does not create the folder.
  auto ok = project_dir(app, "3f2b8c1e-5d7a-4e09-9b1c-0a2d4e6f8a1b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, tmp.path() / "workspace" / "3f2b8c1e-5d7a-4e09-9b1c-0a2d4e6f8a1b");
  EXPECT_FALSE(fs::exists(*ok));
  // Letters of both cases, digits, underscore and hyphen pass.
  EXPECT_TRUE(project_dir(app, "Abc_09-z"));
}

class PoisonedLockTest : public StoreTest {};



TEST_F(PoisonedLockTest, EveryDatabaseCommandReportsIt) {
  {
    auto guard = db_->conn.lock();
    ASSERT_TRUE(guard);
    // poison marks the lock so that every later lock attempt fails; the guard's scope ends right
    // after, releasing it.
    guard->poison();
  }
  const std::string kText = "poisoned lock: another task failed inside";
  const std::vector<std::pair<const char*, std::string>> results = {
      {"get_projects", testing::error_of(get_projects(*db_))},
      {"get_project", testing::error_of(get_project(*db_, "p"))},
      {"create_project", testing::error_of(create_project(*db_, *app_, "n"))},
      {"update_project_name", testing::error_of(update_project_name(*db_, "p", "n"))},
      {"update_project_status", testing::error_of(update_project_status(*db_, "p", "s", 1))},
      {"update_project_results", testing::error_of(update_project_results(*db_, "p", "r"))},
      {"update_project_video_path", testing::error_of(update_project_video_path(*db_, *app_, "p", "v"))},
      {"delete_project", testing::error_of(delete_project(*db_, *app_, "p"))},
      {"reset_project_analysis", testing::error_of(reset_project_analysis(*db_, *app_, "p"))},
      {"wipe_all_data", testing::error_of(wipe_all_data(*db_, *app_))},
      {"get_frame_results", testing::error_of(get_frame_results(*db_, "p"))},
      {"get_last_frame_index", testing::error_of(get_last_frame_index(*db_, "p"))},
      {"save_frame_result", testing::error_of(save_frame_result(*db_, "p", 1, 0, false, {}, {}, {}, {}, {}))},
      {"save_frame_results", testing::error_of(save_frame_results(*db_, "p", {FrameResultRow{}}))},
      {"init_edit_source", testing::error_of(init_edit_source(*db_, "p", "[]"))},
      {"save_edit_intervals", testing::error_of(save_edit_intervals(*db_, "p", "[]"))},
      {"reset_edit_intervals", testing::error_of(reset_edit_intervals(*db_, "p"))},
      {"get_edit_data", testing::error_of(get_edit_data(*db_, "p"))},
      {"save_poi", testing::error_of(save_poi(*db_, "p", 1, 2, 3, 4))},
      {"get_poi", testing::error_of(get_poi(*db_, "p"))},
  };
  // Every command that takes the lock answers the same text, with no command prefix added.
  for (const auto& [name, text] : results) EXPECT_EQ(text, kText) << name;
  // An empty batch runs nothing, so it does not even look at the lock.
  EXPECT_TRUE(save_frame_results(*db_, "p", {}));
}

}  // namespace
}  // namespace velmora::store
