// The smallest ball the bundled detector finds. Generated H.264 clips (4 s,
// 25 fps, 4:2:0 like a broadcast) show a round ball of one diameter moving
// over a dark court; each goes through a whole analysis run with the real
// model at 10 samples per second, sampled between frames. A sample counts as
// found when a detection lies on the ball; "reliable" is at least 95% of the
// samples found with no detection elsewhere. Diameters are given in source
// pixels and in pixels of the 512x512 picture the model sees. Last, a large
// ball of other colours, to show what the colour test leaves out.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/preprocess.h"
#include "analysis/run/driver.h"
#include "common/numbers.h"
#include "common/platform.h"
#include "common/process.h"
#include "media/tools.h"
#include "run_paths.h"

namespace {

using namespace velmora;
using namespace velmora::analysis;
namespace fs = std::filesystem;

constexpr int kFps = 25;
constexpr double kSeconds = 4.0;
constexpr double kTargetFps = 10.0;
constexpr double kFirstSample = 0.01;  // a quarter frame: no sample falls on a frame's edge
constexpr double kReliable = 0.95;

using Paths = bench::RunPaths;

struct Clip {
  int width;
  int height;
  int diameter;  // source pixels
  std::string colour = "0xccff33";
};

// Top-left corner of the ball in frame n: integer positions, so the centre is
// known exactly. The path crosses the court and bends, so the ball meets the
// model's grid at every offset.
int ball_x(const Clip& c, int n) {
  return static_cast<int>(std::floor(0.1 * c.width + 0.7 * c.width * n / (kFps * kSeconds)));
}
int ball_y(const Clip& c, int n) {
  return static_cast<int>(std::floor(0.25 * c.height + 0.4 * c.height * std::fabs(std::sin(n / 20.0))));
}

bool make_clip(const Paths& p, const Clip& c, const fs::path& out) {
  const std::string d = fmt::format("{}", kSeconds);
  const std::string court = fmt::format(
      "color=c=0x1c2430:s={}x{}:r={}:d={},drawbox=x={}:y={}:w={}:h={}:color=0x2e3a48:t=fill", c.width,
      c.height, kFps, d, c.width / 16, c.height / 16, c.width * 7 / 8, c.height * 7 / 8);
  // A disc: opaque inside the circle through the square's edges.
  const std::string ball = fmt::format(
      "color=c={0}:s={1}x{1}:r={2}:d={3},format=rgba,"
      "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*lte(hypot(X+0.5-W/2,Y+0.5-H/2),W/2)'",
      c.colour, c.diameter, kFps, d);
  // The frame number from t: overlay's own n runs one ahead of the frames.
  const std::string n = fmt::format("floor(t*{}+0.5)", kFps);
  const std::string overlay = fmt::format(
      "overlay=x='floor(0.1*{0}+0.7*{0}*{2}/{3})':y='floor(0.25*{1}+0.4*{1}*abs(sin({2}/20)))'"
      ":eval=frame,format=yuv420p",
      c.width, c.height, n, kFps * kSeconds);
  auto run = run_process({.program = p.ffmpeg.string(),
                          .args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                   "-i", court, "-f", "lavfi", "-i", ball, "-filter_complex",
                                   "[0][1]" + overlay, "-c:v", "libx264", "-preset", "veryfast",
                                   "-crf", "20", out.string()},
                          .timeout = std::chrono::minutes(2)});
  if (!run || !run->status.success()) {
    fmt::print(stderr, "ball_size_bench: ffmpeg could not make {}: {}\n", out.string(),
               run ? lossy_utf8(run->stderr_bytes) : run.error());
    return false;
  }
  return true;
}

struct Found {
  int samples = 0;
  int found = 0;
  int elsewhere = 0;  // detections away from the ball
  std::string ending;
  double share() const { return samples ? static_cast<double>(found) / samples : 0; }
  bool reliable() const { return share() >= kReliable && elsewhere == 0; }
};

std::optional<Found> analyse(const Paths& p, const Clip& c) {
  const fs::path clip = p.work / fmt::format("ball-{}x{}-{}-{}.mp4", c.width, c.height, c.diameter,
                                             c.colour);
  if (!make_clip(p, c, clip)) return std::nullopt;
  const FrameLetterbox box = frame_letterbox(c.width, c.height);
  const double tolerance = std::max(3.0, 0.5 * c.diameter * box.scale) + 3.0;
  Found out;
  std::mutex mutex;
  EventSink sink([&](const Json& m) {
    std::lock_guard lock(mutex);
    const std::string type = m.value("type", "");
    if (type == "log") return true;
    if (type != "results") {
      out.ending = type == "startError" || type == "error" ? m.dump() : type;
      return true;
    }
    for (const Json& f : m["frames"]) {
      const int n = static_cast<int>(std::floor(f["timestamp"].get<double>() * kFps));
      const double cx = (ball_x(c, n) + c.diameter / 2.0) * box.scale + box.pad_x;
      const double cy = (ball_y(c, n) + c.diameter / 2.0) * box.scale + box.pad_y;
      bool on_ball = false;
      for (const Json& d : f["detections"]) {
        if (std::hypot(d["cx"].get<double>() - cx, d["cy"].get<double>() - cy) <= tolerance) {
          on_ball = true;
        } else {
          ++out.elsewhere;
        }
      }
      ++out.samples;
      if (on_ball) ++out.found;
    }
    return true;
  });
  RunRequest r;
  r.video_path = clip.string();
  r.start_time = kFirstSample;
  r.target_fps = kTargetFps;
  r.duration_sec = kSeconds;
  r.idle_window_sec = 2;
  r.idle_stride = 1;
  r.idle_keep_alive_sec = 2;
  r.idle_hit_min_conf = 0.5;
  RunContext ctx{std::move(r),
                 p.model,
                 p.work / "analysis",
                 p.ffmpeg,
                 std::make_shared<std::atomic<bool>>(false),
                 std::make_shared<PoisonMutex<std::optional<std::string>>>(),
                 std::make_shared<RunProgress>(),
                 sink,
                 1};
  run_analysis(std::move(ctx), default_run_services());
  std::error_code ec;
  fs::remove(clip, ec);
  return out;
}

// Model pixels across for `diameter` source pixels of a `width` x `height` frame.
double model_pixels(const Clip& c) {
  return c.diameter * frame_letterbox(c.width, c.height).scale * kModelSide / kReferenceSide;
}

void print_row(const Clip& c, const Found& f) {
  fmt::print("  {:>4}x{:<4} {:>9} {:>6} px  {:>5.1f} px  {:>3}/{:<3} {:>4.0f}%  {:>9}  {}\n", c.width,
             c.height, c.colour, c.diameter, model_pixels(c), f.found, f.samples, 100 * f.share(),
             f.elsewhere, f.ending == "ended" ? (f.reliable() ? "reliable" : "") : f.ending);
}

}  // namespace

int main() {
  std::optional<Paths> paths = bench::run_paths("ball_size_bench");
  if (!paths) return 1;
  const Paths& p = *paths;

  fmt::print("bundled detector, yellow-green ball on a dark court, H.264 4:2:0, {} samples per clip\n",
             static_cast<int>(kSeconds * kTargetFps));
  fmt::print("  {:<9} {:>9} {:>9}  {:>8}  {:>7} {:>5}  {:>9}\n", "video", "colour", "ball", "in 512",
             "found", "", "elsewhere");
  struct Size {
    int width, height, from, to;
  };
  int status = 0;
  for (const Size& s : {Size{1280, 720, 4, 20}, Size{640, 360, 2, 10}}) {
    std::optional<Clip> smallest;
    for (int d = s.from; d <= s.to; ++d) {
      const Clip c{s.width, s.height, d};
      std::optional<Found> f = analyse(p, c);
      if (!f) {
        status = 1;
        continue;
      }
      print_row(c, *f);
      if (f->reliable() && f->ending == "ended" && !smallest) smallest = c;
      if (!f->reliable()) smallest.reset();  // reliable means from here up
    }
    if (smallest) {
      fmt::print("  {}x{}: found reliably from {} source pixels across ({:.1f} in the 512 picture)\n",
                 s.width, s.height, smallest->diameter, model_pixels(*smallest));
    } else {
      fmt::print("  {}x{}: never found reliably in this range\n", s.width, s.height);
    }
  }
  fmt::print("other colours, 1280x720, 20 pixels across:\n");
  for (const char* colour : {"0xdfff4f", "0xffffff", "0xff8c00", "0xf0f0a0"}) {
    Clip c{1280, 720, 20, colour};
    if (std::optional<Found> f = analyse(p, c)) print_row(c, *f);
  }

  std::error_code ec;
  fs::remove_all(p.work, ec);
  return status;
}
