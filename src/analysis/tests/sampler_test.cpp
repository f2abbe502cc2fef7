// Frame sampling on the decoder thread: which decoded frame serves each sample
// time, the frame indices, previews and crop, the request checks, and the
// decoder thread with the real ffmpeg against a slow or vanishing coordinator.
#include "analysis/run/sampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "bounded.h"
#include "clips.h"
#include "support/temp_dir.h"

namespace velmora::analysis {
namespace {

using namespace std::chrono_literals;
using testing::within;

// Waits (bounded) for a condition that another thread brings about.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  // Spins with yield and never sleeps, rechecking the predicate until the deadline. It returns
  // false on timeout, so a caller's ASSERT fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sets only the fields sampling reads. The path is a placeholder because feed never opens a file.
RunRequest request(double start, std::uint64_t start_frame, double fps, double duration) {
  RunRequest r;
  r.video_path = "/unused.mp4";
  r.start_time = start;
  r.start_frame = start_frame;
  r.target_fps = fps;
  r.duration_sec = duration;
  return r;
}

// The grey level that a uniform frame of ordinal n shows.
std::uint8_t grey_of(std::size_t n) { return static_cast<std::uint8_t>((n % 85) * 3); }

// The grey level in the middle of a full-view tensor.
int centre_grey(const SampledFrame& s) {
  // Reads the first channel at row 256, column 256 of a 512-wide view, which falls inside the
  // letterboxed 64x36 picture. It then reverses the mean/std normalisation and scales by 255 to
  // recover the grey byte.
  const float v = s.views.at(0).data[256 * 512 + 256];
  return static_cast<int>(std::lround((v * engine::kModelInputStd[0] + engine::kModelInputMean[0]) * 255.0f));
}

// One received sample, reduced to what the cases compare.
struct Sample {
  std::uint64_t index;
  double timestamp;
  std::int64_t served_pts_us;  // pts of the frame whose pixels it carries
  bool preview;
};

struct Fed {
  std::vector<Sample> samples;
  std::size_t frames_taken = 0;  // frames the sampler accepted before it said stop
  bool finished = false;         // the video ran out and the last frame served the rest
};

// Feeds uniform 64x36 frames at the given times as the decoder would (each
// with the distance to its successor, the last with the one before), then the
// final sampling when the sampler never asked to stop.
Fed feed(const RunRequest& req, const std::vector<std::int64_t>& pts_us,
         std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false)) {
  // The receiver is only drained after all feeding is done on this same thread. The capacity is
  // therefore large enough that send never waits; a smaller channel would block once it filled.
  auto [tx, rx] = make_channel<SampledFrame>(100000);
  auto progress = std::make_shared<RunProgress>();
  FrameSampler sampler(req, stop, progress, std::move(tx));
  Fed fed;
  std::vector<std::uint8_t> pixels(64 * 36 * 3);
  bool went_on = true;
  // The frame on which on_decoded_frame returns false still counts as taken. The check against
  // progress->decoded below confirms that the sampler counted it as decoded.
  for (std::size_t i = 0; i < pts_us.size() && went_on; ++i) {
    std::fill(pixels.begin(), pixels.end(), grey_of(i));
    std::optional<std::int64_t> duration;
    // A single frame gets no duration because it has no neighbour to measure against.
    if (i + 1 < pts_us.size()) duration = pts_us[i + 1] - pts_us[i];
    else if (i > 0) duration = pts_us[i] - pts_us[i - 1];
    DecodedFrame f{.pts_us = pts_us[i], .duration_us = duration, .data = pixels, .width = 64,
                   .height = 36, .stride = 64 * 3, .crop_x = 0, .crop_y = 0, .full_width = 64,
                   .full_height = 36};
    went_on = sampler.on_decoded_frame(f);
    ++fed.frames_taken;
  }
  // finish lets the last frame serve the sample times after the video. It is only called when the
  // sampler never refused a frame.
  if (went_on) {
    sampler.finish();
    fed.finished = true;
  }
  // Dropping the sender lets rx.recv() return empty once the queue is drained. Without this the
  // loop below would block forever.
  sampler.release_channel();
  EXPECT_EQ(progress->decoded.load(), fed.frames_taken);
  while (auto s = rx.recv()) {
    const int grey = centre_grey(*s);
    std::int64_t served = -1;
    // Maps the grey level back to the frame that showed it. The value stays -1 if no fed frame
    // matches.
    for (std::size_t i = 0; i < pts_us.size(); ++i) {
      if (grey_of(i) == grey) served = pts_us[i];
    }
    if (s->preview) {
      EXPECT_EQ(s->preview->width, 640u);
      EXPECT_EQ(s->preview->pixels.size(), 640u * 640u * 3u);
    }
    fed.samples.push_back({s->frame_index, s->timestamp, served, s->preview.has_value()});
  }
  // sampled_mark is one past the last index sent. At the top of the u64 range it stays at the
  // maximum instead of wrapping.
  if (!fed.samples.empty()) {
    const std::uint64_t last = fed.samples.back().index;
    EXPECT_EQ(progress->sampled_mark.load(),
              last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1);
  }
  return fed;
}

// Rounds each time to whole microseconds. For example, first 9.0, fps 25 and i 35 give 10.4 s,
// which is 10400000.
std::vector<std::int64_t> frames_at(double first, double fps, std::size_t count) {
  std::vector<std::int64_t> pts;
  for (std::size_t i = 0; i < count; ++i) pts.push_back(std::llround((first + i / fps) * 1e6));
  return pts;
}

// Sample times grow by repeated addition, so the first case's third time is 10.399999999999999.
// The frame at 10400000 is after it, so the frame at 10360000 serves it. Indices start at
// startFrame and rise by one per sample. Sampling stops before durationSec itself rather than
// before start plus duration: a start of 10 with a duration of 11 ends at 10.999999999999996.
TEST(FrameSampling, SampleTimesTakeTheFrameCurrentAtThem) {
  struct Case {
    const char* name;
    RunRequest req;
    std::vector<std::int64_t> pts;
    std::vector<std::tuple<std::uint64_t, double, std::int64_t>> want;  // index, t, served pts
  };
  const std::vector<Case> cases = {
      {"5 fps over a 25 fps video from 10 s",
       request(10, 300, 5, 11),
       frames_at(9.0, 25, 80),
       {{300, 10.0, 10000000},
        {301, 10.2, 10200000},
        {302, 10.399999999999999, 10360000},
        {303, 10.599999999999998, 10560000},
        {304, 10.799999999999997, 10760000},
        {305, 10.999999999999996, 10960000}}},
      {"the last frame serves the times after the video",
       request(7.5, 0, 2, 10),
       {7000000, 7500000, 8000000},
       {{0, 7.5, 7500000}, {1, 8.0, 8000000}, {2, 8.5, 8000000}, {3, 9.0, 8000000},
        {4, 9.5, 8000000}}},
      {"the first frame serves the times before it",
       request(5.0, 0, 10, 5.25),
       {5200000, 5240000, 5280000},
       {{0, 5.0, 5200000}, {1, 5.1, 5200000}, {2, 5.199999999999999, 5200000}}},
      {"a time exactly at a frame takes that frame",
       request(1.04, 0, 100, 1.045),
       {1000000, 1040000, 1080000},
       {{0, 1.04, 1040000}}},
      {"targetFps 0: one sample at the start",
       request(1.0, 9, 0, 3.0),
       frames_at(0.0, 25, 75),
       {{9, 1.0, 1000000}}},
      {"start at the end: nothing",
       request(3.0, 0, 5, 3.0),
       frames_at(2.0, 25, 50),
       {}},
      {"frames that no sample time falls into produce nothing",
       request(0.0, 0, 1, 2.5),
       frames_at(0.0, 25, 50),
       {{0, 0.0, 0}, {1, 1.0, 1000000}, {2, 2.0, 1960000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = feed(c.req, c.pts);
    ASSERT_EQ(fed.samples.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fed.samples[i].index, std::get<0>(c.want[i]));
      EXPECT_EQ(fed.samples[i].timestamp, std::get<1>(c.want[i]));
      EXPECT_EQ(fed.samples[i].served_pts_us, std::get<2>(c.want[i]));
    }
  }
}

// Frames run every 0.04 s, and the 251st one, at 10.0 s, reaches the end time. The sampler refuses
// it, so finish is never called.
TEST(FrameSampling, DecodingStopsOnceTheEndTimeIsReached) {
  // 0..10 s at 30 fps: 301 times, the last a rounding error below 10.
  Fed fed = feed(request(0, 0, 30, 10), frames_at(0.0, 25, 300));
  ASSERT_EQ(fed.samples.size(), 301u);
  EXPECT_EQ(fed.samples.back().timestamp, 9.999999999999975);
  EXPECT_FALSE(fed.finished);
  EXPECT_EQ(fed.frames_taken, 251u);  // the frame at 10.0 s ends it

  // A start at or after the end stops at the first frame.
  Fed none = feed(request(3.0, 0, 5, 3.0), frames_at(2.0, 25, 50));
  EXPECT_EQ(none.frames_taken, 1u);
}

// Sampling from 10 to 13.1 s at 5 fps gives times 10.0 through 13.0, which is 16 samples with
// indices 300..315. A preview goes with each index divisible by 15.
TEST(FrameSampling, PreviewsOnEveryFifteenthIndexWhenAsked) {
  RunRequest req = request(10, 300, 5, 13.1);
  req.draw_preview = true;
  Fed fed = feed(req, frames_at(9.0, 25, 120));
  ASSERT_EQ(fed.samples.size(), 16u);
  for (const Sample& s : fed.samples) EXPECT_EQ(s.preview, s.index == 300 || s.index == 315) << s.index;

  req.draw_preview = false;
  for (const Sample& s : feed(req, frames_at(9.0, 25, 120)).samples) EXPECT_FALSE(s.preview);
}

TEST(FrameSampling, StopEndsAtTheNextFrameWithoutFinalSampling) {
  // Each frame is held until its successor shows which times it covers. The frame at 40000
  // releases index 0. Because the stop is set before the third frame arrives, the held frame is
  // never sampled for time 0.04.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_channel<SampledFrame>(1000);
  FrameSampler sampler(request(0, 0, 25, 100), stop, nullptr, std::move(tx));
  std::vector<std::uint8_t> pixels(64 * 36 * 3, 50);
  auto frame = [&](std::int64_t pts) {
    return DecodedFrame{.pts_us = pts, .duration_us = 40000, .data = pixels, .width = 64,
                        .height = 36, .stride = 192, .full_width = 64, .full_height = 36};
  };
  EXPECT_TRUE(sampler.on_decoded_frame(frame(0)));
  EXPECT_TRUE(sampler.on_decoded_frame(frame(40000)));
  *stop = true;
  EXPECT_FALSE(sampler.on_decoded_frame(frame(80000)));  // seen before the frame in hand is sampled
  sampler.finish();                                        // nothing more after a stop
  sampler.release_channel();
  std::vector<std::uint64_t> indices;
  while (auto s = rx.recv()) indices.push_back(s->frame_index);
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0}));
}

TEST(FrameSampling, FrameIndexSaturatesAtTheTop) {
  // Times 0, 0.04 and 0.08 fall below 0.1, giving three samples. From top-1 the index reaches top
  // and then stays there instead of wrapping to 0.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  Fed fed = feed(request(0, top - 1, 25, 0.1), frames_at(0.0, 25, 5));
  ASSERT_EQ(fed.samples.size(), 3u);
  EXPECT_EQ(fed.samples[0].index, top - 1);
  EXPECT_EQ(fed.samples[1].index, top);
  EXPECT_EQ(fed.samples[2].index, top);
}

// The full view needs the whole frame even when a polygon is given. With roi only, the margin
// range 579..921 has its x rounded down to the even 578, giving width 922-578=344. The y start 94
// is already even, giving height 416-94=322.
TEST(FrameSampling, CropCoversTheViewsOnEvenCoordinates) {
  struct Case {
    const char* name;
    std::uint64_t w, h;
    std::optional<std::vector<Point>> polygon;
    bool roi_only;
    CropRect want;
  };
  const std::vector<Point> area{{200, 200}, {300, 200}, {300, 250}, {200, 250}};
  const std::vector<Case> cases = {
      {"full view", 1920, 1080, std::nullopt, false, {0, 0, 1920, 1080}},
      {"odd frame", 1921, 1081, std::nullopt, false, {0, 0, 1921, 1081}},
      {"full and roi", 1920, 1080, area, false, {0, 0, 1920, 1080}},
      // ROI (580, 95, 340, 320) with its margin: 579..921 x 94..416.
      {"roi only", 1920, 1080, area, true, {578, 94, 344, 322}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRequest req = request(0, 0, 5, 1);
    req.area_polygon = c.polygon;
    req.crop_only_with_roi = c.roi_only;
    // crop_rect reads only the request, so the stop flag, progress and sender can be null or
    // empty.
    FrameSampler sampler(req, nullptr, nullptr, {});
    CropRect got = sampler.crop_rect(c.w, c.h);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
}

// targetFps 0 and durationSec 0 are accepted. With 1e300 fps the step is 1e-300, and adding it to
// a time near 1e6 leaves the double unchanged, so the request is refused.
TEST(SamplingRequest, RefusesValuesThatNeverEnd) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RunRequest req;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {request(0, 0, 5, 10), std::nullopt},
      {request(0, 0, 0, 10), std::nullopt},
      {request(5, 0, 30, 0), std::nullopt},
      {request(-1, 0, 5, 10), "startTime must be a finite number of seconds, not below 0: -1"},
      {request(nan, 0, 5, 10), "startTime must be a finite number of seconds, not below 0: NaN"},
      {request(0, 0, 5, inf), "durationSec must be a finite number of seconds, not below 0: inf"},
      {request(0, 0, 5, -2.5), "durationSec must be a finite number of seconds, not below 0: -2.5"},
      {request(0, 0, -5, 10), "targetFps must be a finite number, not below 0: -5"},
      {request(0, 0, inf, 10), "targetFps must be a finite number, not below 0: inf"},
      {request(0, 0, nan, 10), "targetFps must be a finite number, not below 0: NaN"},
      {request(0, 0, 1e300, 1e6), "targetFps is too high to advance the sample time: " +
                                      format_f64(1e300)},
  };
  for (const Case& c : cases) {
    auto got = check_sampling_request(c.req);
    SCOPED_TRACE(c.error.value_or("ok"));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
}

// The decoder thread against the real ffmpeg, as the driver runs it.
class DecoderThread : public ::testing::Test {
 protected:
  // The two receivers and the thread handle that one started decoder leaves to the test.
  struct Started {
    Receiver<SampledFrame> frames;
    Receiver<DecoderOutcome> outcome;
    std::thread thread;
  };
  // ffmpeg defaults to the real binary. Passing nullopt makes it unavailable. The thread is
  // expected to start even for a bad request, whose error then arrives on the outcome channel.
  Started start(RunRequest req, std::optional<std::filesystem::path> ffmpeg = testing::real_ffmpeg()) {
    auto [ftx, frx] = make_channel<SampledFrame>(kFrameChannelCapacity);
    auto [otx, orx] = make_channel<DecoderOutcome>(kOutcomeChannelCapacity);
    auto thread = start_decoder_thread(
        DecoderInputs{std::move(req), std::move(ffmpeg), stop_, progress_, std::move(ftx)},
        std::move(otx));
    EXPECT_TRUE(thread) << thread.error();
    return {std::move(frx), std::move(orx), std::move(*thread)};
  }
  // Waits at most 30 s for the outcome, then joins the thread within the same bound, so a stuck
  // decoder fails the test instead of hanging it.
  DecoderOutcome outcome_of(Started& s) {
    auto got = s.outcome.recv_timeout(30s);
    EXPECT_TRUE(got.has_value()) << "no outcome";
    within(30s, "decoder thread join", [&] { s.thread.join(); return 0; });
    return got ? std::move(*got) : fail("no outcome");
  }
  RunRequest clip_request(double seconds, double fps, double duration) {
    RunRequest req = request(0, 0, fps, duration);
    req.video_path = testing::index_clip(dir_.path() / "idx.mkv", seconds).string();
    return req;
  }
  test_support::TempDir dir_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RunProgress> progress_ = std::make_shared<RunProgress>();
};

// The index a sample's full-view tensor shows (64x16 letterboxed at scale 8).
int tensor_index(const SampledFrame& s) {
  // The 64x16 clip is scaled by 8 into a 512 view, so row 256 is its middle. Each of the 16 bit
  // cells spans 32 tensor pixels and is read at its centre, offset 16. A positive normalised value
  // counts as a set bit.
  int value = 0;
  for (int b = 0; b < 16; ++b) {
    if (s.views.at(0).data[256 * 512 + b * 32 + 16] > 0) value |= 1 << b;
  }
  return value;
}

// 2 s at 25 fps is 50 frames. Sampling at 25 fps up to 10 s gives 251 times, the last one a
// rounding error below 10. Indices begin at startFrame 7.
TEST_F(DecoderThread, SendsEverySampleWithItsFrameThenTheDescription) {
  RunRequest req = clip_request(2, 25, 10);
  req.start_frame = 7;
  req.draw_preview = true;
  Started s = start(req);
  std::vector<std::uint64_t> previews;
  std::size_t count = 0;
  for (;;) {
    auto f = s.frames.recv_timeout(30s);
    ASSERT_TRUE(f || f.error() == RecvError::Closed) << "frames stalled";
    if (!f) break;
    EXPECT_EQ(f->frame_index, 7 + count);
    // Only the first 50 samples, indices 7..56, fall within the video. The later ones all show the
    // last frame.
    if (f->frame_index < 7 + 50) {
      // The frame whose time is the latest not after the sample time.
      int want = 0;
      while (static_cast<double>((want + 1) * 40000) <= f->timestamp * 1e6) ++want;
      EXPECT_EQ(tensor_index(*f), want) << f->timestamp;
    }
    if (f->preview) previews.push_back(f->frame_index);
    ++count;
  }
  // 2 s of video, then the last frame serves every time before 10 s.
  EXPECT_EQ(count, 251u);
  // The multiples of 15 between index 7 and index 257.
  EXPECT_EQ(previews, (std::vector<std::uint64_t>{15, 30, 45, 60, 75, 90, 105, 120, 135, 150,
                                                  165, 180, 195, 210, 225, 240, 255}));
  auto outcome = outcome_of(s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "FFmpeg (64x16, crop 64x16 at 0,0, hwaccel auto)");
  EXPECT_EQ(progress_->decoded.load(), 50u);
}

TEST_F(DecoderThread, FullChannelHoldsTheDecoderUntilTheReceiverGoes) {
  Started s = start(clip_request(20, 25, 20));
  // Four frames queued, the fifth waiting in send: decoding stands still.
  ASSERT_TRUE(eventually([&] { return s.frames.size() == 4 && progress_->sampled_mark == 5; }));
  const auto decoded = progress_->decoded.load();
  EXPECT_LT(decoded, 10u);
  EXPECT_FALSE(s.outcome.try_recv().has_value());
  const auto dropped = std::chrono::steady_clock::now();
  // Dropping the receiver must end the blocked send. The thread then finishes within 5 s, with a
  // successful outcome and no more frames decoded.
  s.frames.reset();
  auto outcome = outcome_of(s);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 5s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(progress_->decoded.load(), decoded);
}

TEST_F(DecoderThread, StopHalfWayClosesTheFramesPromptly) {
  Started s = start(clip_request(20, 25, 20));
  std::size_t count = 0;
  std::chrono::steady_clock::time_point stopped_at;
  for (;;) {
    auto f = s.frames.recv_timeout(30s);
    ASSERT_TRUE(f || f.error() == RecvError::Closed) << "frames stalled";
    if (!f) break;
    // After the stop, frames already queued or being sampled may still arrive, which the bound of
    // 260 allows. The channel must close within 3 s.
    if (++count == 250) {
      stopped_at = std::chrono::steady_clock::now();
      *stop_ = true;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
  EXPECT_GE(count, 250u);
  EXPECT_LE(count, 260u);
  auto outcome = outcome_of(s);
  ASSERT_TRUE(outcome) << outcome.error();
}

TEST_F(DecoderThread, NoFfmpegOrAnEndlessRequestSendsNothing) {
  struct Case {
    RunRequest req;
    std::optional<std::filesystem::path> ffmpeg;
    std::string error;
  };
  // Each failure still starts the thread. The frames channel closes without a single frame, and
  // the reason arrives as the outcome's error.
  const std::vector<Case> cases = {
      {request(0, 0, 5, 10), std::nullopt, "bundled FFmpeg not found"},
      {request(0, 0, -5, 10), testing::real_ffmpeg(),
       "targetFps must be a finite number, not below 0: -5"},
  };
  for (const Case& c : cases) {
    Started s = start(c.req, c.ffmpeg);
    auto first = s.frames.recv_timeout(30s);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), RecvError::Closed);
    auto outcome = outcome_of(s);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
}

}  // namespace
}  // namespace velmora::analysis
