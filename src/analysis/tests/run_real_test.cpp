// Whole runs with the real ffmpeg and the bundled (generated) ball detector
// on a generated clip: a yellow ball moving on a known path over a dark
// court. The detections must follow the path in the 640 reference space;
// a second run reuses the prepared engine; a stop half way ends as stopped;
// a model the engine cannot load ends the run with its start error alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "analysis/run/commands.h"
#include "analysis/run/driver.h"
#include "engine/provider_cache.h"
#include "clips.h"
#include "run_fakes.h"
#include "support/temp_dir.h"

using namespace velmora;
using namespace velmora::analysis;
using namespace velmora::analysis::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 25;
constexpr int kBall = 16;

// Top-left corner of the ball in frame n (the overlay's t is n / 25).
double ball_x(int n) { return 100.0 + 200.0 * n / kFps; }
double ball_y(int n) { return 60.0 + 60.0 * n / kFps; }

fs::path ball_clip(const fs::path& out, double seconds) {
  const std::string court = "color=c=0x1c2430:s=640x360:r=25:d=" + std::to_string(seconds) +
                            ",drawbox=x=40:y=40:w=560:h=280:color=0x2e3a48:t=fill";
  run_ffmpeg({"-f", "lavfi", "-i", court, "-f", "lavfi", "-i",
              "color=c=0xffff00:s=16x16:r=25:d=" + std::to_string(seconds), "-filter_complex",
              "[0][1]overlay=x='100+200*t':y='60+60*t':eval=frame,format=yuv444p", "-c:v", "ffv1",
              out.string()});
  return out;
}

// The frame a sample time takes: the last one whose time is not after it.
int frame_at(double t) {
  int n = 0;
  while (static_cast<double>((n + 1) * 40000) <= t * 1e6) ++n;
  return n;
}

class RealRun : public ::testing::Test {
 protected:
  RunContext context(Recorder& rec, RunRequest request) {
    return RunContext{std::move(request),
                      fs::path(VELMORA_BIN_DIR) / "resources" / "model" / "velmora-rally.onnx",
                      tmp_.path() / "analysis",
                      real_ffmpeg(),
                      std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<PoisonMutex<std::optional<std::string>>>(),
                      std::make_shared<RunProgress>(),
                      rec.sink(),
                      1};
  }
  RunRequest request(double seconds, double fps) {
    RunRequest r = fake_request();
    r.video_path = clip_.string();
    r.target_fps = fps;
    r.duration_sec = seconds;
    r.draw_preview = true;
    return r;
  }
  test_support::TempDir tmp_;
  fs::path clip_ = ball_clip(tmp_.path() / "ball.mkv", 2.0);
};

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

TEST_F(RealRun, DetectionsFollowTheBallAndTheSecondRunReusesTheEngine) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("run " + std::to_string(round + 1));
    Recorder rec;
    std::thread run([&] { run_analysis(context(rec, request(2.0, 5)), default_run_services()); });
    ASSERT_TRUE(rec.wait_for_line("[ENGINE] run threads finished", 120s));
    run.join();
    std::vector<Json> messages = rec.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], ended_event()) << messages[messages.size() - 2].dump();
    std::vector<std::string> lines = rec.log_lines();
    if (round == 0) {
      EXPECT_TRUE(has_line(lines, "[ENGINE] first run on this device"));
      EXPECT_TRUE(has_line(lines, "[ENGINE] native engine: CPU, 1 inference session (model loaded in "));
    } else {
      EXPECT_TRUE(has_line(lines, "[ENGINE] cached provider: CPU, 1 session"));
      EXPECT_TRUE(has_line(lines, "[ENGINE] native engine: CPU, 1 inference session (prepared engine reused)"));
    }
    EXPECT_TRUE(has_line(lines, "[ENGINE] decoder: "));
    std::vector<Json> frames = rec.frames();
    ASSERT_EQ(frames.size(), 11u);  // the sample times add up to 1.9999999999999998 < 2
    const double pad_y = (640.0 - kHeight) / 2.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Json& f = frames[i];
      EXPECT_EQ(f["frameIdx"], i);
      ASSERT_EQ(f["detections"].size(), 1u) << f.dump();
      const int n = frame_at(f["timestamp"].get<double>());
      const double cx = ball_x(n) + kBall / 2.0;
      const double cy = ball_y(n) + kBall / 2.0 + pad_y;
      EXPECT_NEAR(f["detections"][0]["cx"].get<double>(), cx, 3.0) << f.dump();
      EXPECT_NEAR(f["detections"][0]["cy"].get<double>(), cy, 3.0) << f.dump();
      EXPECT_EQ(f["detections"][0]["pass"], "full");
    }
  }
}

TEST_F(RealRun, StopHalfWayEndsAsStopped) {
  // Stopped from the delivery of the first batch itself, on a clip long enough
  // that the run cannot have finished by then however slow this machine is.
  clip_ = ball_clip(tmp_.path() / "long.mkv", 12.0);
  Recorder rec;
  RunContext ctx = context(rec, request(12.0, 25));
  StopFlag stop = ctx.stop_flag;
  ctx.sink = rec.sink([stop](const Json& m) {
    if (m["type"] == "results") stop->store(true);
  });
  std::thread run([&] { run_analysis(std::move(ctx), default_run_services()); });
  ASSERT_TRUE(rec.wait_for_line("[ENGINE] run threads finished", 120s));
  run.join();
  std::vector<Json> messages = rec.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], stopped_event());
  EXPECT_GE(rec.frames().size(), 1u);
  EXPECT_LT(rec.frames().size(), 300u);
}

// A run that cannot get an engine started no thread, so its startError is its
// last message: no "[ENGINE] run threads finished" follows it. Without a stored
// provider choice the benchmark meets the broken file first ("provider"); with
// a choice stored for that very file, loading the engine does ("model").
TEST_F(RealRun, StartErrorsWithoutAnEngineAreTheRunsLastMessage) {
  struct Case {
    const char* stage;
    bool choice_stored;
  };
  const Case cases[] = {{"provider", false}, {"model", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    test_support::TempDir dir;
    const fs::path model = dir.path() / "broken.onnx";
    std::ofstream(model) << "not an ONNX model";
    const fs::path analysis = dir.path() / "analysis";
    fs::create_directories(analysis);
    if (c.choice_stored) {
      engine::ProviderChoice choice;
      choice.key = engine::provider_cache_key(model, engine::gpu_adapter_label());
      std::ofstream(analysis / engine::kProviderCacheFile) << engine::write_provider_choice(choice);
    }
    Recorder rec;
    RunContext ctx = context(rec, request(2.0, 5));
    ctx.model_path = model;
    ctx.analysis_dir = analysis;
    ctx.run_id = 880001;
    // The run thread's whole body, on this thread: both places that write the
    // last line are on the way.
    run_thread(std::move(ctx), default_run_services());
    std::vector<Json> messages = rec.messages();
    ASSERT_FALSE(messages.empty());
    const Json& last = messages.back();
    EXPECT_EQ(last.value("type", ""), "startError") << last.dump();
    EXPECT_EQ(last.value("stage", ""), c.stage) << last.dump();
    EXPECT_FALSE(last.value("reason", "").empty()) << last.dump();
    const std::vector<std::string> lines = rec.log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[ENGINE] run threads finished"), 0);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const Json& m) { return m.value("type", "") != "log"; }),
              1);
  }
}
