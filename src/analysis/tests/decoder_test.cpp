// The ffmpeg frame decoder: its readers of ffprobe's answer and ffmpeg's log,
// its command line, and whole decodes with the real ffmpeg on generated clips.
#include "analysis/run/decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bounded.h"
#include "clips.h"
#include "support/temp_dir.h"

namespace velmora::analysis {
namespace {

using namespace std::chrono_literals;
using testing::index_clip;
using testing::within;

// Each case is ffprobe's key=value text and the size or error expected. A leading "+", spaces
// around the value, CRLF line ends and either key order are accepted. A rotation of 90, -90, 270
// or -270 swaps the sides: 1920x1080 with rotation=270 gives 1080x1920, while 180 and 45 keep
// them. N/A, -1, 0, a non-ASCII byte and a 20-digit value above the 64-bit maximum all fail. Width
// is checked before height, so empty text reports "no width".
TEST(ProbeSize, ReadsWidthHeightAndTurnsQuarterRotations) {
  struct Case {
    std::string out;
    Result<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const std::vector<Case> cases = {
      {"width=1920\nheight=1080\n", std::pair{1920u, 1080u}},
      {"width=+640\r\nheight= 480 \r\n", std::pair{640u, 480u}},
      {"width=1920\nheight=1080\nrotation=90\n", std::pair{1080u, 1920u}},
      {"width=1920\nheight=1080\nrotation=-90\n", std::pair{1080u, 1920u}},
      {"width=1920\nheight=1080\nrotation=270\n", std::pair{1080u, 1920u}},
      {"width=1920\nheight=1080\nrotation=-270\n", std::pair{1080u, 1920u}},
      {"width=1920\nheight=1080\nrotation=180\n", std::pair{1920u, 1080u}},
      {"width=1920\nheight=1080\nrotation=45\n", std::pair{1920u, 1080u}},
      {"height=1080\nwidth=1920\n", std::pair{1920u, 1080u}},
      {"", fail("ffprobe: no width")},
      {"width=1920\n", fail("ffprobe: no height")},
      {"width=N/A\nheight=1080\n", fail("ffprobe: no width")},
      {"width=-1\nheight=1080\n", fail("ffprobe: no width")},
      {"width=0\nheight=1080\n", fail("ffprobe: no width")},
      {"width=1920\nheight=\xff\n", fail("ffprobe: no height")},
      {"width=99999999999999999999\nheight=1\n", fail("ffprobe: no width")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = parse_probe_size(c.out);
    // ASSERT rather than EXPECT, so a mismatch ends the test before got-> or error() is read on
    // the wrong kind of result.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.want->first);
      EXPECT_EQ(got->height, c.want->second);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

// The time is the token right after the first "pts_time:" up to any white space, Unicode spaces
// included. A space straight after the colon gives no value, and the exponent form 4e1 reads as
// 40.
TEST(ShowinfoLine, PtsTimeTokenUpToWhiteSpace) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"[Parsed_showinfo_0 @ 0x1] n:   2 pts:   1024 pts_time:0.08    pos: 9", 0.08},
      {"pts_time:1.5 ", 1.5},
      {"pts_time:1.5", 1.5},
      {"pts_time: 1.5", std::nullopt},
      {"pts_time:", std::nullopt},
      {"no time here", std::nullopt},
      {"pts_time:2\xc2\xa0x", 2.0},          // no-break space ends the token
      {"pts_time:3\u2003pos", 3.0},          // em space
      {"pts_time:4e1\tx", 40.0},
      {"pts_time:abc pts_time:5", std::nullopt},  // only the first occurrence counts
      {"pts_time:-0.5 x", -0.5},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse_showinfo_pts(line), want);
  }
}

// 0.04 s is 40000 us. 0.0000005 s is half a microsecond and rounds away from zero to 1 or -1. NaN
// gives 0, and values beyond the 64-bit range clamp to its ends instead of overflowing.
TEST(ShowinfoLine, SecondsToMicrosecondsRoundsAwayAndSaturates) {
  EXPECT_EQ(seconds_to_us(0.04), 40000);
  EXPECT_EQ(seconds_to_us(0.0000005), 1);
  EXPECT_EQ(seconds_to_us(-0.0000005), -1);
  EXPECT_EQ(seconds_to_us(std::nan("")), 0);
  EXPECT_EQ(seconds_to_us(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(seconds_to_us(-1e300), std::numeric_limits<std::int64_t>::min());
}

// The log reader keeps partial lines between feeds and treats a lone "\r" as a line end as well as
// "\n". Times come back in feed order, and error lines are kept only up to five.
TEST(FfmpegLogReader, PairsTimesAcrossPiecesAndKeepsFiveErrors) {
  FfmpegLog log;
  std::vector<double> times;
  // Collects the times each call returns, so the final comparison also checks their order across
  // calls.
  auto take = [&](std::vector<double> t) { times.insert(times.end(), t.begin(), t.end()); };
  // A title in Latin-1 (invalid UTF-8) comes before the frames' lines.
  take(log.feed("  title           : caf\xe9 \xff\xfe\n[Parsed_showinfo_0 @ 0x1] n:0 pts_ti"));
  // Completes "pts_ti" + "me:0" from the previous piece, giving time 0. The "\r" after ffmpeg's
  // progress text separates it from the next showinfo line.
  take(log.feed("me:0 pos:1\r\nframe=    1 fps=0.0\r[Parsed_showinfo_0 @ 0x1] n:1 pts_time:0.04 x\n"));
  // A showinfo line with no pts_time adds no time, and its "Error-free" text does not appear among
  // the error lines below.
  take(log.feed("[Parsed_showinfo_0 @ 0x1] config in time_base: 1/12800 Error-free\n"));
  // Seven error lines: only 1 to 5 survive, with their "\r\n" stripped.
  for (int i = 1; i <= 7; ++i) take(log.feed("[h264] decode ERROR " + std::to_string(i) + "\r\n"));
  // This line has no end yet, so its 0.08 comes only from finish().
  take(log.feed("[Parsed_showinfo_0 @ 0x1] n:2 pts_time:0.08"));  // no line end
  take(log.finish());
  EXPECT_EQ(times, (std::vector<double>{0.0, 0.04, 0.08}));
  EXPECT_EQ(log.error_lines(),
            (std::vector<std::string>{"[h264] decode ERROR 1", "[h264] decode ERROR 2",
                                      "[h264] decode ERROR 3", "[h264] decode ERROR 4",
                                      "[h264] decode ERROR 5"}));
}

TEST(FfmpegLogReader, ErrorLinesAreDecodedLossily) {
  FfmpegLog log;
  (void)log.feed("bad \xff error\n");
  // The invalid byte is replaced by the three-byte replacement sequence instead of failing or
  // being dropped.
  EXPECT_EQ(log.error_lines(), std::vector<std::string>{"bad \xef\xbf\xbd error"});
}

// With the receiver reset, the channel has no listener. The reader must still read stderr to its
// end: 20000 lines of 49 bytes, about 980 KB, far more than a pipe buffer, so an early stop would
// leave the writer blocked forever.
TEST(FfmpegLogReader, ReadsToTheEndAfterTheDecoderStopsListening) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto [tx, rx] = make_unbounded_channel<double>();
  rx.reset();
  // More log than a pipe holds: the writer finishes only if the reader drains it all.
  std::thread writer([fd = fds[1]] {
    std::string line = "[Parsed_showinfo_0 @ 0x1] n:1 pts_time:0.04 caf\xe9\n";
    for (int i = 0; i < 20000; ++i) (void)!::write(fd, line.data(), line.size());
    std::string last = "[out] Error at the very end\n";
    (void)!::write(fd, last.data(), last.size());
    ::close(fd);
  });
  // Runs the reader through within with a 30 s bound, so a reader that stops draining fails the
  // test instead of hanging it.
  auto lines = within(30s, "stderr reader", [&, fd = fds[0]] { return ffmpeg_stderr_reader(fd, tx); });
  // The writer can finish only once every write has been read, so this join also proves the pipe
  // was drained.
  writer.join();
  // Only the last line counts as an error line here; none of the 20000 showinfo lines does.
  EXPECT_EQ(lines, std::vector<std::string>{"[out] Error at the very end"});
}

// The seek is one second before the start, clamped at zero and printed with three decimals; index
// 8 of the arguments is that value. 0.4 gives -0.6 and so "0.000", and 1.2345 gives "0.234". The
// crop filter takes width:height:x:y and is followed by showinfo, whose log lines carry the frame
// times. -copyts keeps the file's own timestamps.
TEST(DecodeCommand, SeeksASecondEarlyAndCrops) {
  const CropRect crop{.x = 2, .y = 4, .width = 100, .height = 60};
  EXPECT_EQ(decode_args("/v.mp4", 10.0, crop),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "info", "-hwaccel",
                                      "auto", "-copyts", "-ss", "9.000", "-i", "/v.mp4", "-map",
                                      "0:v:0", "-vf", "crop=100:60:2:4,showinfo", "-fps_mode",
                                      "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                      "pipe:1"}));
  EXPECT_EQ(decode_args("/v.mp4", 0.4, crop)[8], "0.000");
  EXPECT_EQ(decode_args("/v.mp4", 1.2345, crop)[8], "0.234");
  // ffprobe is looked for in ffmpeg's directory under the plain name, whatever suffix the ffmpeg
  // file has.
  EXPECT_EQ(ffprobe_beside("/opt/tools/ffmpeg-7"), std::filesystem::path("/opt/tools/ffprobe"));
}

// One whole decode; every frame's time, duration and shown index.
struct Seen {
  // Microseconds as reported with the frame, not a counter kept by the test.
  std::int64_t pts_us;
  std::optional<std::int64_t> duration_us;
  // The number drawn into the clip's picture, or -1 when the frame is too small to read it.
  int index;
  std::uint64_t width;
  std::uint64_t height;
};
struct Decode {
  // The decoder's description on success, such as "FFmpeg (64x16, crop 64x16 at 0,0, hwaccel
  // auto)", or its error text.
  Result<std::string> result;
  std::vector<Seen> frames;
  std::optional<CropRect> asked_size;  // full size handed to the crop function
};

// Runs one decode under a 60 s bound. The crop callback records the size it is offered and asks
// for the whole frame. The frame callback checks the buffer layout and records each frame. It then
// returns the optional on's answer, which is given the frame count including the current frame, or
// true when on is absent.
Decode decode(const std::filesystem::path& ffmpeg, const std::string& video, double start,
              std::atomic<bool>& stop,
              std::function<bool(const DecodedFrame&, std::size_t)> on = nullptr) {
  return within(60s, "decode", [&] {
    Decode d;
    d.result = open_ffmpeg_decoder(
        ffmpeg, video, start,
        [&](std::uint64_t w, std::uint64_t h) {
          d.asked_size = CropRect{0, 0, w, h};
          return CropRect{0, 0, w, h};
        },
        stop,
        [&](const DecodedFrame& f) {
          // rgb24 uses three bytes per pixel with no row padding, so the buffer is exactly stride
          // times height.
          EXPECT_EQ(f.data.size(), f.stride * f.height);
          EXPECT_EQ(f.stride, f.width * 3);
          // Frames smaller than 64x16 are not read for an index, so the rotated 32x64 clips record
          // -1.
          int shown = f.width >= 64 && f.height >= 16 ? testing::shown_index(f.data, f.stride) : -1;
          d.frames.push_back({f.pts_us, f.duration_us, shown, f.width, f.height});
          return on ? on(f, d.frames.size()) : true;
        });
    return d;
  });
}

// Each test gets a fresh temporary directory and a stop flag that the decoder watches during the
// run.
class RealDecode : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::atomic<bool> stop_{false};
};

TEST_F(RealDecode, FrameTimesPairWithTheFramesTheyBelongTo) {
  // A 2 s clip, which the test expects to decode to 50 frames at 40 ms each.
  auto clip = index_clip(dir_.path() / "idx.mkv", 2);
  Decode d = decode(testing::real_ffmpeg(), clip.string(), 0.0, stop_);
  ASSERT_TRUE(d.result) << d.result.error();
  EXPECT_EQ(*d.result, "FFmpeg (64x16, crop 64x16 at 0,0, hwaccel auto)");
  ASSERT_EQ(d.frames.size(), 50u);
  for (std::size_t i = 0; i < d.frames.size(); ++i) {
    EXPECT_EQ(d.frames[i].index, static_cast<int>(i));
    EXPECT_EQ(d.frames[i].pts_us, static_cast<std::int64_t>(i) * 40000);
    // The last frame has no successor to measure against, so its duration repeats the previous 40
    // ms gap.
    EXPECT_EQ(d.frames[i].duration_us, 40000);  // the last one repeats the previous
  }

  // From 1.5 s: the seek goes to 0.5 s and the times stay those of the video.
  Decode later = decode(testing::real_ffmpeg(), clip.string(), 1.5, stop_);
  ASSERT_TRUE(later.result) << later.result.error();
  ASSERT_FALSE(later.frames.empty());
  // A start of 1.5 s seeks to 0.5 s. The first frame may land one frame early, at 0.48 s, but
  // never at or after 1.5 s.
  EXPECT_GE(later.frames.front().pts_us, 480000);
  EXPECT_LT(later.frames.front().pts_us, 1500000);
  // pts equal to index times 40000 shows both that the timestamps stay the file's own and that
  // each time is paired with its own picture.
  for (const Seen& s : later.frames) EXPECT_EQ(s.pts_us, s.index * 40000);
}

TEST_F(RealDecode, LatinOneTitleDoesNotEndThePairing) {
  // The non-UTF-8 title is printed in ffmpeg's log ahead of the frame lines, where the log reader
  // must pass over it.
  auto clip = index_clip(dir_.path() / "latin.mkv", 1, {"-metadata", "title=caf\xe9 \xff\xfe"});
  Decode d = decode(testing::real_ffmpeg(), clip.string(), 0.0, stop_);
  ASSERT_TRUE(d.result) << d.result.error();
  ASSERT_EQ(d.frames.size(), 25u);
  for (const Seen& s : d.frames) EXPECT_EQ(s.pts_us, s.index * 40000);
}

// A 64x32 source with rotate 90 or 270 is probed as 32x64, and the frames come out 32 wide and 64
// tall.
TEST_F(RealDecode, QuarterTurnedVideoIsProbedUpright) {
  auto plain = dir_.path() / "plain.mp4";
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x32:rate=25:duration=1",
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", plain.string()}));
  for (const char* angle : {"90", "270"}) {
    SCOPED_TRACE(angle);
    auto turned = dir_.path() / (std::string("turned") + angle + ".mp4");
    ASSERT_TRUE(testing::run_ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0",
                                     std::string("rotate=") + angle, turned.string()}));
    Decode d = decode(testing::real_ffmpeg(), turned.string(), 0.0, stop_);
    ASSERT_TRUE(d.result) << d.result.error();
    EXPECT_EQ(*d.result, "FFmpeg (32x64, crop 32x64 at 0,0, hwaccel auto)");
    ASSERT_EQ(d.frames.size(), 25u);
    EXPECT_EQ(d.frames.front().width, 32u);
    EXPECT_EQ(d.frames.front().height, 64u);
  }
}

// A 20 s clip, which has far more than 250 frames. The callback sets the stop flag on the 250th
// frame but still returns true, so it is the flag alone that ends the run. The run must end within
// 2 s of the stop and still report success with the description.
TEST_F(RealDecode, StopHalfWayEndsPromptlyWithTheDescription) {
  auto clip = index_clip(dir_.path() / "long.mkv", 20);
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point stopped_at;
  Decode d = decode(testing::real_ffmpeg(), clip.string(), 0.0, stop_,
                    [&](const DecodedFrame&, std::size_t n) {
                      if (n == 250) {
                        stopped_at = std::chrono::steady_clock::now();
                        stop_ = true;
                      }
                      return true;
                    });
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.result) << d.result.error();
  EXPECT_EQ(*d.result, "FFmpeg (64x16, crop 64x16 at 0,0, hwaccel auto)");
  EXPECT_EQ(d.frames.size(), 250u);  // the frame in hand is dropped
  EXPECT_LT(ended - stopped_at, 2s);
  EXPECT_GT(stopped_at, started);
}

TEST_F(RealDecode, CallbackRefusalDropsThePendingFrame) {
  auto clip = index_clip(dir_.path() / "idx.mkv", 1);
  Decode d = decode(testing::real_ffmpeg(), clip.string(), 0.0, stop_,
                    [](const DecodedFrame&, std::size_t n) { return n < 3; });
  // A refusal by the callback still ends with the description, not an error.
  ASSERT_TRUE(d.result) << d.result.error();
  EXPECT_EQ(d.frames.size(), 3u);
}

TEST_F(RealDecode, SingleFrameArrivesAtTheFlushWithoutDuration) {
  // A 0.04 s clip holds a single frame. With no following frame, it is delivered only when the
  // decoder flushes, and its duration stays unknown.
  auto clip = index_clip(dir_.path() / "one.mkv", 0.04);
  Decode d = decode(testing::real_ffmpeg(), clip.string(), 0.0, stop_);
  ASSERT_TRUE(d.result) << d.result.error();
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].pts_us, 0);
  EXPECT_EQ(d.frames[0].duration_us, std::nullopt);
}

TEST_F(RealDecode, FileThatIsNoVideoHasNoWidth) {
  auto text = dir_.path() / "notes.txt";
  std::ofstream(text) << "not a video\n";
  Decode d = decode(testing::real_ffmpeg(), text.string(), 0.0, stop_);
  ASSERT_FALSE(d.result);
  // The failure comes from probing the size, before any frame is decoded.
  EXPECT_EQ(d.result.error(), "ffprobe: no width");
}

// Writes an executable bash script (mode 0755) to stand in for ffmpeg or ffprobe.
std::filesystem::path write_tool(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST_F(RealDecode, FailingFfmpegReportsItsFirstFiveErrorLines) {
  auto video = dir_.path() / "in.mkv";
  std::ofstream(video) << "x";
  // Placed beside the fake ffmpeg, where ffprobe_beside will find it; it reports a 64x16 video.
  write_tool(dir_.path() / "ffprobe", "printf 'width=64\\nheight=16\\n'");
  auto ffmpeg = write_tool(dir_.path() / "ffmpeg",
                           "echo 'starting' >&2\n"
                           "for i in 1 2 3 4 5 6 7; do echo \"Error number $i\" >&2; done\n"
                           "exit 1");
  Decode d = decode(ffmpeg, video.string(), 0.0, stop_);
  ASSERT_FALSE(d.result);
  // Only lines with "Error" count, so "starting" is left out. The first five are joined with " |
  // ", and 6 and 7 are dropped.
  EXPECT_EQ(d.result.error(),
            "ffmpeg failed: Error number 1 | Error number 2 | Error number 3 | Error number 4 | "
            "Error number 5");
  EXPECT_TRUE(d.frames.empty());
}

// Both fake tools touch a marker file, so the marker's absence proves neither ever ran. The
// rejected inputs are an option-like "-i", a relative name, a concat protocol string, a URL, a
// directory and an empty string. Each is named in the error.
TEST_F(RealDecode, PathsThatAreNoFileNeverReachTheTools) {
  const auto marker = dir_.path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'\nprintf 'width=64\\nheight=16\\n'";
  write_tool(dir_.path() / "ffprobe", touch);
  auto ffmpeg = write_tool(dir_.path() / "ffmpeg", touch);
  auto clip = dir_.path() / "clip.mkv";
  std::ofstream(clip) << "x";
  for (const std::string& path :
       {std::string("-i"), std::string("clip.mkv"), "concat:" + clip.string() + "|" + clip.string(),
        std::string("http://127.0.0.1:9/clip.mkv"), dir_.path().string(), std::string()}) {
    SCOPED_TRACE(path);
    Decode d = decode(ffmpeg, path, 0.0, stop_);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error(),
              "The project's video must be an absolute path to an existing file: " + path);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RealDecode, MissingToolsNameTheStep) {
  auto video = dir_.path() / "in.mkv";
  std::ofstream(video) << "x";
  Decode d = decode(dir_.path() / "nowhere" / "ffmpeg", video.string(), 0.0, stop_);
  ASSERT_FALSE(d.result);
  // With no ffprobe in that missing directory, the failure is tagged with the probe step.
  EXPECT_TRUE(d.result.error().starts_with("ffprobe: ")) << d.result.error();

  write_tool(dir_.path() / "ffprobe", "printf 'width=64\\nheight=16\\n'");
  // This time ffprobe answers, but no ffmpeg file exists in this test's fresh directory, so the
  // error names the decode step.
  d = decode(dir_.path() / "ffmpeg", video.string(), 0.0, stop_);
  ASSERT_FALSE(d.result);
  EXPECT_TRUE(d.result.error().starts_with("ffmpeg: ")) << d.result.error();
}

}  // namespace
}  // namespace velmora::analysis
