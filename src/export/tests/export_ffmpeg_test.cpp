// Whole exports with the real ffmpeg on a generated clip whose frames show
// their own index, and with wrapper scripts where a failure is needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "export/encoder_choice.h"
#include "export/export_project.h"
#include "export/output_claims.h"
#include "export/segments.h"
#include "media/probe.h"
#include "export/tests/export_fixture.h"

namespace velmora::video_export {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingApp;
using testing::TempDir;

// Length of one frame at the clip's rate; with the 25 fps clip that is 0.04 s, used below both as
// the expected spacing of presentation times and as the tolerance on the joined duration.
constexpr double kFrame = 1.0 / testing::kClipFps;

// Consecutive frame indices first, first+1, …, first+count-1, empty when count is 0; for example
// frames(30, 30) is 30 through 59, the frames of 1.2 s to 2.4 s at 25 fps.
std::vector<int> frames(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// Cases share one generated clip made once per suite, while each case gets its own temporary
// folder and recording app, so outputs, caches and progress records never carry over between
// cases.
class ExportRun : public ::testing::Test {
 protected:
  // The clip folder lives on the heap so that it outlasts every single case and is removed only in
  // TearDownTestSuite; clip_ is a path inside it, so it is valid only between these two calls.
  static void SetUpTestSuite() {
    clips_ = new TempDir();
    clip_ = testing::index_clip(clips_->path(), 8);
  }
  // Resetting the pointer after delete leaves no dangling folder pointer if the suite is set up
  // again in the same process.
  static void TearDownTestSuite() {
    delete clips_;
    clips_ = nullptr;
  }
  // The probe caches stay filled between cases (the real ffmpeg and the
  // stand-ins that pass their probes through give the same answers); only the
  // case whose stand-in claims hardware clears them around itself.
  fs::path out_dir() const { return dir_.path() / "out"; }
  // The export's working folder under the app's cache; several cases require it to be empty or
  // never created once a run ends.
  fs::path export_cache() { return app_.cache_dir() / "export"; }

  // The locator answers the ffmpeg path for the name "ffmpeg" and the ffprobe path for any other
  // name, so a case can swap a wrapper script in for one tool while the other stays real.
  ToolLocator tools(const std::string& ffmpeg, const std::string& ffprobe = testing::real_ffprobe()) {
    return [ffmpeg, ffprobe](std::string_view name) -> Result<fs::path> {
      return fs::path(name == "ffmpeg" ? ffmpeg : ffprobe);
    };
  }
  ToolLocator real_tools() { return tools(testing::real_ffmpeg()); }

  // Every export here works on project "p1" of the fixture's app; a null selection takes every
  // stored interval, as the case that cuts intervals to the video shows with its two intervals.
  Result<ExportResult> run(const std::string& output,
                           std::optional<std::vector<std::uint64_t>> selected,
                           const ToolLocator& locator) {
    return export_project(app_.app(), "p1", output, selected, locator);
  }

  // A finished or failed export must leave neither a sibling "<output>.part" file
  // (rallies.mp4.part for rallies.mp4) nor any entry in the export cache.
  void expect_no_leftovers(const fs::path& output) {
    fs::path part = output;
    part += ".part";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(testing::folder_entries(export_cache()).empty());
  }

  // Static, so one clip serves the whole suite; defined below at namespace scope.
  static TempDir* clips_;
  static fs::path clip_;
  // dir_ is declared before app_ so it is constructed first and its path exists when app_ is built
  // from it; reordering these members would hand app_ an unset path.
  TempDir dir_;
  RecordingApp app_{dir_.path()};
};

TempDir* ExportRun::clips_ = nullptr;
fs::path ExportRun::clip_;

// Intervals on frame boundaries of the 25 fps clip; index 3 is empty and
// index 4 starts past the end of the 8 s clip.
const char* kIntervals = "[[1.2,2.4],[4.0,5.0],[0.4,1.0],[3.0,3.0],[20.0,22.0]]";

// Selection {0, 3, 1, 4, 2}: 3 is empty and 4 lies past the end, so only 0, 1 and 2 reach the
// output, in that order: 1.2 s + 1.0 s + 0.6 s = 2.8 s.
TEST_F(ExportRun, OutputHoldsExactlyTheChosenFramesInOrder) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  fs::create_directories(out_dir());
  // The output already exists with unrelated text; the export must replace it, and afterwards the
  // folder holds only this one file.
  fs::path output = out_dir() / "rallies.mp4";
  { std::ofstream(output) << "an older export"; }

  // The selection order, not the stored order, decides the order of the pieces in the output.
  auto result = run(output.string(), std::vector<std::uint64_t>{0, 3, 1, 4, 2}, real_tools());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output_path, output.string());
  EXPECT_NEAR(result->total_seconds, 2.8, 1e-9);  // the empty and past-the-end ones count 0 s

  // Interval 0 [1.2, 2.4] is frames 30 to 59, interval 1 [4.0, 5.0] is frames 100 to 124, and
  // interval 2 [0.4, 1.0] is frames 10 to 24; each frame of the clip shows its own index, so
  // reading them back checks the cut exactly.
  std::vector<int> expected = frames(30, 30);
  for (int f : frames(100, 25)) expected.push_back(f);
  for (int f : frames(10, 15)) expected.push_back(f);
  EXPECT_EQ(testing::read_frame_indices(output), expected);

  // Each segment is freshly encoded, so its first frame must be a keyframe for the stream-copy
  // join to start cleanly there.
  auto keys = testing::read_key_flags(output);
  ASSERT_EQ(keys.size(), expected.size());
  // Offsets of the segment starts in the output: 0, then 30 (after 30 frames of interval 0), then
  // 30 + 25 = 55.
  for (std::size_t start : {0u, 30u, 55u}) EXPECT_TRUE(keys[start]) << "frame " << start;

  // Frames follow each other at the clip's rate across every junction: no
  // gap where segments meet.
  auto pts = testing::read_video_pts(output);
  ASSERT_EQ(pts.size(), expected.size());
  // Adjacent presentation times must differ by one frame, 0.04 s, within 1 ms; a jump here would
  // show a gap or overlap at a junction.
  for (std::size_t i = 1; i < pts.size(); ++i) {
    EXPECT_NEAR(pts[i] - pts[i - 1], kFrame, 1e-3) << "between frames " << i - 1 << " and " << i;
  }

  // The output keeps both an audio and a video stream from the source.
  auto types = testing::stream_types(output);
  EXPECT_NE(std::find(types.begin(), types.end(), "audio"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "video"), types.end());
  // Three joined segments: two junctions.
  EXPECT_NEAR(testing::format_duration(output), 2.8, 2 * kFrame);

  // The join also leaves nothing in the export cache and no .part file beside the output.
  expect_no_leftovers(output);
  EXPECT_EQ(testing::folder_entries(out_dir()), std::vector<std::string>{"rallies.mp4"});

  // One probe event, one extract event per selected interval (five, the empty and past-the-end
  // ones included), then concat and done; total is 6, the five intervals plus the join.
  auto progress = app_.progress();
  ASSERT_EQ(progress.size(), 1u + 5u + 2u);
  // The probe stage reports no percent yet, which the JSON shows as null.
  EXPECT_EQ(progress.front().dump(), R"({"stage":"probe","current":0,"total":6,"percent":null})");
  std::vector<int> counts;
  // Extract percent is current / 6 × 0.9; for current = 3 that is 0.45, so extraction fills the
  // first 90 % and the join starts at 0.95.
  for (std::size_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(progress[i]["stage"], "extract");
    int c = progress[i]["current"].get<int>();
    counts.push_back(c);
    EXPECT_DOUBLE_EQ(progress[i]["percent"].get<double>(), c / 6.0 * 0.9);
  }
  // The test sorts the counts, so it only requires that each of 1 to 5 appears once and does not
  // fix the order in which segments report.
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(progress[6].dump(), R"({"stage":"concat","current":6,"total":6,"percent":0.95})");
  EXPECT_EQ(progress[7].dump(), R"({"stage":"done","current":6,"total":6,"percent":1.0})");
}

// Properties of the generated clip as the media probe reads them, then the keyframe probe and its
// failure and fallback paths.
TEST_F(ExportRun, ProbesReadTheClipAndReportFailures) {
  auto probe = media::probe_source(testing::real_ffprobe(), clip_.string());
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->video_codec, "h264");
  EXPECT_EQ(probe->audio_codec, "aac");
  EXPECT_EQ(probe->fps, 25.0);
  EXPECT_EQ(probe->width, 256u);
  EXPECT_EQ(probe->height, 32u);
  EXPECT_EQ(probe->pix_fmt, "yuv420p");
  EXPECT_NEAR(probe->duration.value_or(0), 8.0, 0.05);
  EXPECT_TRUE(probe->video_bit_rate);

  // The clip has a keyframe at every whole second, 0 through 7 s.
  auto keyframes = probe_keyframes(testing::real_ffprobe(), clip_.string());
  ASSERT_TRUE(keyframes) << keyframes.error();
  EXPECT_EQ(*keyframes, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));

  // A probe that exits with status 1 after writing to stderr fails with the exit status and the
  // stderr text as written, newline included.
  auto failing = testing::write_script(dir_.path() / "ffprobe", "printf 'no such thing\\n' >&2; exit 1");
  EXPECT_EQ(media::probe_source(failing.string(), clip_.string()).error(),
            "ffprobe failed (exit Some(1)): no such thing\n");
  // A path with no program behind it fails at spawn time; only the message prefix is fixed, since
  // the rest comes from the operating system.
  auto missing = media::probe_source((dir_.path() / "absent").string(), clip_.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to spawn ffprobe: ", 0), 0u) << missing.error();

  // No keyframe packets: the frame fallback answers, in its own order.
  auto fallback = testing::write_script(dir_.path() / "ffprobe2", R"(case "$*" in
  *packet=*) echo "packet probe unhappy" >&2; exit 1;;
  *frame=pts_time*) printf '4.0\n2.0\n\n2.0\n'; exit 0;;
esac
exit 2)");
  ::testing::internal::CaptureStderr();
  // The script fails the packet probe and answers the frame probe with 4.0, 2.0, a blank line and
  // 2.0; the result keeps the given order and the repeat but drops the blank line, unlike the
  // packet path, which sorts and removes repeats.
  auto from_frames = probe_keyframes(fallback.string(), clip_.string());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(from_frames);
  EXPECT_EQ(*from_frames, (std::vector<double>{4.0, 2.0, 2.0}));
  // Both probe paths log to stderr: the empty packet answer with its exit status and stderr, then
  // the count the frame probe found.
  EXPECT_NE(err.find("[velmora-export] Packet keyframe probe returned 0 entries (exit Some(1)); "
                     "stderr: packet probe unhappy\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[velmora-export] Frame-based keyframe probe found 3 entries (exit Some(0))\n"),
            std::string::npos)
      << err;
}

// [-3, 2] once exported 0 to 5 s, and an interval running past the end of
// the video counted its whole length in totalSeconds.
TEST_F(ExportRun, NewOutputFolderIsCreatedAndIntervalsAreCutToTheVideo) {
  // An interval given as an object with a negative start, and one running from 6 s to 50 s on the
  // 8 s clip; with no selection both are exported.
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), "[{\"start\":-3,\"end\":2},[6,50]]");
  fs::path output = out_dir() / "new" / "deeper" / "clip.mp4";
  auto result = run(output.string(), std::nullopt, real_tools());
  ASSERT_TRUE(result) << result.error();
  // 2 s from the beginning, then the last 2 s of the 8 s clip (its container
  // may run a few milliseconds longer for the audio).
  EXPECT_NEAR(result->total_seconds, 4.0, 0.05);
  // The first interval is cut to 0 to 2 s, frames 0 to 49, and the second to 6 to 8 s, frames 150
  // to 199.
  std::vector<int> expected = frames(0, 50);
  for (int f : frames(150, 50)) expected.push_back(f);
  EXPECT_EQ(testing::read_frame_indices(output), expected);
}

// A mistaken output path is refused before any tool runs: an empty one once
// ended the task with "cannot make absolute path", a relative one was
// written into the process's working folder, and a folder was refused only
// after the whole encode.
TEST_F(ExportRun, OutputPathIsCheckedBeforeAnyToolRuns) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  fs::path log = dir_.path() / "calls.log";
  auto logger = testing::write_script(dir_.path() / "tool", "echo \"$*\" >> '" + log.string() + "'; exit 1");
  fs::create_directories(out_dir() / "folder");
  const std::string folder = (out_dir() / "folder").string();
  // A path ending in a slash names a folder even though nothing exists there yet.
  const std::string unmade = (out_dir() / "unmade").string() + "/";
  const std::pair<std::string, std::string> cases[] = {
      {"", "The output path is empty; choose a file for the export."},
      {"velmora-rallies.mp4", "The output path must be an absolute path: velmora-rallies.mp4"},
      {"out/rallies.mp4", "The output path must be an absolute path: out/rallies.mp4"},
      {folder, "The output path is a folder; choose a file for the export: " + folder},
      {unmade, "The output path is a folder; choose a file for the export: " + unmade},
  };
  // Each bad output path gets its own fixed message; none of them reaches a tool.
  for (const auto& [output, error] : cases) {
    auto result = run(output, std::nullopt, tools(logger.string(), logger.string()));
    ASSERT_FALSE(result) << output;
    EXPECT_EQ(result.error(), error);
  }
  // Besides no tool call, no progress was reported, no relative output appeared in the working
  // folder, and no export cache entry was made.
  EXPECT_FALSE(fs::exists(log));  // neither tool ever ran
  EXPECT_TRUE(app_.progress().empty());
  EXPECT_FALSE(fs::exists(fs::current_path() / "velmora-rallies.mp4"));
  EXPECT_TRUE(testing::folder_entries(export_cache()).empty());
}

// A folder the export cannot write into once failed only at the join, after
// every segment was encoded. /proc takes no new entry even from root, and a
// regular file cannot hold one; a folder without write permission stops only
// other users, so it is tried when the test does not run as root.
TEST_F(ExportRun, OutputFolderThatCannotBeWrittenIsRefusedBeforeAnyToolRuns) {
  // Each output's parent folder cannot take a new file: it is missing under /proc, is /proc
  // itself, or is a regular file.
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  fs::path log = dir_.path() / "calls.log";
  auto logger = testing::write_script(dir_.path() / "tool", "echo \"$*\" >> '" + log.string() + "'; exit 1");
  fs::create_directories(out_dir());
  const fs::path file = out_dir() / "notes.txt";
  std::ofstream(file) << "a file, not a folder";
  struct Case {
    fs::path output;
    std::string error;
  };
  // The messages carry the operating system's error text and number for each parent folder.
  std::vector<Case> cases{
      {"/proc/velmora-export-test/rallies.mp4",
       "Cannot write into the output folder `/proc/velmora-export-test`: No such file or directory (os error 2)"},
      {"/proc/velmora-rallies.mp4", "Cannot write into the output folder `/proc`: No such file or directory (os error 2)"},
      {file / "rallies.mp4",
       "Cannot write into the output folder `" + file.string() + "`: Not a directory (os error 20)"},
  };
  const fs::path locked = out_dir() / "locked";
  fs::create_directories(locked);
  // Read and execute only, for everyone: listing works but creating a file does not.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root ignores permission bits, so the locked folder is expected to fail only for another user.
  if (::geteuid() != 0) {
    cases.push_back({locked / "rallies.mp4",
                     "Cannot write into the output folder `" + locked.string() + "`: Permission denied (os error 13)"});
  }
  for (const Case& c : cases) {
    auto result = run(c.output.string(), std::nullopt, tools(logger.string(), logger.string()));
    ASSERT_FALSE(result) << c.output;
    EXPECT_EQ(result.error(), c.error);
    // The refused output is never created, and neither a .part file nor a cache entry is left
    // behind.
    EXPECT_FALSE(fs::exists(c.output)) << c.output;
    expect_no_leftovers(c.output);
  }
  EXPECT_FALSE(fs::exists(log));  // neither tool ever ran
  EXPECT_TRUE(app_.progress().empty());
}

// Only the second segment file, seg_0001.mp4, fails; with selection {0, 1, 2} that is interval 1,
// which is why the error shows start 4.000 s and duration 1.000 s.
TEST_F(ExportRun, SegmentFailingEveryAttemptLeavesTheOutputUntouched) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  auto ffmpeg = testing::write_script(dir_.path() / "ffmpeg", R"(case "$*" in
  *seg_0001.mp4*) echo "first line" >&2; echo "   encoder exploded   " >&2; exit 1;;
esac
exec "$REAL_FFMPEG" "$@")");
  fs::create_directories(out_dir());
  fs::path output = out_dir() / "rallies.mp4";
  { std::ofstream(output, std::ios::binary) << "previous bytes\x01\x02"; }
  // The existing output's bytes, binary ones included, must be the same after the failed export.
  std::string before = testing::read_file(output);

  // The error quotes the last non-empty stderr line with its surrounding spaces trimmed, so "first
  // line" is dropped.
  auto result = run(output.string(), std::vector<std::uint64_t>{0, 1, 2}, tools(ffmpeg.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "ffmpeg segment extraction failed (exit Some(1)) for start=4.000s duration=1.000s: "
            "encoder exploded");
  EXPECT_EQ(testing::read_file(output), before);
  expect_no_leftovers(output);
  // After the failure no concat or done event may be reported.
  auto progress = app_.progress();
  int extract = 0;
  for (auto& p : progress) {
    EXPECT_NE(p["stage"], "concat");
    EXPECT_NE(p["stage"], "done");
    if (p["stage"] == "extract") ++extract;
  }
  EXPECT_EQ(extract, 3);  // the other two segments still ran to their end
}

TEST_F(ExportRun, FailedJoinRemovesPartialAndKeepsOutput) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  auto ffmpeg = testing::write_script(dir_.path() / "ffmpeg", R"(case "$*" in
  *"-f concat"*) for last; do :; done; echo partial > "$last"; exit 3;;
esac
exec "$REAL_FFMPEG" "$@")");
  fs::create_directories(out_dir());
  fs::path output = out_dir() / "rallies.mp4";
  { std::ofstream(output) << "keep me"; }
  auto result = run(output.string(), std::vector<std::uint64_t>{0, 1}, tools(ffmpeg.string()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ffmpeg concat failed (exit Some(3))");
  EXPECT_EQ(testing::read_file(output), "keep me");
  expect_no_leftovers(output);
  // Nothing but the original output remains in the folder: the partial file is gone.
  EXPECT_EQ(testing::folder_entries(out_dir()), std::vector<std::string>{"rallies.mp4"});
}

TEST_F(ExportRun, HardwareAttemptsFailAndTheSoftwareRetrySucceeds) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  fs::path log = dir_.path() / "segments.log";
  // The probes find NVENC and CUDA "working"; real segments on them fail.
  auto ffmpeg = testing::write_script(dir_.path() / "ffmpeg", R"(case "$*" in
  *"-f null -"*) case "$*" in *h264_nvenc*|*"-hwaccel cuda"*) exit 0;; *) exit 1;; esac;;
  *seg_*) echo "$*" >> ')" + log.string() + R"(';;
esac
case "$*" in
  *h264_nvenc*|*"-hwaccel"*) echo "Cannot load libcuda.so.1" >&2; exit 1;;
esac
exec "$REAL_FFMPEG" "$@")");
  fs::path output = out_dir() / "rallies.mp4";
  // Cached probe answers would let earlier cases decide the encoder here, and this case's hardware
  // answers must not reach later cases, so the caches are cleared on both sides of the run.
  clear_probe_caches();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto result = run(output.string(), std::vector<std::uint64_t>{1}, tools(ffmpeg.string()));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  clear_probe_caches();
  ASSERT_TRUE(result) << result.error() << "\n" << err;
  // Interval 1 is still exported in full, frames 100 to 124, by the last attempt.
  EXPECT_EQ(testing::read_frame_indices(output), frames(100, 25));
  // Stdout names the chosen encoder and decoder; stderr gives each failed attempt and the next one
  // tried.
  EXPECT_NE(out.find("[velmora-export] Using encoder: NVIDIA NVENC (h264_nvenc)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[velmora-export] Using decoder: hardware (cuda)\n"), std::string::npos) << out;
  EXPECT_NE(err.find("[velmora-export] Segment 0 failed (ffmpeg segment extraction failed (exit "
                     "Some(1)) for start=4.000s duration=1.000s: Cannot load libcuda.so.1); "
                     "retrying with software decode and NVIDIA NVENC (h264_nvenc)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("retrying with software decode and software, fallback (libx264)\n"),
            std::string::npos)
      << err;
  // Three logged attempts in order: CUDA decode with NVENC, software decode with NVENC, then
  // libx264.
  std::istringstream attempts(testing::read_file(log));
  std::vector<std::string> lines;
  for (std::string line; std::getline(attempts, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("-hwaccel cuda"), std::string::npos);
  EXPECT_NE(lines[0].find("h264_nvenc"), std::string::npos);
  EXPECT_EQ(lines[1].find("-hwaccel"), std::string::npos);
  EXPECT_NE(lines[1].find("h264_nvenc"), std::string::npos);
  EXPECT_NE(lines[2].find("libx264"), std::string::npos);
}

// Segment 1 either exits 0 without writing its file or writes a file that is not a video; both
// must stop the export before the join, with only the message start fixed.
TEST_F(ExportRun, SegmentsWithoutAStreamAreNeverJoined) {
  struct Case {
    const char* action;  // what the stand-in does for segment 1
    const char* text;
  };
  for (auto c : std::vector<Case>{
           {"exit 0", "Segment 1 was not written"},
           {"for last; do :; done; echo 'not a video' > \"$last\"; exit 0",
            "Segment 1 holds no video or audio stream"},
       }) {
    // A fresh folder and app for each case, so one case's outputs or caches cannot affect the
    // next.
    TempDir dir;
    RecordingApp app(dir.path());
    testing::seed_project(app.data_dir(), "p1", clip_.string(), kIntervals);
    auto ffmpeg = testing::write_script(
        dir.path() / "ffmpeg",
        std::string("case \"$*\" in *seg_0001.mp4*) ") + c.action + ";; esac\nexec \"$REAL_FFMPEG\" \"$@\"");
    fs::path output = dir.path() / "out.mp4";
    auto result = export_project(app.app(), "p1", output.string(), std::vector<std::uint64_t>{0, 1, 2},
                                 tools(ffmpeg.string()));
    ASSERT_FALSE(result) << c.action;
    EXPECT_EQ(result.error().rfind(c.text, 0), 0u) << result.error();
    // The output is never created when a segment fails its check.
    EXPECT_FALSE(fs::exists(output));
  }
}

// The check reads the probe's whole answer, however long, after the child is gone.
TEST(SegmentCheck, ReadsTheWholeProbeAnswer) {
  // A probe answer of 4000 blank lines and then "video" counts as a stream; 4000 lines of spaces
  // count as none, so lines holding only whitespace are ignored.
  struct Case {
    const char* body;
    bool has_stream;
  };
  for (auto c : std::vector<Case>{
           {"for i in $(seq 4000); do echo; done; echo video", true},
           {"for i in $(seq 4000); do echo '  '; done", false},
       }) {
    TempDir dir;
    fs::path segment = dir.path() / "seg_0000.mp4";
    // The segment only has to exist for the check to run the probe; its content is never read
    // here.
    std::ofstream(segment) << "x";
    auto ffprobe = testing::write_script(dir.path() / "ffprobe", c.body);
    auto result = check_segment(ffprobe.string(), 0, segment);
    EXPECT_EQ(result.has_value(), c.has_stream) << c.body;
  }
}

// Selecting only the empty interval 3 and the past-the-end interval 4 leaves nothing to encode and
// fails without creating the output.
TEST_F(ExportRun, OnlyEmptyIntervalsExportNothing) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  auto result = run((out_dir() / "x.mp4").string(), std::vector<std::uint64_t>{3, 4}, real_tools());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Every selected interval is empty or past the end of the video; nothing to export.");
  EXPECT_FALSE(fs::exists(out_dir() / "x.mp4"));
}

// The source video given directly, through a "videos/../videos" detour and through a symlink is
// refused each time, so paths are compared after resolving; the source bytes stay unchanged and no
// progress is reported.
TEST_F(ExportRun, ExportOntoTheSourceVideoIsRefused) {
  fs::path copy = dir_.path() / "videos" / "source.mp4";
  fs::create_directories(copy.parent_path());
  fs::copy_file(clip_, copy);
  fs::create_symlink(copy, dir_.path() / "link.mp4");
  std::string before = testing::read_file(copy);
  testing::seed_project(app_.data_dir(), "p1", copy.string(), kIntervals);
  for (fs::path target : {copy, dir_.path() / "videos" / ".." / "videos" / "source.mp4",
                          dir_.path() / "link.mp4"}) {
    auto result = run(target.string(), std::nullopt, real_tools());
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error(),
              "The output path is the project's source video; choose another file for the export.");
  }
  EXPECT_EQ(testing::read_file(copy), before);
  EXPECT_TRUE(app_.progress().empty());
}

// Relative paths, an option-like string, a protocol-style name, a URL, a missing file, a folder
// and an empty string are all refused as video paths before either tool runs.
TEST_F(ExportRun, VideoPathMustBeAnAbsoluteExistingFile) {
  fs::path log = dir_.path() / "calls.log";
  auto logger = testing::write_script(dir_.path() / "tool", "echo \"$*\" >> '" + log.string() + "'; exit 1");
  fs::create_directories(dir_.path() / "folder");
  for (std::string video : {std::string("relative/clip.mp4"), std::string("-i"),
                            std::string("concat:/etc/passwd"), std::string("http://127.0.0.1/x.mp4"),
                            (dir_.path() / "missing.mp4").string(), (dir_.path() / "folder").string(),
                            std::string("")}) {
    TempDir dir;
    RecordingApp app(dir.path());
    testing::seed_project(app.data_dir(), "p1", video, kIntervals);
    auto result = export_project(app.app(), "p1", (dir.path() / "o.mp4").string(), std::nullopt,
                                 tools(logger.string(), logger.string()));
    ASSERT_FALSE(result) << video;
    EXPECT_EQ(result.error(),
              "The project's video must be an absolute path to an existing file: " + video);
    EXPECT_TRUE(app.progress().empty());
  }
  EXPECT_FALSE(fs::exists(log));  // neither tool ever ran
}

// The first export blocks in its segment until a release file appears; meanwhile a second export
// to the same file under another spelling must be refused.
TEST_F(ExportRun, SecondExportToAnOutputInFlightIsRefused) {
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  fs::path started = dir_.path() / "started";
  fs::path release = dir_.path() / "release";
  // Segment encodes wait (at most 30 s) until the test releases them.
  auto ffmpeg = testing::write_script(dir_.path() / "ffmpeg", "case \"$*\" in *seg_*) touch '" +
                                                                  started.string() +
                                                                  "'; for i in $(seq 300); do [ -e '" +
                                                                  release.string() +
                                                                  "' ] && break; sleep 0.1; done;; esac\n"
                                                                  "exec \"$REAL_FFMPEG\" \"$@\"");
  fs::path output = out_dir() / "rallies.mp4";
  // The first export runs on its own thread so the test can start the second while the first is in
  // flight.
  auto first = std::async(std::launch::async, [&] {
    return run(output.string(), std::vector<std::uint64_t>{1}, tools(ffmpeg.string()));
  });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits, polling every 20 ms for at most 30 s, for the sign that the first export has reached
  // its segment encode.
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(started));

  // Another spelling of the same file.
  fs::path other_spelling = out_dir() / "." / "rallies.mp4";
  // The second export uses the real tools; it must fail on the claim on its output, not on any
  // tool.
  auto second = run(other_spelling.string(), std::vector<std::uint64_t>{0}, real_tools());
  // Releasing the first export only after the second returned keeps the claim held throughout the
  // second attempt.
  std::ofstream(release) << "go";
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Another export is already writing " + other_spelling.string());
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(testing::read_frame_indices(output), frames(100, 25));
  // The claim ends with the export: the same output can be written again.
  auto again = run(output.string(), std::vector<std::uint64_t>{2}, real_tools());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_frame_indices(output), frames(10, 15));
}

// Each case fails at a different store check; the order is fixed by these expectations, for
// instance empty intervals are reported before a missing video path.
TEST_F(ExportRun, StoreRowsAndToolsAreCheckedInOrder) {
  struct Case {
    std::optional<std::string> video;
    std::optional<std::string> intervals;
    bool edit_row;
    const char* project;
    std::string error;
  };
  std::string missing_probe = "FFmpeg is missing: ffprobe not found";
  for (const auto& c : std::vector<Case>{
           {"/v.mp4", "[[0,1]]", true, "nobody", "No project_edits row for this project; nothing to export."},
           {"/v.mp4", std::nullopt, true, "p1", "project_edits row has no intervals_json"},
           {"/v.mp4", "null", true, "p1", "Invalid intervals JSON: invalid type: null, expected a sequence"},
           {std::nullopt, "[]", true, "p1", "No saved intervals for this project; nothing to export."},
           {std::nullopt, "[[0,1]]", true, "p1", "Project has no video_path; run the analysis first."},
           {"/v.mp4", "[[0,1]]", false, "p1", "No project_edits row for this project; nothing to export."},
       }) {
    // Each case uses its own folder and app; none may create the export cache folder.
    TempDir dir;
    RecordingApp app(dir.path());
    testing::seed_project(app.data_dir(), "p1", c.video, c.intervals, c.edit_row);
    auto result = export_project(app.app(), c.project, "/tmp/never.mp4", std::nullopt, real_tools());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
    EXPECT_FALSE(fs::exists(dir.path() / "cache" / "export"));
  }

  // A missing ffprobe: the locator's text, after ffmpeg was found; no working folder.
  testing::seed_project(app_.data_dir(), "p1", clip_.string(), kIntervals);
  std::vector<std::string> asked;
  // The locator records each name asked for and fails for ffprobe; its text must come back
  // unchanged, ffmpeg must be asked first, and no cache folder is made.
  auto result = run("/tmp/never.mp4", std::nullopt, [&](std::string_view name) -> Result<fs::path> {
    asked.emplace_back(name);
    if (name == "ffprobe") return std::unexpected(missing_probe + " at /x/ffprobe.");
    return fs::path(testing::real_ffmpeg());
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), missing_probe + " at /x/ffprobe.");
  EXPECT_EQ(asked, (std::vector<std::string>{"ffmpeg", "ffprobe"}));
  EXPECT_FALSE(fs::exists(export_cache()));
}

}  // namespace
}  // namespace velmora::video_export
