// `export_trimmed_video` through the application's command table and
// dispatcher: a project made and its intervals saved with the store's
// commands, the export started as a task, its progress events and its answer.
#include <gtest/gtest.h>

#include <chrono>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "common/json.h"
#include "export/encoder_choice.h"
#include "export/tests/export_fixture.h"
#include "shell/invocation.h"
#include "store/db_state.h"
#include "app/tests/dispatch_call.h"

namespace velmora::video_export {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives `export_trimmed_video` through the dispatcher from project creation to the written file.
// The suite builds one indexed clip in a shared temp directory that outlives every test. Each test
// gets its own data directory and a freshly migrated database, registered as managed state in
// SetUp; the store commands that make_project calls need that state. make_project creates a
// project, points it at the clip and saves three intervals. One test checks the answer, the
// exported frames and the progress events; the other checks that bad arguments fail before any
// progress is sent or any file is written.
class ExportCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips_ = new testing::TempDir();
    clip_ = testing::index_clip(clips_->path(), 8);
  }
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  void SetUp() override {
    auto connection = store::open_and_migrate(app_.data_dir() / "velmora.db");
    ASSERT_TRUE(connection) << connection.error();
    app_.app().manage(std::make_shared<store::DbState>(std::move(*connection)));
  }

  // Dispatches one call and waits (bounded) for its answer.
  test_support::Outcome call(const std::string& name, const Json& payload, std::chrono::seconds limit = 10s) {
    return test_support::dispatch_and_wait(app_.handle(), name, payload, limit);
  }

  std::string make_project() {
    auto created = call("create_project", Json{{"name", "Partita"}});
    EXPECT_TRUE(created.ok) << created.text;
    auto id = parse_json(created.text).value()["id"].get<std::string>();
    auto video = call("update_project_video_path", Json{{"id", id}, {"videoPath", clip_.string()}});
    EXPECT_TRUE(video.ok) << video.text;
    auto saved = call("save_edit_intervals",
                      Json{{"projectId", id}, {"intervalsJson", "[[1.2,2.4],[4.0,5.0],[0.4,1.0]]"}});
    EXPECT_TRUE(saved.ok) << saved.text;
    return id;
  }

  static testing::TempDir* clips_;
  static fs::path clip_;
  testing::TempDir dir_;
  testing::RecordingApp app_{dir_.path()};
};

// Static members need these out-of-class definitions; clips_ stays null until SetUpTestSuite runs.
testing::TempDir* ExportCommand::clips_ = nullptr;
fs::path ExportCommand::clip_;

TEST_F(ExportCommand, SavedIntervalsAreExportedWithProgressAndResult) {
  std::string id = make_project();
  fs::path output = dir_.path() / "export" / "rallies.mp4";
  // Encoding gets 120 seconds instead of the 10-second default. Indices 2 and 0 pick [0.4,1.0] and
  // [1.2,2.4], so interval 1 is left out.
  auto answer = call("export_trimmed_video",
                     Json{{"projectId", id}, {"outputPath", output.string()}, {"selectedIndices", {2, 0}}},
                     120s);
  ASSERT_TRUE(answer.ok) << answer.text;
  auto result = parse_json(answer.text);
  ASSERT_TRUE(result) << answer.text;
  // The answer holds exactly two keys, and outputPath comes first.
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ(result->begin().key(), "outputPath");
  EXPECT_EQ((*result)["outputPath"], output.string());
  // 1.8 is 0.6 seconds from interval 2 plus 1.2 seconds from interval 0.
  EXPECT_NEAR((*result)["totalSeconds"].get<double>(), 1.8, 1e-9);
  // Each interval's seconds times 25 give these frames: 0.4 to 1.0 becomes frames 10 to 24, and
  // 1.2 to 2.4 becomes frames 30 to 59. They appear in time order even though index 2 was listed
  // first.
  std::vector<int> expected;
  for (int f = 10; f < 25; ++f) expected.push_back(f);
  for (int f = 30; f < 60; ++f) expected.push_back(f);
  EXPECT_EQ(testing::read_frame_indices(output), expected);

  auto progress = app_.progress();
  // Probe, then one extract event per selected segment, then concat, then done.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0]["stage"], "probe");
  EXPECT_EQ(progress[1]["stage"], "extract");
  EXPECT_EQ(progress[2]["stage"], "extract");
  // Comparing dumps also checks key order and the number format.
  EXPECT_EQ(progress[3].dump(), R"({"stage":"concat","current":3,"total":3,"percent":0.95})");
  EXPECT_EQ(progress[4].dump(), R"({"stage":"done","current":3,"total":3,"percent":1.0})");
}

TEST_F(ExportCommand, ArgumentsAreCheckedBeforeAnyWork) {
  std::string id = make_project();
  struct Case {
    Json selected;
    std::string error_start;
  };
  // The first three cases fail argument decoding (not an array, not an integer, negative). Index 7
  // is out of range for 3 intervals. An empty selection yields no segments.
  for (const auto& c : std::vector<Case>{
           {Json(-1), "invalid args `selectedIndices` for command `export_trimmed_video`: "},
           {Json::array({1.5}), "invalid args `selectedIndices` for command `export_trimmed_video`: "},
           {Json::array({-1}), "invalid args `selectedIndices` for command `export_trimmed_video`: "},
           {Json::array({0, 7}), "selected index 7 is out of range for 3 intervals"},
           {Json::array(), "Selected intervals resolved to zero segments; nothing to export."},
       }) {
    auto answer = call("export_trimmed_video",
                       Json{{"projectId", id}, {"outputPath", (dir_.path() / "o.mp4").string()},
                            {"selectedIndices", c.selected}});
    ASSERT_FALSE(answer.ok) << c.selected.dump();
    // rfind at position 0 returns 0 only when the text starts with the expected prefix.
    EXPECT_EQ(answer.text.rfind(c.error_start, 0), 0u) << answer.text;
  }
  // Both outputPath and selectedIndices are missing, and the error names outputPath, so outputPath
  // is checked first.
  auto missing = call("export_trimmed_video", Json{{"projectId", id}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.rfind("invalid args `outputPath` for command `export_trimmed_video`: ", 0), 0u)
      << missing.text;
  // Across all six failed calls, no progress was sent and no output file was written.
  EXPECT_TRUE(app_.progress().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "o.mp4"));
}

}  // namespace
}  // namespace velmora::video_export
