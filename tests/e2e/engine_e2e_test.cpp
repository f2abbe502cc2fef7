// The inference engine through the real application: the page asks for the
// engine information, then runs the provider benchmark while listening for
// "engine-test-progress"; every progress event must reach the page before
// the answer does. A second benchmark answers from the cache it wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "webdriver.h"

using namespace velmora;
using namespace velmora::e2e;

namespace {

namespace fs = std::filesystem;

// Records progress events and the settling of the call in one list, in the
// order the page sees them. After the answer it keeps listening for a while,
// so an event delivered after the answer shows up behind it.
constexpr const char* kBenchmark = R"(
const done = arguments[arguments.length - 1];
const log = [];
const unlisten = window.__velmora.listen('engine-test-progress',
    (e) => log.push({ kind: 'progress', event: e.event, payload: e.payload }));
const settle = (answer) => {
  log.push({ kind: 'answer' });
  setTimeout(() => { unlisten(); answer.log = log; done(answer); }, 750);
};
window.__velmora.invoke('analysis_benchmark', {}).then((v) => settle({ ok: v }), (e) => settle({ err: e }));
)";

using Counts = std::vector<std::pair<int, int>>;

struct BenchmarkRun {
  Json answer;        // {"ok": result} or {"err": text}
  Counts progress;    // (done, total) as the page received them
  bool all_before_answer = false;
  std::string log;    // the page's record, for failure messages
};

BenchmarkRun run_benchmark(WebDriver& wd) {
  BenchmarkRun run;
  auto reply = wd.execute_async(kBenchmark);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error());
  if (!reply) return run;
  run.answer = *reply;
  run.answer.erase("log");
  const Json& log = (*reply)["log"];
  bool answered = false;
  run.all_before_answer = true;
  for (const Json& entry : log) {
    if (entry["kind"] == "answer") {
      answered = true;
      continue;
    }
    EXPECT_EQ(entry["event"], "engine-test-progress");
    if (answered) run.all_before_answer = false;
    run.progress.emplace_back(entry["payload"]["done"].get<int>(), entry["payload"]["total"].get<int>());
  }
  EXPECT_TRUE(answered) << log.dump();
  run.log = log.dump();
  return run;
}

// The analysis folder the app uses under the test's XDG folders.
fs::path analysis_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return fs::path(data ? data : "") / "com.velmora.app" / "analysis";
}

}  // namespace

TEST(EngineE2E, InfoAndBenchmarkWithProgressBeforeTheAnswer) {
  const bool own_data = std::getenv("XDG_DATA_HOME") != nullptr;
  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  // A fresh data folder: the bundled model and ffmpeg are found, nothing cached yet.
  Json info = invoke(wd, "analysis_engine_info", Json::object());
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  EXPECT_EQ(info["ok"]["available"], true) << info.dump();
  EXPECT_TRUE(info["ok"]["reason"].is_null()) << info.dump();
  EXPECT_EQ(info["ok"]["platform"], "linux");
  if (own_data) {
    EXPECT_TRUE(info["ok"]["cachedProvider"].is_null()) << info.dump();
  }

  BenchmarkRun fresh = run_benchmark(wd);
  ASSERT_TRUE(fresh.answer.contains("ok")) << fresh.answer.dump();
  const Json& result = fresh.answer["ok"];
  EXPECT_EQ(result["provider"], "CPU");
  EXPECT_EQ(result["sessions"], 1);
  EXPECT_EQ(result["benchmarked"], true);
  EXPECT_GT(result["throughput"].get<double>(), 0.0);
  EXPECT_EQ(result["reference"].size(), 10u) << result.dump();
  EXPECT_TRUE(fresh.all_before_answer) << fresh.log;
  // DirectML skipped, CPU measured; CPU alone has no session-count trials (steps 4, 5).
  if (own_data) {
    EXPECT_EQ(fresh.progress, (Counts{{1, 7}, {2, 7}, {3, 7}, {6, 7}, {6, 7}, {7, 7}}));
    EXPECT_TRUE(fs::is_regular_file(analysis_folder() / "ep-cache.json"));
  }

  // The choice is now cached and named by the engine information.
  Json after = invoke(wd, "analysis_engine_info", Json::object());
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  EXPECT_EQ(after["ok"]["cachedProvider"], "CPU, 1 session") << after.dump();

  // The second call answers from the cache: no benchmark, the same figures,
  // only the closing steps reported.
  BenchmarkRun cached = run_benchmark(wd);
  ASSERT_TRUE(cached.answer.contains("ok")) << cached.answer.dump();
  EXPECT_EQ(cached.answer["ok"]["benchmarked"], false);
  EXPECT_EQ(cached.answer["ok"]["provider"], "CPU");
  EXPECT_EQ(cached.answer["ok"]["sessions"], 1);
  EXPECT_EQ(cached.answer["ok"]["throughput"], result["throughput"]);
  EXPECT_EQ(cached.answer["ok"]["reference"], result["reference"]);
  EXPECT_TRUE(cached.all_before_answer) << cached.log;
  EXPECT_EQ(cached.progress, (Counts{{6, 7}, {7, 7}}));

  // Ending the session closes the app; the driver's answer to that is not checked.
  (void)wd.delete_session();
}
