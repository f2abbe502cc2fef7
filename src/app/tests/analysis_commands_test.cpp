// The analysis commands through the dispatcher: the run request's final
// rejection texts, stopping runs, journal clearing, and recovery waiting for a
// live run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "analysis/journal.h"
#include "analysis/registry.h"
#include "app/dispatcher.h"
#include "common/json.h"
#include "shell/app.h"
#include "shell/invocation.h"
#include "app/tests/dispatch_call.h"
#include "support/temp_dir.h"

namespace velmora::analysis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::Outcome;

// Each test gets an App whose data, cache and resource folders sit under a fresh temporary
// directory, and the App is released at the end of the test.
class AnalysisCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<shell::App>(
        shell::AppPaths{root_ / "data", root_ / "cache", root_ / "resources"});
  }
  void TearDown() override { app_.reset(); }

  // Dispatches and waits (bounded) for the call to be settled.
  Outcome call(const std::string& command, const std::string& payload) {
    // A payload that does not parse fails the test but is still sent as a default Json, so the
    // call runs and its outcome is checked.
    auto json = parse_json(payload);
    EXPECT_TRUE(json) << payload;
    return test_support::dispatch_and_wait(app_, command, json ? *json : Json(), 15s);
  }

  // The folder under the data directory that journal_path is given to find a project's journal.
  fs::path analysis() const { return root_ / "data" / "analysis"; }

  test_support::TempDir tmp_;
  // tmp_ is declared before root_, so it exists when root_ is initialised from its path.
  const fs::path root_ = tmp_.path();
  std::shared_ptr<shell::App> app_;
};

// A complete run request with 13 keys; the cases below alter one value, or send an array, to reach
// each rejection.
const char* kRequest =
    R"({"videoPath":"/v.mp4","startTime":0,"startFrame":0,"targetFps":30,"durationSec":10,)"
    R"("drawPreview":true,"cropOnlyWithRoi":false,"idleSampling":true,"idleWindowSec":2,)"
    R"("idleStride":3,"idleIgnoreStatic":true,"idleKeepAliveSec":2,"idleHitMinConf":0.4})";

TEST_F(AnalysisCommands, StartReadsTheRequest) {
  const std::string prefix = "invalid args `request` for command `analysis_start`: ";
  std::string bad_frame = kRequest;
  // 14 is the length of "startFrame":0 with its quotes, so only that pair is replaced: 3.0 gives a
  // float where an unsigned integer is read, -1 a negative one.
  bad_frame.replace(bad_frame.find("\"startFrame\":0"), 14, "\"startFrame\":3.0");
  std::string negative = kRequest;
  negative.replace(negative.find("\"startFrame\":0"), 14, "\"startFrame\":-1");
  struct Case {
    std::string payload;
    std::string rejection;
  };
  // Every rejection starts with the prefix naming the argument and the command; the array case is
  // refused for holding 13 values where the record reads 17.
  const std::vector<Case> cases = {
      {"{}", prefix + "command analysis_start missing required key request"},
      {R"({"request":7,"onEvent":"__CHANNEL__:1"})",
       prefix + "invalid type: integer `7`, expected struct RunRequest"},
      {"{\"request\":" + bad_frame + "}", prefix + "invalid type: floating point `3.0`, expected u64"},
      {"{\"request\":" + negative + "}", prefix + "invalid value: integer `-1`, expected u64"},
      {R"({"request":{"videopath":"/v.mp4"}})", prefix + "missing field `videoPath`"},
      {R"({"request":["/v",0,0,30,10,null,true,false,true,2,3,true,2]})",
       prefix + "invalid length 13, expected struct RunRequest with 17 elements"},
  };
  for (const Case& c : cases) {
    const Outcome o = call("analysis_start", c.payload);
    EXPECT_FALSE(o.ok) << c.payload;
    EXPECT_EQ(o.text, c.rejection) << c.payload;
  }
  // A readable request reaches the command, whose first check is the model file.
  const Outcome o =
      call("analysis_start", "{\"request\":" + std::string(kRequest) + ",\"onEvent\":\"__CHANNEL__:1\"}");
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(o.text.starts_with("bundled model not found at ")) << o.text;
}

// analysis_stop answers null for any run id: one never issued, a run stopped
// once and again, a run that has ended. Only the named run's flag is set, it
// stays set, and the stop leaves the registry to the run itself.
TEST_F(AnalysisCommands, StopAnswersNullForUnknownAndRepeatedStops) {
  // Two runs of the same project, so each case can show that stopping one leaves the other's flag
  // and registry entry alone.
  auto target = std::make_shared<std::atomic<bool>>(false);
  auto bystander = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(register_run(4101, {"stops", target}));
  ASSERT_TRUE(register_run(4102, {"stops", bystander}));
  struct Case {
    const char* name;
    std::uint64_t run_id;
    bool ended_before;  // the run leaves the registry before the call
    bool target_stopped;
    std::vector<std::uint64_t> live_after;
  };
  // The cases run in order on one registry: the third repeats the second's stop, and the fourth
  // first removes run 4101, so only 4102 is live afterwards while the target's flag stays set.
  const Case cases[] = {
      {"an id never issued", 4199, false, false, {4101, 4102}},
      {"a live run", 4101, false, true, {4101, 4102}},
      {"the same run again", 4101, false, true, {4101, 4102}},
      {"the same run once it has ended", 4101, true, true, {4102}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ended_before) unregister_run(c.run_id);
    const Outcome o = call("analysis_stop", "{\"runId\":" + std::to_string(c.run_id) + "}");
    EXPECT_TRUE(o.ok) << o.text;
    EXPECT_EQ(o.text, "null");
    EXPECT_EQ(target->load(), c.target_stopped);
    EXPECT_FALSE(bystander->load());
    std::vector<std::uint64_t> live = live_runs_for_project("stops");
    // Sorted so the check does not rest on the order in which the registry lists its ids.
    std::sort(live.begin(), live.end());
    EXPECT_EQ(live, c.live_after);
  }
  // Clears the registry so the check below, and later tests, find no active run.
  unregister_run(4101);
  unregister_run(4102);
  EXPECT_FALSE(has_active_run());
}

TEST_F(AnalysisCommands, JournalClearResolvesNull) {
  const fs::path path = journal_path(analysis(), "p 1");
  fs::create_directories(path.parent_path());
  // A journal holding only its header line gives the clear a file to remove.
  std::ofstream(path) << R"({"type":"header","startFrame":0,"startTime":0})" << "\n";
  Outcome o = call("analysis_journal_clear", R"({"projectId":"p 1"})");
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  EXPECT_FALSE(fs::exists(path));
  // With the journal already gone, a second clear still resolves null.
  o = call("analysis_journal_clear", R"({"projectId":"p 1"})");
  EXPECT_EQ(o.text, "null");
  // A number for projectId is rejected while the argument is read, before the command runs.
  o = call("analysis_journal_clear", R"({"projectId":5})");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text,
            "invalid args `projectId` for command `analysis_journal_clear`: invalid type: integer "
            "`5`, expected a string");
}

TEST_F(AnalysisCommands, RecoverWaitsForTheLiveRun) {
  // A project with no journal and no run answers not alive with a null journal.
  Outcome o = call("analysis_recover", R"({"projectId":"quiet"})");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, R"({"alive":false,"journal":null})");

  const fs::path path = journal_path(analysis(), "busy");
  fs::create_directories(path.parent_path());
  // A header at frame 30 and one results line, which recover returns as one record with
  // startFrame, startTime, the frames and a null end.
  std::ofstream(path) << R"({"type":"header","startFrame":30,"startTime":1.0})" << "\n"
                      << R"({"type":"results","frames":[{"frameIdx":30}]})" << "\n";

  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Registered under the same project, so recover finds it live and waits for it to end.
  ASSERT_TRUE(register_run(77, {"busy", flag}));
  // The run notices its stop flag, takes 200 ms to end, then leaves.
  std::thread run([flag] {
    // The run stops waiting after 5 s, so the thread ends even if its flag is never set.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!flag->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    unregister_run(77);
  });
  const auto start = std::chrono::steady_clock::now();
  o = call("analysis_recover", R"({"projectId":"busy"})");
  const auto took = std::chrono::steady_clock::now() - start;
  run.join();
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text,
            R"({"alive":true,"journal":{"end":null,"frames":[{"frameIdx":30}],"startFrame":30,"startTime":1.0}})");
  EXPECT_TRUE(flag->load());
  // At least the 200 ms the run takes after its stop, so recover answered only after the run left
  // the registry.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(has_active_run());
}

}  // namespace
}  // namespace velmora::analysis
