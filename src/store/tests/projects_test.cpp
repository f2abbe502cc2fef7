// Projects: records, lenient reads, strict writes, deletion and reset.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/json_write.h"
#include "store/edits.h"
#include "store/frame_results.h"
#include "store/project_files.h"
#include "store/projects.h"
#include "store/tests/store_fixture.h"

namespace velmora::store {
namespace {
namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::write_file;

// Adds two helpers over the store fixture: make creates a project through the real command, and
// folder gives the path the test expects for an id, directly under the workspace root.
class ProjectsTest : public testing::StoreTest {
 protected:
  // On failure the error text is recorded as a non-fatal failure and a default Project is
  // answered, so the test goes on and fails on its own checks instead of dereferencing an empty
  // result.
  Project make(const std::string& name) {
    auto p = create_project(*db_, *app_, name);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : Project{};
  }
  fs::path folder(const std::string& id) { return workspace() / id; }
};

// On a fresh store the list read succeeds and is empty, and reading an unknown id succeeds with an
// empty optional rather than an error.
TEST_F(ProjectsTest, EmptyDatabase) {
  EXPECT_TRUE(get_projects(*db_)->empty());
  EXPECT_EQ(*get_project(*db_, "anything"), std::nullopt);
}

// An empty name is accepted; the checks pin the defaults of a new row and that the record answered
// by create equals a fresh read of the stored row.
TEST_F(ProjectsTest, CreateMakesFolderAndAnswersTheStoredRecord) {
  Project p = make("");
  // The id is 36 characters and passes is_plain_identifier, so it can be used as a folder name.
  EXPECT_EQ(p.id.size(), 36u);
  EXPECT_TRUE(is_plain_identifier(p.id));
  EXPECT_TRUE(fs::is_directory(folder(p.id)));
  EXPECT_EQ(p.name, "");
  EXPECT_EQ(p.status, "idle");
  EXPECT_EQ(p.progress, 0.0);
  EXPECT_FALSE(p.has_poi);
  EXPECT_EQ(p.created_at, p.updated_at);
  auto again = get_project(*db_, p.id);
  ASSERT_TRUE(again && *again);
  // Comparing the JSON forms compares every field at once, including those not checked one by one
  // above.
  EXPECT_EQ(dump_json(to_json(**again)), dump_json(to_json(p)));
  // Declared key order, snake_case keys.
  const std::string json = dump_json(to_json(p));
  // Only the prefix is pinned because created_at and what follows vary by run; absent optional
  // fields serialize as null and progress keeps its decimal point.
  EXPECT_TRUE(json.starts_with("{\"id\":\"" + p.id + "\",\"name\":\"\",\"video_path\":null,"
                               "\"video_original_name\":null,\"status\":\"idle\",\"progress\":0.0,"
                               "\"has_poi\":false,\"results_json\":null,\"created_at\":\""))
      << json;
}

// Both projects are made within the same second, so their creation times could tie; moving a's
// creation time into the past makes the expected order fixed, with b first.
TEST_F(ProjectsTest, ListIsNewestFirst) {
  Project a = make("a");
  Project b = make("b");
  sql("UPDATE projects SET created_at = '2020-01-01 00:00:00' WHERE id = '" + a.id + "'");
  auto list = get_projects(*db_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b.id);
  EXPECT_EQ((*list)[1].id, a.id);
}

TEST_F(ProjectsTest, UpdatesChangeTheRow) {
  Project p = make("old");
  ASSERT_TRUE(update_project_name(*db_, p.id, "Nuovo nome"));
  ASSERT_TRUE(update_project_status(*db_, p.id, "analyzing", 42.5));
  auto got = **get_project(*db_, p.id);
  EXPECT_EQ(got.name, "Nuovo nome");
  EXPECT_EQ(got.status, "analyzing");
  EXPECT_EQ(got.progress, 42.5);
  // Saving results also sets the status to completed, as the following check shows.
  ASSERT_TRUE(update_project_results(*db_, p.id, "{\"rallies\":[]}"));
  got = **get_project(*db_, p.id);
  EXPECT_EQ(got.status, "completed");
  EXPECT_EQ(got.results_json, "{\"rallies\":[]}");
  // Ids without a row: success, nothing changes.
  EXPECT_TRUE(update_project_status(*db_, "missing", "x", 1));
  EXPECT_TRUE(update_project_name(*db_, "missing", "x"));
  // One row still exists, so the updates on a missing id inserted nothing.
  EXPECT_EQ(get_projects(*db_)->size(), 1u);
}

// has_poi needs all four POI columns: with poi_height left NULL it stays false, and save_poi then
// writes all four.
TEST_F(ProjectsTest, HasPoiOnlyWithAllFourValues) {
  Project p = make("a");
  sql("UPDATE projects SET poi_x = 1, poi_y = 2, poi_width = 3 WHERE id = '" + p.id + "'");
  EXPECT_FALSE((*get_project(*db_, p.id))->has_poi);
  ASSERT_TRUE(save_poi(*db_, p.id, 1, 2, 3, 4));
  EXPECT_TRUE((*get_project(*db_, p.id))->has_poi);
}

// Rows written by other programs or older versions: reads skip them (list)
// or answer null (one), never fail or crash.
TEST_F(ProjectsTest, BrokenRowsAreSkippedOrNull) {
  Project good = make("good");
  // Disables CHECK constraint enforcement on the store's connection so the inserts below can store
  // values any CHECK in the schema would refuse.
  sql("PRAGMA ignore_check_constraints = 1");
  // Each case gives an id and a full VALUES list for id, name, status, progress, created_at and
  // updated_at, with exactly one column broken.
  struct Case {
    const char* id;
    const char* values;
  };
  const Case cases[] = {
      {"null-status", "'null-status', 'n', NULL, 0, datetime('now'), datetime('now')"},
      {"null-created", "'null-created', 'n', 'idle', 0, NULL, datetime('now')"},
      {"null-updated", "'null-updated', 'n', 'idle', 0, datetime('now'), NULL"},
      {"null-progress", "'null-progress', 'n', 'idle', NULL, datetime('now'), datetime('now')"},
      {"text-progress", "'text-progress', 'n', 'idle', 'half', datetime('now'), datetime('now')"},
      {"blob-name", "'blob-name', x'41', 'idle', 0, datetime('now'), datetime('now')"},
      {"bad-utf8-name", "'bad-utf8-name', CAST(x'ff41' AS TEXT), 'idle', 0, datetime('now'), datetime('now')"},
      {"bad-utf8-status", "'bad-utf8-status', 'n', CAST(x'c328' AS TEXT), 0, datetime('now'), datetime('now')"},
  };
  for (const Case& c : cases) {
    sql(std::string("INSERT INTO projects (id, name, status, progress, created_at, updated_at) VALUES (") +
        c.values + ")");
  }
  // Invalid UTF-8 in an optional column makes the row unreadable as well.
  sql("INSERT INTO projects (id, name, results_json) VALUES ('bad-utf8-results', 'n', CAST(x'80' AS TEXT))");
  // These two rows leave every column not named at its default, so only the one broken column
  // makes them unreadable.
  sql("INSERT INTO projects (id, name, video_path) VALUES ('bad-utf8-path', 'n', CAST(x'fe' AS TEXT))");

  // The list read as a whole still succeeds and holds only the good row; unreadable rows are
  // dropped, not reported.
  auto list = get_projects(*db_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, good.id);
  // Every broken row reads as "no such project", an empty optional, not as an error.
  for (const Case& c : cases) EXPECT_EQ(*get_project(*db_, c.id), std::nullopt) << c.id;
  EXPECT_EQ(*get_project(*db_, "bad-utf8-results"), std::nullopt);
  EXPECT_EQ(*get_project(*db_, "bad-utf8-path"), std::nullopt);

  // An integer progress reads as a number.
  sql("UPDATE projects SET progress = 7 WHERE id = '" + good.id + "'");
  // SQLite stores 7 as an INTEGER value; the reader accepts it as progress 7.0, unlike the text
  // 'half' above.
  EXPECT_EQ((*get_project(*db_, good.id))->progress, 7.0);
}

// The thumbnail goes before the row is written: in the second half a trigger aborts the UPDATE,
// and the file is still gone.
TEST_F(ProjectsTest, VideoPathChangeDropsTheThumbnailEvenWhenTheUpdateFails) {
  Project p = make("a");
  write_file(folder(p.id) / "thumb.jpg", "jpeg");
  ASSERT_TRUE(update_project_video_path(*db_, *app_, p.id, "/videos/new clip.mp4"));
  EXPECT_FALSE(fs::exists(folder(p.id) / "thumb.jpg"));
  EXPECT_EQ((*get_project(*db_, p.id))->video_path, "/videos/new clip.mp4");

  write_file(folder(p.id) / "thumb.jpg", "jpeg");
  // The trigger aborts every UPDATE on projects, so the command's error is its own prefix followed
  // by SQLite's message.
  sql("CREATE TRIGGER fail_update BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'boom'); END");
  auto failed = update_project_video_path(*db_, *app_, p.id, "/other.mp4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to update project video path: boom");
  EXPECT_FALSE(fs::exists(folder(p.id) / "thumb.jpg"));
}

// A write that fails reports SQLite's own text for the failed step.
TEST_F(ProjectsTest, InjectedWriteFailuresReportTheStepAndTheCause) {
  // Both triggers stay in place for all the calls; wipe_all_data hits the DELETE trigger like
  // delete_project.
  Project p = make("a");
  sql("CREATE TRIGGER fail_update BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'boom'); END;"
      "CREATE TRIGGER fail_delete BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  EXPECT_EQ(error_of(update_project_name(*db_, p.id, "x")), "Failed to update project name: boom");
  EXPECT_EQ(error_of(update_project_status(*db_, p.id, "x", 1)), "Failed to update project status: boom");
  EXPECT_EQ(error_of(update_project_results(*db_, p.id, "x")), "Failed to update project results: boom");
  EXPECT_EQ(error_of(save_poi(*db_, p.id, 1, 2, 3, 4)), "Failed to save POI: boom");
  EXPECT_EQ(error_of(delete_project(*db_, *app_, p.id)), "Failed to delete project: boom");
  EXPECT_EQ(error_of(wipe_all_data(*db_, *app_)), "Failed to clear projects: boom");
  // The folder is untouched when the rows could not be deleted.
  EXPECT_TRUE(fs::exists(folder(p.id)));
}

TEST_F(ProjectsTest, DeleteRemovesRowsAndFolderButNotOtherProjects) {
  Project p = make("a");
  Project other = make("b");
  // Both projects get one frame result so the delete can be shown to touch only p's rows while
  // other's row survives.
  ASSERT_TRUE(save_frame_results(*db_, p.id, {FrameResultRow{1, 0.1, true, 0.5, 1, 2}}));
  ASSERT_TRUE(save_frame_results(*db_, other.id, {FrameResultRow{1, 0.1, true, 0.5, 1, 2}}));
  // Only p has edit data, so a count of zero over all of project_edits afterwards proves it went
  // with p.
  ASSERT_TRUE(init_edit_source(*db_, p.id, "[]"));
  write_file(folder(p.id) / "video.mp4", "video");
  // A link inside the folder is removed itself, never followed.
  write_file(tmp_.path() / "outside" / "keep.txt", "keep");
  // The link points at a folder outside the workspace holding keep.txt; a removal that followed it
  // would delete that file.
  fs::create_directory_symlink(tmp_.path() / "outside", folder(p.id) / "link");

  ASSERT_TRUE(delete_project(*db_, *app_, p.id));
  EXPECT_FALSE(fs::exists(folder(p.id)));
  EXPECT_EQ(read_file(tmp_.path() / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(query_int("SELECT count(*) FROM frame_results WHERE project_id = '" + p.id + "'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM project_edits"), 0);
  EXPECT_EQ(get_frame_results(*db_, other.id)->size(), 1u);
  EXPECT_TRUE(*get_project(*db_, other.id));
  // No folder, no row: still fine.
  EXPECT_TRUE(delete_project(*db_, *app_, "never-existed"));
}

// Each id would name the workspace itself, its parent or a nested path; all three commands that
// touch disk must refuse it, and the canary file and the real project folder show nothing was
// removed.
TEST_F(ProjectsTest, CommandsRefuseIdsThatAreNoFolderNames) {
  Project p = make("a");
  write_file(workspace() / "canary", "x");
  for (const char* bad : {"..", ".", "", "../x", "a/b"}) {
    EXPECT_FALSE(delete_project(*db_, *app_, bad)) << bad;
    EXPECT_FALSE(reset_project_analysis(*db_, *app_, bad)) << bad;
    EXPECT_FALSE(update_project_video_path(*db_, *app_, bad, "v")) << bad;
  }
  EXPECT_TRUE(fs::exists(workspace() / "canary"));
  EXPECT_TRUE(fs::exists(folder(p.id)));
}

TEST_F(ProjectsTest, ResetThrowsAwayResultsOnly) {
  Project p = make("a");
  ASSERT_TRUE(update_project_video_path(*db_, *app_, p.id, "/v.mp4"));
  ASSERT_TRUE(save_poi(*db_, p.id, 1, 2, 3, 4));
  ASSERT_TRUE(update_project_results(*db_, p.id, "{}"));
  ASSERT_TRUE(save_frame_results(*db_, p.id, {FrameResultRow{1, 0.1, true, {}, {}, {}}}));
  ASSERT_TRUE(init_edit_source(*db_, p.id, "[]"));
  // Reset must remove only logs.json and timing.json from these five files and keep the preview,
  // thumbnail and video.
  for (const char* f : {"logs.json", "timing.json", "preview.png", "thumb.jpg", "video.mp4"}) {
    write_file(folder(p.id) / f, "x");
  }
  ASSERT_TRUE(reset_project_analysis(*db_, *app_, p.id));
  auto got = **get_project(*db_, p.id);
  EXPECT_EQ(got.status, "idle");
  EXPECT_EQ(got.progress, 0.0);
  // The analysis results are cleared while the video path and POI stay.
  EXPECT_EQ(got.results_json, std::nullopt);
  EXPECT_EQ(got.video_path, "/v.mp4");
  EXPECT_TRUE(got.has_poi);
  EXPECT_TRUE(get_frame_results(*db_, p.id)->empty());
  // get_edit_data answers an empty optional, so the edit row was removed.
  EXPECT_FALSE(*get_edit_data(*db_, p.id));
  EXPECT_FALSE(fs::exists(folder(p.id) / "logs.json"));
  EXPECT_FALSE(fs::exists(folder(p.id) / "timing.json"));
  for (const char* f : {"preview.png", "thumb.jpg", "video.mp4"}) EXPECT_TRUE(fs::exists(folder(p.id) / f)) << f;
  // Without the two files, and for an id without a row, it is no failure.
  EXPECT_TRUE(reset_project_analysis(*db_, *app_, p.id));
  EXPECT_TRUE(reset_project_analysis(*db_, *app_, "no-row"));
}

// A removal that fails at its last statement removes nothing: the project
// keeps its frame results and edits, and its files stay.
TEST_F(ProjectsTest, RemovalsAreAllOrNothing) {
  // Each case puts an aborting trigger on the projects statement the command runs last, so any
  // removal of frame results or edits has already happened inside the command; the checks after
  // the call show it undone.
  struct Case {
    const char* command;
    const char* trigger;
    std::function<Status(DbState&, const shell::App&, const std::string&)> run;
    const char* error;
  };
  const Case cases[] = {
      {"delete_project", "BEFORE DELETE ON projects",
       [](DbState& db, const shell::App& app, const std::string& id) { return delete_project(db, app, id); },
       "Failed to delete project: boom"},
      {"wipe_all_data", "BEFORE DELETE ON projects",
       [](DbState& db, const shell::App& app, const std::string&) { return wipe_all_data(db, app); },
       "Failed to clear projects: boom"},
      {"reset_project_analysis", "BEFORE UPDATE ON projects",
       [](DbState& db, const shell::App& app, const std::string& id) { return reset_project_analysis(db, app, id); },
       "Failed to reset project: boom"},
  };
  for (const Case& c : cases) {
    // A new project per case, because once the trigger is dropped the command really removes or
    // resets the previous one.
    Project p = make("a");
    ASSERT_TRUE(save_frame_results(*db_, p.id, {FrameResultRow{1, 0.1, true, {}, {}, {}}}));
    ASSERT_TRUE(init_edit_source(*db_, p.id, "[]"));
    // Saving results sets the status to completed, so a reset that had taken effect would show
    // idle instead.
    ASSERT_TRUE(update_project_results(*db_, p.id, "{}"));
    write_file(folder(p.id) / "logs.json", "[]");
    sql(std::string("CREATE TRIGGER fail_last ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'boom'); END");

    EXPECT_EQ(error_of(c.run(*db_, *app_, p.id)), c.error) << c.command;
    EXPECT_EQ(get_frame_results(*db_, p.id)->size(), 1u) << c.command;
    EXPECT_TRUE(*get_edit_data(*db_, p.id)) << c.command;
    EXPECT_EQ((*get_project(*db_, p.id))->status, "completed") << c.command;
    EXPECT_TRUE(fs::exists(folder(p.id) / "logs.json")) << c.command;

    // No transaction was left open: the command works once the cause is gone.
    sql("DROP TRIGGER fail_last");
    // For delete_project and wipe_all_data this second run removes the project for good, which is
    // why each case makes its own.
    EXPECT_TRUE(c.run(*db_, *app_, p.id)) << c.command;
  }
}

// Another connection (the export's) holding the file: a read that cannot step
// answers the database's error, not an empty list or "no such project".
TEST_F(ProjectsTest, ReadsThatCannotStepAnswerTheDatabaseError) {
  Project p = make("a");
  {
    // The block scopes the lock guard so it is released before the reads below take the lock
    // again.
    auto conn = db_->conn.lock();
    ASSERT_TRUE(conn);
    // A busy timeout of 0 makes SQLite answer SQLITE_BUSY at once instead of waiting, so the reads
    // fail immediately while the other connection holds the file.
    sqlite3_busy_timeout((*conn)->get(), 0);
  }
  auto other = open_store_connection(data_dir() / "velmora.db");
  ASSERT_TRUE(other) << other.error();
  // An exclusive transaction on the second connection keeps the store's connection from reading
  // until COMMIT.
  ASSERT_TRUE(other->execute_batch("BEGIN EXCLUSIVE"));

  // Each read answers SQLite's text unchanged, with no command prefix.
  EXPECT_EQ(error_of(get_projects(*db_)), "database is locked");
  EXPECT_EQ(error_of(get_project(*db_, p.id)), "database is locked");
  EXPECT_EQ(error_of(project_exists(*db_, p.id)), "database is locked");

  // After COMMIT the same reads succeed, showing the failures came only from the lock.
  ASSERT_TRUE(other->execute_batch("COMMIT"));
  EXPECT_EQ(get_projects(*db_)->size(), 1u);
  EXPECT_TRUE(*get_project(*db_, p.id));
}

// Removing folders from disk can take long: it happens after the lock is
// released, so other commands are not held up. The lock is looked at when
// the first file of the project goes.
TEST_F(ProjectsTest, FilesAreRemovedWithoutHoldingTheLock) {
  struct Case {
    const char* command;
    std::function<Status(DbState&, const shell::App&, const std::string&)> run;
  };
  const Case cases[] = {
      {"delete_project", [](DbState& db, const shell::App& app, const std::string& id) { return delete_project(db, app, id); }},
      {"wipe_all_data", [](DbState& db, const shell::App& app, const std::string&) { return wipe_all_data(db, app); }},
  };
  for (const Case& c : cases) {
    Project p = make("a");
    // With 2000 files the removal is still under way when the first deletion is seen, so the
    // watcher observes the lock during file removal.
    for (int i = 0; i < 2000; ++i) write_file(folder(p.id) / fmt::format("f{}", i), "x");
    // inotify reports an IN_DELETE event for each entry removed from the watched project folder;
    // poll wakes on the first one.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder(p.id).c_str(), IN_DELETE), 0);
    std::optional<bool> held_at_first_removal;
    // The watcher waits up to 30 seconds for the first deletion and records whether the store's
    // lock is held at that moment; if nothing is deleted in time the optional stays empty and the
    // check below fails with its message.
    std::thread watcher([&] {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, 30000) == 1) held_at_first_removal = db_->conn.is_held();
    });
    // The command runs on this thread while the watcher thread looks at the lock.
    EXPECT_TRUE(c.run(*db_, *app_, p.id)) << c.command;
    watcher.join();
    ::close(watch);
    ASSERT_TRUE(held_at_first_removal.has_value()) << c.command << ": no file was removed";
    EXPECT_FALSE(*held_at_first_removal) << c.command;
    EXPECT_FALSE(fs::exists(folder(p.id))) << c.command;
  }
}

TEST_F(ProjectsTest, WipeEmptiesTablesAndWorkspaceButKeepsAnalysis) {
  Project p = make("a");
  ASSERT_TRUE(save_frame_results(*db_, p.id, {FrameResultRow{1, 0.1, true, {}, {}, {}}}));
  write_file(workspace() / "stray.txt", "x");
  // The analysis folder lies beside the workspace in the data folder, outside what the wipe
  // removes.
  write_file(data_dir() / "analysis" / "ep-cache.json", "{}");
  write_file(tmp_.path() / "outside" / "keep.txt", "keep");
  // A link directly in the workspace: the wipe removes the link and leaves its target's contents
  // alone.
  fs::create_directory_symlink(tmp_.path() / "outside", workspace() / "link");
  ASSERT_TRUE(wipe_all_data(*db_, *app_));
  EXPECT_EQ(query_int("SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM frame_results) + "
                      "(SELECT count(*) FROM project_edits)"),
            0);
  // The workspace itself remains, as an empty folder.
  EXPECT_TRUE(fs::is_directory(workspace()));
  EXPECT_TRUE(fs::is_empty(workspace()));
  EXPECT_TRUE(fs::exists(data_dir() / "analysis" / "ep-cache.json"));
  EXPECT_EQ(read_file(tmp_.path() / "outside" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace velmora::store
