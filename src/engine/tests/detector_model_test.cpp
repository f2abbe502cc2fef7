// The bundled detector finds a bright yellow-green ball at its true place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/process.h"
#include "engine/benchmark.h"
#include "engine/session.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::engine {
namespace {
namespace fs = std::filesystem;

constexpr int kSide = 512;
constexpr std::uint8_t kCourt[3] = {30, 58, 40};
constexpr std::uint8_t kBall[3] = {212, 245, 60};

// Normalised as the analysis preprocessing does: (v / 255 - mean) / std, f32.
std::vector<float> normalise(const std::vector<std::uint8_t>& rgb) {
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float sd[3] = {0.229f, 0.224f, 0.225f};
  std::vector<float> out(kModelInputValues);
  for (int i = 0; i < kSide * kSide; ++i) {
    for (int p = 0; p < 3; ++p) {
      out[p * kSide * kSide + i] = (static_cast<float>(rgb[i * 3 + p]) / 255.0f - mean[p]) / sd[p];
    }
  }
  return out;
}

std::vector<std::uint8_t> court_with_ball(double cx, double cy, double radius) {
  std::vector<std::uint8_t> rgb(kSide * kSide * 3);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const std::uint8_t* c = dx * dx + dy * dy <= radius * radius ? kBall : kCourt;
      for (int p = 0; p < 3; ++p) rgb[(y * kSide + x) * 3 + p] = c[p];
    }
  }
  return rgb;
}

struct Found {
  std::size_t query;
  float score;
  float cx, cy, w;
};

// The queries scoring at least 0.5.
std::vector<Found> detections(const ModelOutputs& out) {
  std::vector<Found> found;
  for (std::size_t q = 0; q < out.boxes.size() / 4; ++q) {
    const float s = *query_score(out.logits, out.width, q);
    if (s >= 0.5f) {
      found.push_back({q, s, out.boxes[q * 4] * kSide, out.boxes[q * 4 + 1] * kSide, out.boxes[q * 4 + 2] * kSide});
    }
  }
  return found;
}

class Detector : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<EngineSession> s = create_session(testing::default_model(), ProviderKind::Cpu, fs::path(), false);
    ASSERT_TRUE(s) << s.error();
    session_ = std::move(*s);
  }
  std::optional<EngineSession> session_;
};

TEST_F(Detector, SignatureOfTheDetector) {
  Result<ModelOutputs> out = run_inference(*session_, make_test_frame());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->width, 2u);
  EXPECT_EQ(out->boxes.size(), 256u * 4);
  EXPECT_EQ(out->logits.size(), 256u * 2);
  // The grey test frame holds no ball colour: every query has the base score.
  EXPECT_TRUE(detections(*out).empty());
  EXPECT_FLOAT_EQ(*query_score(out->logits, 2, 0), 1.0f / (1.0f + std::exp(8.0f)));
}

TEST_F(Detector, OneQueryOnTheBallCentroid) {
  struct Ball {
    double cx, cy, r;
  };
  // Inside cells, on cell borders (multiples of 32) and near the frame edge.
  const Ball balls[] = {{100.5, 200.5, 6}, {64.0, 96.0, 6}, {32.0, 32.0, 4}, {300.25, 260.75, 10},
                        {7.0, 505.0, 5}, {480.0, 17.0, 3}, {255.5, 256.5, 20}};
  for (const Ball& b : balls) {
    Result<ModelOutputs> out = run_inference(*session_, normalise(court_with_ball(b.cx, b.cy, b.r)));
    ASSERT_TRUE(out) << out.error();
    std::vector<Found> found = detections(*out);
    ASSERT_GE(found.size(), 1u) << b.cx << "," << b.cy;
    // A centroid exactly on a border may light the cells on both sides of
    // it (up to four at a corner), all with the same box.
    ASSERT_LE(found.size(), 4u) << b.cx << "," << b.cy;
    for (const Found& f : found) {
      EXPECT_NEAR(f.cx, b.cx, 0.51) << b.cx << "," << b.cy;
      EXPECT_NEAR(f.cy, b.cy, 0.51) << b.cx << "," << b.cy;
      EXPECT_NEAR(f.w, 2 * b.r, 1.5) << b.r;
      EXPECT_GT(f.score, 0.99f);
      // The scoring query is the cell that holds the centroid.
      const double cell_x = static_cast<double>(f.query % 16) * 32, cell_y = static_cast<double>(f.query / 16) * 32;
      EXPECT_TRUE(f.cx >= cell_x - 0.1 && f.cx <= cell_x + 32.1 && f.cy >= cell_y - 0.1 && f.cy <= cell_y + 32.1)
          << "query " << f.query << " for " << f.cx << "," << f.cy;
    }
  }
}

TEST_F(Detector, NoBallNoDetectionEvenWithWhiteAndGreen) {
  std::vector<std::uint8_t> rgb = court_with_ball(-100, -100, 1);
  for (int y = 200; y < 210; ++y) {
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t* px = &rgb[(y * kSide + x) * 3];
      px[0] = px[1] = px[2] = 250;  // a white line
    }
  }
  for (int y = 300; y < 340; ++y) {
    for (int x = 100; x < 140; ++x) {
      std::uint8_t* px = &rgb[(y * kSide + x) * 3];
      px[0] = 40, px[1] = 160, px[2] = 60;  // court green
    }
  }
  Result<ModelOutputs> out = run_inference(*session_, normalise(rgb));
  ASSERT_TRUE(out);
  EXPECT_TRUE(detections(*out).empty());
}

// A clip made by ffmpeg (H.264, 4:2:0 chroma) with a ball moving 30 pixels a
// frame: every decoded frame finds the ball where the clip put it.
TEST_F(Detector, FollowsABallAcrossAGeneratedClip) {
  testing::TempDir dir;
  const fs::path ffmpeg = testing::bin_dir() / "ffmpeg";
  const fs::path clip = dir.path() / "ball.mp4";
  const std::string ball_colour = "0xD4F53C";
  ProcessSpec make{ffmpeg.string(),
                   {"-v", "error", "-f", "lavfi", "-i", "color=c=0x1E3A28:s=512x512:r=10:d=1.2", "-f",
                    "lavfi", "-i", "color=c=" + ball_colour + ":s=14x14:r=10:d=1.2", "-filter_complex",
                    "[0][1]overlay=x='40+n*30':y='100+n*20'", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-y", clip.string()},
                   std::chrono::seconds(60)};
  Result<ProcessOutput> made = run_process(make);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error());
  ProcessSpec decode{ffmpeg.string(),
                     {"-v", "error", "-i", clip.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                     std::chrono::seconds(60)};
  Result<ProcessOutput> raw = run_process(decode);
  ASSERT_TRUE(raw && raw->status.success()) << (raw ? raw->stderr_bytes : raw.error());
  const std::size_t frame_bytes = kSide * kSide * 3;
  const std::size_t frames = raw->stdout_bytes.size() / frame_bytes;
  ASSERT_GE(frames, 10u);
  // The overlay counts frames from 0 or 1 depending on how the clip's first
  // frame is timed; the first detection fixes that offset for the whole clip.
  std::optional<int> offset;
  for (std::size_t n = 0; n < frames; ++n) {
    std::vector<std::uint8_t> rgb(raw->stdout_bytes.begin() + n * frame_bytes,
                                  raw->stdout_bytes.begin() + (n + 1) * frame_bytes);
    Result<ModelOutputs> out = run_inference(*session_, normalise(rgb));
    ASSERT_TRUE(out);
    std::vector<Found> found = detections(*out);
    ASSERT_FALSE(found.empty()) << "frame " << n;
    if (!offset) offset = static_cast<int>(std::lround((found[0].cx - 47.0) / 30.0)) - static_cast<int>(n);
    ASSERT_TRUE(*offset == 0 || *offset == 1) << *offset;
    const double k = static_cast<double>(n) + *offset;
    const double cx = 40 + k * 30 + 7.0, cy = 100 + k * 20 + 7.0;
    EXPECT_NEAR(found[0].cx, cx, 1.5) << "frame " << n;
    EXPECT_NEAR(found[0].cy, cy, 1.5) << "frame " << n;
    EXPECT_NEAR(found[0].w, 2 * std::sqrt(196 / M_PI), 3.0) << "frame " << n;
  }
}

}  // namespace
}  // namespace velmora::engine
