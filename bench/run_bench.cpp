// Whole analysis runs on a generated 1080p30 clip (a yellow-green ball moving
// over a dark court), in one process, against the two sides a run is made of:
//   D: the decoder side alone (decode, sampling, tensors, previews, delivery)
//      with an instant fake inference;
//   I: inference alone with the same session count, on tensors of the clip;
//   the full run, at targetFps 5 and at every frame.
// Goal: full >= 0.95 x min(D, I). Then the idle-sampling gain on a clip
// whose middle half has no ball (goal: >= 1.8x the frames/s without idle
// sampling). Frames/s are delivered frames per second of wall time.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/preprocess.h"
#include "analysis/run/driver.h"
#include "analysis/run/worker.h"
#include "common/numbers.h"
#include "common/platform.h"
#include "common/process.h"
#include "engine/pool.h"
#include "engine/session.h"
#include "media/tools.h"
#include "run_paths.h"

namespace {

using namespace velmora;
using namespace velmora::analysis;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kClipSeconds = 12.0;
constexpr int kClipFps = 30;

using Paths = bench::RunPaths;

// A 1920x1080 H.264 clip at 30 fps: a dark court, and a 40-pixel
// yellow-green ball crossing it; with `idle_middle` the ball is gone for the
// middle half of the clip.
bool make_clip(const Paths& p, const fs::path& out, bool idle_middle) {
  const std::string d = fmt::format("{}", kClipSeconds);
  const std::string court = fmt::format(
      "color=c=0x1c2430:s=1920x1080:r={}:d={},drawbox=x=120:y=120:w=1680:h=840:color=0x2e3a48:t=fill",
      kClipFps, d);
  const std::string ball = fmt::format("color=c=0xccff33:s=40x40:r={}:d={}", kClipFps, d);
  std::string overlay = fmt::format("overlay=x='200+1400*t/{0}':y='300+500*abs(sin(t))':eval=frame", d);
  if (idle_middle) {
    overlay += fmt::format(":enable='lt(t,{})+gte(t,{})'", kClipSeconds / 4, 3 * kClipSeconds / 4);
  }
  auto run = run_process({.program = p.ffmpeg.string(),
                          .args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                   "-i", court, "-f", "lavfi", "-i", ball, "-filter_complex",
                                   "[0][1]" + overlay + ",format=yuv420p", "-c:v", "libx264",
                                   "-preset", "veryfast", "-g", "60", out.string()},
                          .timeout = std::chrono::minutes(5)});
  if (!run || !run->status.success()) {
    fmt::print(stderr, "run_bench: ffmpeg could not make {}: {}\n", out.string(),
               run ? lossy_utf8(run->stderr_bytes) : run.error());
    return false;
  }
  return true;
}

// Answers every inference at once with nothing above the threshold.
class InstantRunner : public ModelRunner {
 public:
  Result<engine::ModelOutputs> run(engine::EngineSession&, std::span<const float>) override {
    engine::ModelOutputs out;
    out.width = 2;
    out.logits = {-8.0f, 0.0f};
    out.boxes = {0.5f, 0.5f, 0.03f, 0.03f};
    return out;
  }
  void cancel() override {}
};

struct RunFigures {
  std::uint64_t frames = 0;
  double seconds = 0;
  std::string ending;
  double fps() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

RunRequest make_request(const fs::path& clip, double target_fps, bool idle) {
  RunRequest r;
  r.video_path = clip.string();
  r.target_fps = target_fps;
  r.duration_sec = kClipSeconds;
  r.draw_preview = true;
  r.idle_sampling = idle;
  r.idle_window_sec = 2;
  r.idle_stride = 4;
  r.idle_ignore_static = true;
  r.idle_keep_alive_sec = 2;
  r.idle_hit_min_conf = 0.5;
  return r;
}

void set_sessions(std::uint64_t n) { setenv("VELMORA_SESSIONS", std::to_string(n).c_str(), 1); }

RunFigures run_once(const Paths& p, RunRequest request, const RunServices& services) {
  RunFigures out;
  std::mutex mutex;
  EventSink sink([&](const Json& m) {
    std::lock_guard lock(mutex);
    const std::string type = m.value("type", "");
    if (type == "results") {
      out.frames += m["frames"].size();
    } else if (type != "log") {
      out.ending = type;
    }
    return true;
  });
  RunContext ctx{std::move(request),
                 p.model,
                 p.work / "analysis",
                 p.ffmpeg,
                 std::make_shared<std::atomic<bool>>(false),
                 std::make_shared<PoisonMutex<std::optional<std::string>>>(),
                 std::make_shared<RunProgress>(),
                 sink,
                 1};
  const auto start = Clock::now();
  run_analysis(std::move(ctx), services);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// `n` sessions on `n` threads, each taking views from a shared counter until
// `total` inferences are done: inferences (= one-view frames) per second.
double inference_alone(const Paths& p, std::uint64_t n, const std::vector<ViewTensor>& views,
                       std::uint64_t total) {
  std::vector<engine::EngineSession> sessions;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto s = engine::create_session(p.model, engine::ProviderKind::Cpu, p.work, false);
    if (!s) {
      fmt::print(stderr, "run_bench: {}\n", s.error());
      return 0;
    }
    for (int w = 0; w < 5; ++w) (void)engine::run_inference(*s, views[0].data);
    sessions.push_back(std::move(*s));
  }
  std::atomic<std::uint64_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& s : sessions) {
    threads.emplace_back([&] {
      for (std::uint64_t i; (i = next.fetch_add(1)) < total;) {
        (void)engine::run_inference(s, views[i % views.size()].data);
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// View tensors of a few frames like the clip's: the court with the ball.
std::vector<ViewTensor> clip_like_views() {
  std::vector<ViewTensor> out;
  for (int k = 0; k < 8; ++k) {
    std::vector<std::uint8_t> rgb(1920 * 1080 * 3);
    for (std::size_t y = 0; y < 1080; ++y) {
      for (std::size_t x = 0; x < 1920; ++x) {
        const bool court = x >= 120 && x < 1800 && y >= 120 && y < 960;
        const bool ball = x >= 200u + 180u * k && x < 240u + 180u * k && y >= 400 && y < 440;
        std::uint8_t* px = &rgb[(y * 1920 + x) * 3];
        px[0] = ball ? 0xcc : court ? 0x2e : 0x1c;
        px[1] = ball ? 0xff : court ? 0x3a : 0x24;
        px[2] = ball ? 0x33 : court ? 0x48 : 0x30;
      }
    }
    const FramePixels frame{rgb, 1920, 1080, 0, 0, 1920, 1080};
    auto views = build_view_tensors(plan_views(frame_letterbox(1920, 1080), std::nullopt, false), frame);
    out.push_back(std::move(views[0]));
  }
  return out;
}

void print_run(const char* what, const RunFigures& f) {
  fmt::print("  {:<44} {:7.1f} frames/s  ({} frames in {:.2f} s, {})\n", what, f.fps(), f.frames,
             f.seconds, f.ending);
}

}  // namespace

int main() {
  std::optional<Paths> paths = bench::run_paths("run_bench");
  if (!paths) return 1;
  const Paths& p = *paths;
  const fs::path ball_clip = p.work / "ball.mp4";
  const fs::path idle_clip = p.work / "idle-middle.mp4";
  if (!make_clip(p, ball_clip, false) || !make_clip(p, idle_clip, true)) return 1;

  const RunServices real = default_run_services();
  RunServices instant = real;
  instant.runners = [] { return std::make_shared<InstantRunner>(); };
  const std::vector<ViewTensor> views = clip_like_views();
  const unsigned cores = std::thread::hardware_concurrency();

  fmt::print("clip 1920x1080 H.264, {} fps, {} s; {} cores; previews on, no area polygon\n", kClipFps,
             kClipSeconds, cores);
  // Fills the provider cache (the first run on a device benchmarks).
  set_sessions(1);
  (void)run_once(p, make_request(ball_clip, 5, false), real);

  for (std::uint64_t n : {1u, 2u, 3u}) {
    set_sessions(n);
    fmt::print("{} inference session(s):\n", n);
    (void)run_once(p, make_request(ball_clip, 5, false), real);  // loads and pools the engine
    const double inference = inference_alone(p, n, views, 400);
    fmt::print("  {:<44} {:7.1f} frames/s\n", "I  inference alone", inference);
    for (double fps : {5.0, static_cast<double>(kClipFps)}) {
      const RunFigures d = run_once(p, make_request(ball_clip, fps, false), instant);
      const RunFigures full = run_once(p, make_request(ball_clip, fps, false), real);
      const std::string label = fps == kClipFps ? "every frame" : fmt::format("targetFps {}", fps);
      print_run(fmt::format("D  decoder side, instant inference, {}", label).c_str(), d);
      print_run(fmt::format("   full run, {}", label).c_str(), full);
      const double bound = std::min(d.fps(), inference);
      const double ratio = full.fps() / bound;
      fmt::print("  {:<44} {:7.2f}  (goal >= 0.95)\n", "full / min(D, I)", ratio);
    }
  }

  fmt::print("idle sampling, clip without the ball in its middle half (window 2 s, stride 4), 1 session:\n");
  set_sessions(1);
  for (double fps : {10.0, static_cast<double>(kClipFps)}) {
    const RunFigures off = run_once(p, make_request(idle_clip, fps, false), real);
    const RunFigures on = run_once(p, make_request(idle_clip, fps, true), real);
    const std::string label = fps == kClipFps ? "every frame" : fmt::format("targetFps {}", fps);
    print_run(fmt::format("without idle sampling, {}", label).c_str(), off);
    print_run(fmt::format("with idle sampling, {}", label).c_str(), on);
    fmt::print("  {:<44} {:7.2f}  (goal >= 1.8)\n", "gain", on.fps() / off.fps());
  }

  std::error_code ec;
  fs::remove_all(p.work, ec);
  return 0;
}
