// Export of 10 intervals of 5 s from a generated 1080p clip through the
// export pipeline, against one plain ffmpeg process per interval run one
// after another with the same encoder settings, in the same run.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "media/tools.h"
#include "common/numbers.h"
#include "common/process.h"
#include "export/color_plan.h"
#include "export/encoder_choice.h"
#include "export/pipeline.h"
#include "media/probe.h"
#include "shell/app.h"

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::video_export;

namespace {

// With a 6 s spacing and a 5 s length the intervals never overlap. Interval i runs from 6i+0.5 to
// 6i+5.5 s, so the last one (i=9) ends at 59.5 s, inside the 60 s clip.
constexpr int kIntervals = 10;
constexpr double kLength = 5.0;
constexpr double kSpacing = 6.0;  // intervals start every 6 s

// Reports both ways a run can fail: the process could not be run at all, or it exited
// unsuccessfully, in which case its stderr is printed.
bool run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto out = run_process(ProcessSpec{.program = program, .args = args});
  if (!out) {
    fmt::print(stderr, "{}: {}\n", program, out.error());
    return false;
  }
  if (!out->status.success()) {
    fmt::print(stderr, "{} failed: {}\n", program, lossy_utf8(out->stderr_bytes));
    return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  auto ffmpeg_path = media::resolve_tool_exe("ffmpeg");
  auto ffprobe_path = media::resolve_tool_exe("ffprobe");
  if (!ffmpeg_path || !ffprobe_path) {
    // When ffmpeg resolved, the failure must be ffprobe's, so ffprobe's error is printed.
    fmt::print(stderr, "{}\n", ffmpeg_path ? ffprobe_path.error() : ffmpeg_path.error());
    return 1;
  }
  const std::string ffmpeg = ffmpeg_path->string();
  const std::string ffprobe = ffprobe_path->string();

  std::string pattern = (fs::temp_directory_path() / "velmora-export-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the string must be writable; afterwards it
  // holds the created directory's name.
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  const fs::path clip = root / "clip-1080p.mp4";
  const double clip_seconds = kSpacing * kIntervals;

  fmt::print("Generating a {:.0f} s 1920x1080 clip at 30 fps...\n", clip_seconds);
  auto t_gen = std::chrono::steady_clock::now();
  // A keyframe every 60 frames (2 s at 30 fps) bounds how far each seek to an interval start must
  // decode. -shortest stops at the shorter of the video and tone inputs.
  if (!run_ok(ffmpeg, {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       fmt::format("testsrc2=s=1920x1080:r=30:d={}", clip_seconds), "-f", "lavfi",
                       "-i", fmt::format("sine=f=440:d={}", clip_seconds), "-c:v", "libx264",
                       "-preset", "ultrafast", "-g", "60", "-b:v", "8M", "-c:a", "aac", "-shortest",
                       clip.string()})) {
    return 1;
  }
  fmt::print("  generated in {:.1f} s\n", seconds_since(t_gen));

  std::vector<Raw> intervals;
  for (int i = 0; i < kIntervals; ++i) intervals.push_back({i * kSpacing + 0.5, i * kSpacing + 0.5 + kLength});

  // The export, as the command runs it. The first run includes the encoder
  // and decoder probes; a later one finds their answers cached.
  shell::App app(shell::AppPaths{root / "data", root / "cache", root / "res"});
  // Each run gets its own work directory and output name, so the cold and warm runs share no
  // files. A failure returns -1, which main turns into exit status 1.
  auto export_once = [&](const std::string& name) -> double {
    fs::path work = root / ("work-" + name);
    fs::create_directories(work);
    auto t0 = std::chrono::steady_clock::now();
    auto result = run_export_pipeline(app, clip.string(), intervals, std::nullopt,
                                      (root / (name + ".mp4")).string(), ffmpeg, ffprobe, work);
    double s = seconds_since(t0);
    if (!result) {
      fmt::print(stderr, "export failed: {}\n", result.error());
      return -1.0;
    }
    return s;
  };
  double export_s = export_once("export-cold");
  if (export_s < 0) return 1;

  // The same encoder settings the export chose for this source.
  auto probe = media::probe_source(ffprobe, clip.string());
  if (!probe) return 1;
  auto colors = plan_output_colors(*probe);
  // The encoder probe depends on whether the colour plan is HDR, so the plan is made first.
  auto encoder = probe_encoders(ffmpeg, colors.hdr);
  auto target = target_bitrate(*probe, colors.hdr);
  // The probing above falls outside the timing, so the plain side pays only for its ffmpeg runs.
  auto t_plain = std::chrono::steady_clock::now();
  for (int i = 0; i < kIntervals; ++i) {
    // -ss before -i seeks in the input, and -t cuts each piece to the 5 s interval length.
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-ss",
                                  fmt::format("{:.6f}", intervals[i].start), "-i", clip.string(),
                                  "-t", fmt::format("{:.6f}", kLength)};
    for (auto& a : encoder_args(encoder.hevc, encoder.family, target)) args.push_back(a);
    for (std::string a : {"-c:a", "aac", "-b:a", "128k"}) args.push_back(a);
    args.push_back((root / fmt::format("plain_{}.mp4", i)).string());
    if (!run_ok(ffmpeg, args)) return 1;
  }
  double plain_s = seconds_since(t_plain);
  // Runs after the plain loop, by which time the cold export has filled the probe cache.
  double warm_s = export_once("export-warm");
  if (warm_s < 0) return 1;

  fmt::print("\nexport_bench: {} intervals of {:.0f} s from a 1920x1080 clip ({})\n", kIntervals,
             kLength, encoder_label(encoder.family, encoder.hevc));
  fmt::print("  export pipeline, first run (probes + parallel segments + join): {:.2f} s wall\n", export_s);
  fmt::print("  plain ffmpeg, one process per interval, one after another:   {:.2f} s wall\n", plain_s);
  fmt::print("  export pipeline, second run (probe answers cached):          {:.2f} s wall\n", warm_s);
  // A ratio above 1 means the pipeline is faster; for example, plain 20 s against export 8 s gives
  // 2.50x.
  fmt::print("  ratio plain / export: {:.2f}x (first run), {:.2f}x (second run)\n", plain_s / export_s,
             plain_s / warm_s);

  std::error_code ec;
  // Removal errors are swallowed through ec, so a leftover directory does not change the exit
  // status.
  fs::remove_all(root, ec);
  return 0;
}
