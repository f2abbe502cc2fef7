// Reading back run journals, deleting them, and the recovery of a project
// whose run is still alive.
#include "analysis/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/analysis_dir.h"
#include "analysis/registry.h"
#include "common/json_write.h"
#include "common/log.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace velmora::analysis {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

// Binary mode writes the fixture bytes unchanged, keeping the "\r\n" endings and invalid bytes the
// cases depend on.
void write_journal(const fs::path& analysis, std::string_view project, const std::string& content) {
  const fs::path path = journal_path(analysis, project);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string recovered(const fs::path& analysis, std::string_view project) {
  auto j = read_journal(analysis, project);
  // The expected answers list keys in sorted order, whatever order the journal used.
  return j ? dump_json(*j) : "none";
}

// Each character other than letters, digits, "-" and "_" becomes one "_", counted per character
// rather than per byte. The two-byte accented letter and the four-byte character each give a
// single "_", and an empty id stays empty.
TEST(RunJournal, SanitisesIds) {
  struct Case {
    const char* id;
    const char* stem;
  };
  const std::vector<Case> cases = {
      {"abc-123", "abc-123"},
      {"a/b c\xc3\xa9" "d", "a_b_c_d"},         // slash, space, one accented letter
      {"../x.y", "___x_y"},
      {"\xf0\x9f\x8e\xbe_Z", "__Z"},            // a 4-byte character and "_"
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_journal_id(c.id), c.stem) << c.id;
  // Journals live in a "journal" folder under the analysis directory, named with the sanitised
  // stem plus ".jsonl".
  EXPECT_EQ(journal_path("/data/analysis", "a b"), fs::path("/data/analysis/journal/a_b.jsonl"));
}

// Nothing is recovered without a header. Each "results" line appends the items of its frames
// array, and a later header replaces startFrame and startTime but keeps earlier frames. Missing
// keys become null. Any other line with a string type becomes the end, the last such line winning,
// with the type compared by case. Non-JSON lines and lines without a string type are skipped.
// Invalid UTF-8 stops the reading at that line.
TEST(RunJournal, ReadsFixtures) {
  struct Case {
    const char* name;
    std::string content;
    std::string answer;
  };
  const std::string header = R"({"type":"header","startFrame":0,"startTime":12.5})";
  const std::vector<Case> cases = {
      {"header, two results lines, end",
       header + "\n" + R"({"type":"results","frames":[{"frameIdx":0},{"frameIdx":1},{"frameIdx":2}]})" +
           "\n" + R"({"frames":[{"frameIdx":3,"b":1,"a":2},4],"type":"results"})" + "\n" +
           R"({"type":"ended"})" + "\n",
       R"({"end":{"type":"ended"},"frames":[{"frameIdx":0},{"frameIdx":1},{"frameIdx":2},{"a":2,"b":1,"frameIdx":3},4],"startFrame":0,"startTime":12.5})"},
      {"results only", R"({"type":"results","frames":[1,2]})" "\n", "none"},
      {"empty file", "", "none"},
      {"header without startTime", R"({"type":"header","startFrame":"x"})",
       R"({"end":null,"frames":[],"startFrame":"x","startTime":null})"},
      {"header with neither key", R"({"type":"header"})" "\r\n",
       R"({"end":null,"frames":[],"startFrame":null,"startTime":null})"},
      {"two headers: the last counts, earlier frames stay",
       header + "\n" + R"({"type":"results","frames":[1]})" "\n" +
           R"({"type":"header","startFrame":300,"startTime":[1]})" "\n",
       R"({"end":null,"frames":[1],"startFrame":300,"startTime":[1]})"},
      {"end then log: the log line is the end",
       header + "\n" + R"({"type":"ended"})" "\n" + R"({"type":"log","lines":["x"]})" "\n",
       R"({"end":{"lines":["x"],"type":"log"},"frames":[],"startFrame":0,"startTime":12.5})"},
      {"capitalised Header is an end line",
       header + "\n" + R"({"type":"Header","startFrame":5})",
       R"({"end":{"startFrame":5,"type":"Header"},"frames":[],"startFrame":0,"startTime":12.5})"},
      {"not JSON between two results lines",
       header + "\r\n" + R"({"type":"results","frames":[1]})" "\r\n" + "{not json\r\n\r\n" +
           R"({"type":"results","frames":[2]})",
       R"({"end":null,"frames":[1,2],"startFrame":0,"startTime":12.5})"},
      {"lines without a usable type",
       header + "\n" + R"([1,2])" "\n" + R"({"type":5})" "\n" + R"({"frames":[9]})" "\n" +
           R"("results")" "\n",
       R"({"end":null,"frames":[],"startFrame":0,"startTime":12.5})"},
      {"frames that are not an array add nothing",
       header + "\n" + R"({"type":"results","frames":{"a":1}})" "\n" +
           R"({"type":"results"})" "\n",
       R"({"end":null,"frames":[],"startFrame":0,"startTime":12.5})"},
      {"invalid UTF-8 ends the reading before a valid line",
       header + "\n" + R"({"type":"results","frames":[1]})" "\n" +
           "{\"type\":\"results\",\"frames\":[\"\xff\"]}\n" + R"({"type":"results","frames":[2]})" "\n" +
           R"({"type":"ended"})" "\n",
       R"({"end":null,"frames":[1],"startFrame":0,"startTime":12.5})"},
      {"invalid UTF-8 before the header", "\xc3\n" + header + "\n", "none"},
      {"a cut-off last line is skipped",
       header + "\n" + R"({"type":"results","frames":[1]})" "\n" + R"({"type":"results","fra)",
       R"({"end":null,"frames":[1],"startFrame":0,"startTime":12.5})"},
      {"a byte-order mark spoils the first line", "\xef\xbb\xbf" + header + "\n", "none"},
      {"a repeated key: the last one counts",
       header + "\n" + R"({"type":"results","type":"ended","frames":[1]})" "\n",
       R"({"end":{"frames":[1],"type":"ended"},"frames":[],"startFrame":0,"startTime":12.5})"},
  };
  for (const Case& c : cases) {
    // A fresh directory per case, so no journal from an earlier case can be read.
    TempDir dir;
    write_journal(dir.path(), "p1", c.content);
    EXPECT_EQ(recovered(dir.path(), "p1"), c.answer) << c.name;
  }
  TempDir empty;
  // A directory with no journal file also gives nothing.
  EXPECT_EQ(recovered(empty.path(), "p1"), "none");
}

TEST(RunJournal, RemovesAndClears) {
  TempDir dir;
  shell::App app(shell::AppPaths{dir.path(), dir.path() / "cache", dir.path() / "res"});
  auto analysis = analysis_dir(app);
  ASSERT_TRUE(analysis);
  EXPECT_EQ(*analysis, dir.path() / "analysis");

  std::vector<LogRecord> records;
  std::mutex records_mutex;
  // Collects log records under a mutex so the warnings the journal code logs can be counted
  // afterwards.
  set_log_sink([&](const LogRecord& r) {
    std::lock_guard lock(records_mutex);
    records.push_back(r);
  });

  // The slash in the id is sanitised, and both writing and reading use the same path.
  write_journal(*analysis, "p/1", R"({"type":"header"})");
  EXPECT_TRUE(read_journal(*analysis, "p/1"));
  EXPECT_TRUE(analysis_recover_task(*analysis, "p/1").at("journal").is_object());
  EXPECT_TRUE(read_journal(*analysis, "p/1"));  // recovery leaves the file
  // Clearing removes the journal file, after which recovery reports no run alive and a null
  // journal.
  EXPECT_TRUE(analysis_journal_clear(app, "p/1"));
  EXPECT_FALSE(fs::exists(journal_path(*analysis, "p/1")));
  EXPECT_EQ(dump_json(analysis_recover_task(*analysis, "p/1")), R"({"alive":false,"journal":null})");
  // Clearing a journal that does not exist still succeeds.
  EXPECT_TRUE(analysis_journal_clear(app, "p/1"));  // no journal: still fine
  EXPECT_TRUE(analysis_journal_clear(app, "never"));

  // A folder in the journal's place cannot be removed: only a warning.
  fs::create_directories(journal_path(*analysis, "dir"));
  // A directory in the journal's place makes removal fail, but the clear still succeeds and logs
  // one warning.
  EXPECT_TRUE(analysis_journal_clear(app, "dir"));
  EXPECT_TRUE(fs::exists(journal_path(*analysis, "dir")));
  // Detaching the sink first means no record can be added while the list is checked.
  set_log_sink({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "app_lib::analysis::journal");
  EXPECT_EQ(records[0].message.rfind("[analysis] journal removal failed: ", 0), 0u)
      << records[0].message;

  // An app with no data path has no analysis directory. Clearing then fails with the same error
  // that analysis_dir reports.
  shell::App no_data(shell::AppPaths{});
  auto err = analysis_dir(no_data);
  ASSERT_FALSE(err);
  auto cleared = analysis_journal_clear(no_data, "p");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), err.error());
}

// Run 501 belongs to "live" and run 502 to another project. Recovery must set only the live run's
// stop flag and wait for it to unregister. The run needs 200 ms after seeing the flag, so recovery
// must take at least that long and less than 3 s.
TEST(RunJournal, RecoveryStopsTheLiveRunAndWaitsForIt) {
  TempDir dir;
  write_journal(dir.path(), "live", R"({"type":"header","startFrame":3,"startTime":0.5})");
  std::vector<LogRecord> records;
  std::mutex records_mutex;
  set_log_sink([&](const LogRecord& r) {
    std::lock_guard lock(records_mutex);
    records.push_back(r);
  });

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(register_run(501, {"live", flag}));
  ASSERT_TRUE(register_run(502, {"elsewhere", other}));
  // The run sees its stop flag, needs 200 ms to finish, then leaves.
  std::atomic<bool> saw_stop{false};
  // Polls the stop flag every 5 ms and gives up after 5 s, so a recovery that never stops the run
  // cannot hang the test.
  std::thread run([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag->load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    saw_stop = flag->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Unregistering is what recovery waits for before it answers.
    unregister_run(501);
  });

  const auto start = std::chrono::steady_clock::now();
  const Json answer = analysis_recover_task(dir.path(), "live");
  const auto took = std::chrono::steady_clock::now() - start;
  run.join();
  set_log_sink({});

  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(other->load());
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(dump_json(answer),
            R"({"alive":true,"journal":{"end":null,"frames":[],"startFrame":3,"startTime":0.5}})");
  // After recovery returns, no run is registered for the project.
  EXPECT_TRUE(live_runs_for_project("live").empty());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].target, "app_lib::analysis");
  EXPECT_EQ(records[0].message, "[analysis] recover live: live run stopped (ended: true)");
  // The registry outlives this test, so the other run is removed here.
  unregister_run(502);
}

}  // namespace
}  // namespace velmora::analysis
