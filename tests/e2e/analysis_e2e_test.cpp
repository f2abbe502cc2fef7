// An analysis run through the real application: the page starts it with an
// onEvent channel and receives the run's messages: results in frame order,
// a JPEG preview on every 15th frame, the closing message and then
// "[ENGINE] run threads finished" last. A stop mid-run ends it as stopped;
// a second clean run reuses the prepared engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/numbers.h"
#include "common/process.h"
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace velmora;
using namespace velmora::e2e;
namespace fs = std::filesystem;

namespace {

// Starts a run and collects its messages until "[ENGINE] run threads
// finished"; with stopAfterResults it calls analysis_stop on the first results.
constexpr const char* kRun = R"(
const [request, stopAfterResults, done] = arguments;
const v = window.__velmora;
const messages = [];
let runId = null;
let stopping = false;
let finished = false;
const finish = (extra) => { if (!finished) { finished = true; done(Object.assign({ runId, messages }, extra)); } };
const channel = new v.Channel((m) => {
  messages.push(m);
  if (m.type === 'results' && stopAfterResults && !stopping && runId !== null) {
    stopping = true;
    v.invoke('analysis_stop', { runId }).then((r) => messages.push({ stopAnswer: r }));
  }
  if (m.type === 'log' && m.lines.includes('[ENGINE] run threads finished')) setTimeout(() => finish({}), 300);
});
v.invoke('analysis_start', { request, onEvent: channel })
  .then((id) => { runId = id; }, (e) => finish({ err: e }));
setTimeout(() => finish({ timeout: true }), 25000);
)";

// Writes a test clip with ffmpeg: a dark 640x360 background at 25 fps for `seconds`, with a 16x16
// yellow square that starts at (100,60) and moves 20 px right and 6 px down per second. So 2 s
// gives 50 frames and 30 s gives 750.
fs::path ball_clip(const fs::path& out, int seconds) {
  const std::string d = std::to_string(seconds);
  auto result = run_process(
      {.program = (fs::path(VELMORA_BIN_DIR) / "ffmpeg").string(),
       .args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                "color=c=0x1c2430:s=640x360:r=25:d=" + d, "-f", "lavfi", "-i",
                "color=c=0xffff00:s=16x16:r=25:d=" + d, "-filter_complex",
                "[0][1]overlay=x='100+20*t':y='60+6*t':eval=frame,format=yuv420p", "-c:v",
                "libx264", "-preset", "ultrafast", out.string()},
       .timeout = std::chrono::seconds(120)});
  // A failed encode only marks the test failed and logs ffmpeg's stderr; the path is returned
  // anyway, so the runs that use it still go ahead.
  EXPECT_TRUE(result && result->status.success()) << (result ? lossy_utf8(result->stderr_bytes) : result.error());
  return out;
}

// Builds the analysis_start request for the whole clip from time 0 at 25 fps, with previews drawn
// and idle sampling off; for the 2 s clip the test expects 25 * 2 = 50 analysed frames.
Json request_for(const fs::path& video, double seconds) {
  return Json{{"videoPath", video.string()}, {"startTime", 0}, {"startFrame", 0},
              {"targetFps", 25}, {"durationSec", seconds}, {"drawPreview", true},
              {"cropOnlyWithRoi", false}, {"idleSampling", false}, {"idleWindowSec", 2},
              {"idleStride", 1}, {"idleIgnoreStatic", false}, {"idleKeepAliveSec", 2},
              {"idleHitMinConf", 0.5}, {"projectId", "p1"}};
}

// One run as the page saw it: `answer` is kRun's object (runId, messages, and err or timeout when
// set), `frames` joins the frames of every results message in arrival order, and `lines` joins
// every log line.
struct PageRun {
  Json answer;
  std::vector<Json> messages;
  std::vector<Json> frames;
  std::vector<std::string> lines;
};

// `stop` becomes kRun's stopAfterResults. If the driver call fails, the test is failed and an
// empty PageRun is returned.
PageRun run(WebDriver& wd, const Json& request, bool stop) {
  PageRun r;
  auto answer = wd.execute_async(kRun, Json::array({request, stop}));
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  if (!answer) return r;
  r.answer = *answer;
  for (const Json& m : (*answer)["messages"]) {
    // stopAnswer entries are the page's own record of analysis_stop's reply and may be pushed
    // after the closing messages, so dropping them keeps the last-two-messages checks valid.
    if (m.contains("stopAnswer")) continue;
    r.messages.push_back(m);
    if (m["type"] == "results") {
      for (const Json& f : m["frames"]) r.frames.push_back(f);
    }
    if (m["type"] == "log") {
      for (const Json& l : m["lines"]) r.lines.push_back(l);
    }
  }
  return r;
}

// A prefix match lets a check ignore text that varies, such as the load time after "model loaded
// in ".
bool has_line(const PageRun& r, const std::string& prefix) {
  for (const std::string& l : r.lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

TEST(AnalysisE2E, RunsStopsAndReusesThePreparedEngine) {
  test_support::TempDir tmp;
  const fs::path short_clip = ball_clip(tmp.path() / "short.mp4", 2);
  const fs::path long_clip = ball_clip(tmp.path() / "long.mp4", 30);
  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  // A clean run of 50 frames.
  PageRun first = run(wd, request_for(short_clip, 2), false);
  ASSERT_FALSE(first.answer.contains("err")) << first.answer.dump();
  ASSERT_FALSE(first.answer.contains("timeout")) << first.answer.dump();
  // Run ids count up within the session: this clean run is 1, the stopped one 2 and the rerun 3.
  EXPECT_EQ(first.answer["runId"], 1);
  ASSERT_GE(first.messages.size(), 2u);
  // The closing message must come right before the engine's final log line, with nothing after it.
  EXPECT_EQ(first.messages[first.messages.size() - 2], Json({{"type", "ended"}}));
  EXPECT_EQ(first.messages.back(),
            Json({{"lines", {"[ENGINE] run threads finished"}}, {"type", "log"}}));
  ASSERT_EQ(first.frames.size(), 50u);
  std::set<std::uint64_t> previews;
  for (std::size_t i = 0; i < first.frames.size(); ++i) {
    const Json& f = first.frames[i];
    // frameIdx equal to the position proves results arrive in frame order, with no gap or repeat.
    EXPECT_EQ(f["frameIdx"], i);
    // The clip shows exactly one object, the moving square.
    EXPECT_EQ(f["detections"].size(), 1u) << f.dump().substr(0, 300);
    if (f.contains("previewJpeg")) {
      previews.insert(i);
      auto jpeg = base64_decode(f["previewJpeg"].get<std::string>());
      ASSERT_TRUE(jpeg);
      ASSERT_GE(jpeg->size(), 4u);
      // 0xFF 0xD8 is the JPEG start-of-image marker, so the preview decodes to a JPEG.
      EXPECT_EQ((*jpeg)[0], 0xFF);
      EXPECT_EQ((*jpeg)[1], 0xD8);
      EXPECT_TRUE(f["timings"].contains("preview"));
    }
  }
  // Every 15th frame of 0..49 gets a preview: 0, 15, 30 and 45.
  EXPECT_EQ(previews, (std::set<std::uint64_t>{0, 15, 30, 45}));
  // The first run of the session loads the model.
  EXPECT_TRUE(has_line(first, "[ENGINE] native engine: CPU, 1 inference session (model loaded in "));

  // Stopped on its first results message.
  PageRun stopped = run(wd, request_for(long_clip, 30), true);
  ASSERT_FALSE(stopped.answer.contains("err")) << stopped.answer.dump();
  ASSERT_FALSE(stopped.answer.contains("timeout")) << stopped.answer.dump();
  ASSERT_GE(stopped.messages.size(), 2u);
  EXPECT_EQ(stopped.messages[stopped.messages.size() - 2], Json({{"type", "stopped"}}));
  EXPECT_EQ(stopped.messages.back(),
            Json({{"lines", {"[ENGINE] run threads finished"}}, {"type", "log"}}));
  // The 30 s clip has 30 * 25 = 750 frames, so fewer proves the stop cut the run short.
  EXPECT_LT(stopped.frames.size(), 750u);
  // The stopped run already reuses the engine the first run prepared.
  EXPECT_TRUE(has_line(stopped, "[ENGINE] native engine: CPU, 1 inference session (prepared engine reused)"));

  // A stopped run still returns its engine: the next one reuses it.
  PageRun again = run(wd, request_for(short_clip, 2), false);
  ASSERT_FALSE(again.answer.contains("err")) << again.answer.dump();
  EXPECT_EQ(again.answer["runId"], 3);
  EXPECT_EQ(again.frames.size(), 50u);
  EXPECT_TRUE(has_line(again, "[ENGINE] native engine: CPU, 1 inference session (prepared engine reused)"));

  // A request the run refuses at the start.
  Json bad = request_for(short_clip, 2);
  // A negative frame rate must make analysis_start reject the call, so the answer carries err.
  bad["targetFps"] = -5;
  Json refused = invoke(wd, "analysis_start", Json{{"request", bad}, {"onEvent", "__CHANNEL__:x:1"}});
  EXPECT_TRUE(refused.contains("err")) << refused.dump();
  (void)wd.delete_session();
}
