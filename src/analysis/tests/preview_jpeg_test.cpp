// The preview overlay (boxes and area polygon drawn on the 640x640 preview),
// its JPEG encoding and base64 text.
#include "analysis/run/preview_jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "bounded.h"
#include "common/base64.h"

namespace velmora::analysis {
namespace {

using namespace std::chrono_literals;
using Pixel = std::pair<int, int>;  // x, y

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The default 114 is the grey that the preprocessing tests use for padding and empty previews.
RgbImage grey_image(std::uint8_t value = 114) {
  return {640, 640, std::vector<std::uint8_t>(640 * 640 * 3, value)};
}

bool has_colour(const RgbImage& img, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Interleaved RGB with a row stride of 640 pixels.
  const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)) * 3];
  return p[0] == r && p[1] == g && p[2] == b;
}

// Every pixel of the image that differs from the grey background.
std::set<Pixel> drawn(const RgbImage& img) {
  std::set<Pixel> out;
  for (int y = 0; y < 640; ++y) {
    for (int x = 0; x < 640; ++x) {
      if (!has_colour(img, x, y, 114, 114, 114)) out.insert({x, y});
    }
  }
  return out;
}

Detection box(double x1, double y1, double x2, double y2) {
  Detection d;
  d.x1 = x1;
  d.y1 = y1;
  d.x2 = x2;
  d.y2 = y2;
  return d;
}

// The pixels of rows `rows` over x0..x1 and of columns `cols` over y0..y1.
std::set<Pixel> lines(std::vector<int> rows, int x0, int x1, std::vector<int> cols, int y0, int y1) {
  std::set<Pixel> out;
  for (int y : rows) {
    for (int x = x0; x <= x1; ++x) out.insert({x, y});
  }
  for (int x : cols) {
    for (int y = y0; y <= y1; ++y) out.insert({x, y});
  }
  return out;
}

TEST(PreviewOverlay, DrawsBoxEdgesTwoPixelsThickInward) {
  struct Case {
    const char* name;
    Detection detection;
    std::set<Pixel> want;
  };
  // Worked rounding for these cases. 100.4 rounds to 100, and y1 200.5 rounds half up to 201. Each
  // edge is two pixels thick toward the inside: top rows 201 and 202, bottom rows 260 and 259,
  // left columns 100 and 101, right columns 150 and 149. A box with y1 == y2 == 5 gets rows 5 and
  // 6 from its top edge, and rows 5 and 4 from its bottom edge. In "corners at 0", clipping leaves
  // only the three pixels (0,0), (0,1) and (1,0).
  const std::vector<Case> cases = {
      {"plain box, y1 200.5 rounds to 201", box(100.4, 200.5, 150, 260),
       lines({201, 202, 260, 259}, 100, 150, {100, 101, 150, 149}, 201, 260)},
      {"beyond the image on both sides", box(-10.4, 5, 700, 5),
       lines({5, 6, 4}, 0, 639, {}, 0, 0)},
      {"x1 2.5 rounds to 3", box(2.5, 10, 20, 20),
       lines({10, 11, 20, 19}, 3, 20, {3, 4, 20, 19}, 10, 20)},
      {"x1 -2.5 becomes 0, NaN is 0", box(-2.5, kNaN, 20, 20),
       lines({0, 1, 20, 19}, 0, 20, {0, 1, 20, 19}, 0, 20)},
      {"corners out of order in x: only the vertical edges", box(300, 10, 200, 20),
       lines({}, 0, 0, {300, 301, 200, 199}, 10, 20)},
      {"corners at 0", box(-5, -5, 0, 0), lines({0, 1}, 0, 0, {0, 1}, 0, 0)},
  };
  for (const Case& c : cases) {
    RgbImage img = grey_image();
    draw_preview_overlay(img, {c.detection}, std::nullopt);
    EXPECT_EQ(drawn(img), c.want) << c.name;
    for (const Pixel& p : c.want) {
      // Box edges are pure green (0, 255, 0).
      ASSERT_TRUE(has_colour(img, p.first, p.second, 0, 255, 0)) << c.name;
    }
  }
}

TEST(PreviewOverlay, DrawsOnlyTheFirstFiveBoxes) {
  std::vector<Detection> seven;
  // Seven boxes 80 pixels apart. Each left edge lies at x = 10 + 80i, and y = 30 sits inside that
  // edge's span.
  for (int i = 0; i < 7; ++i) seven.push_back(box(10 + 80 * i, 10, 50 + 80 * i, 50));
  RgbImage img = grey_image();
  draw_preview_overlay(img, seven, std::nullopt);
  for (int i = 0; i < 7; ++i) {
    // Only boxes 0 to 4 are drawn, taken in list order.
    EXPECT_EQ(has_colour(img, 10 + 80 * i, 30, 0, 255, 0), i < 5) << "box " << i;
  }
}

TEST(PreviewOverlay, DrawsThePolygonClippedToTheImage) {
  struct Case {
    const char* name;
    std::vector<Point> polygon;
    std::set<Pixel> want;
  };
  // The infinite and NaN case draws nothing. Every one of its edges has a non-finite end.
  const std::vector<Case> cases = {
      {"three points are not drawn", {{100, 100}, {200, 100}, {200, 200}}, {}},
      {"square, closed from the fourth point to the first",
       {{100, 100}, {200, 100}, {200, 200}, {100, 200}},
       lines({100, 200}, 100, 200, {100, 200}, 100, 200)},
      {"an edge of length 0 draws its one pixel", {{10, 10}, {10, 10}, {20, 10}, {10.4, 10}},
       lines({10}, 10, 20, {}, 0, 0)},
      {"an edge leaving the image is drawn up to the border",
       {{600, 300}, {700, 300}, {700, 300}, {600, 300}}, lines({300}, 600, 639, {}, 0, 0)},
      {"points beyond the left and top borders", {{-50, 5}, {5, 5}, {5, -50}, {5, -50}},
       lines({5}, 0, 5, {5}, 0, 5)},
      // Stepped whole, these would take one step per pixel of their length.
      {"points at 1e15", {{100, 100}, {1e15, 100}, {1e15, 1e15}, {100, 1e15}},
       lines({100}, 100, 639, {100}, 100, 639)},
      {"points at -1e15", {{100, 100}, {-1e15, 100}, {-1e15, -1e15}, {100, -1e15}},
       lines({100}, 0, 100, {100}, 0, 100)},
      {"edges as long as the doubles reach", {{5, 5}, {5, 1e308}, {1e308, 1e308}, {-1e308, 5}},
       lines({5}, 0, 5, {5}, 5, 639)},
      {"infinite and NaN points", {{kInf, 5}, {5, 5}, {kNaN, 5}, {5, -kInf}}, {}},
  };
  for (const Case& c : cases) {
    RgbImage img = grey_image();
    // The 2000 ms limit catches edges that are stepped over their unclipped length rather than
    // clipped to the image first.
    testing::within(2000ms, c.name, [&] { draw_preview_overlay(img, {}, c.polygon); });
    EXPECT_EQ(drawn(img), c.want) << c.name;
    for (const Pixel& p : c.want) {
      // Polygon edges are yellow (255, 255, 0).
      ASSERT_TRUE(has_colour(img, p.first, p.second, 255, 255, 0)) << c.name;
    }
  }
}

TEST(PreviewOverlay, SlantedEdgesInsideTheImageStepAsWhole) {
  // One point per step of at most a pixel along the longer axis, rounded
  // half away from zero: (0, 0) to (10, 4) gives x 0..10 and y = round(0.4 x).
  RgbImage img = grey_image();
  // Out along the slanted edge, a zero-length edge at (10, 4), then back along the same line. The
  // drawn set is therefore just that single line.
  draw_preview_overlay(img, {}, std::vector<Point>{{0, 0}, {10, 4}, {10, 4}, {0, 0}});
  std::set<Pixel> want;
  for (int x = 0; x <= 10; ++x) want.insert({x, static_cast<int>(std::round(0.4 * x))});
  EXPECT_EQ(drawn(img), want);
}

TEST(PreviewOverlay, LeavesAnImageOfAnotherSizeAlone) {
  // A 10x10 image is not the 640x640 preview size. The overlay leaves every byte unchanged.
  RgbImage img{10, 10, std::vector<std::uint8_t>(300, 114)};
  draw_preview_overlay(img, {box(0, 0, 9, 9)}, std::vector<Point>{{0, 0}, {9, 0}, {9, 9}, {0, 9}});
  EXPECT_EQ(img.pixels, std::vector<std::uint8_t>(300, 114));
}

TEST(PreviewJpeg, EncodesABaselineJpegThatDecodesTo640x640) {
  RgbImage img = grey_image();
  const std::vector<Detection> detections = {box(100, 100, 300, 300)};
  const std::optional<std::vector<Point>> polygon = std::vector<Point>{{400, 400}, {600, 400}, {600, 600}, {400, 600}};
  // The direct encoding below uses the same img and matches this output. That shows
  // preview_jpeg_base64 draws the overlay into img before encoding it.
  const auto text = preview_jpeg_base64(img, detections, polygon);
  ASSERT_TRUE(text);
  const auto jpeg = base64_decode(*text);
  ASSERT_TRUE(jpeg) << jpeg.error();
  // The same bytes as encoding the drawn image directly.
  const auto direct = encode_preview_jpeg(img);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(*jpeg, *direct);
  ASSERT_GT(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);

  tjhandle h = tjInitDecompress();
  ASSERT_NE(h, nullptr);
  int w = 0, hgt = 0, subsamp = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(h, jpeg->data(), jpeg->size(), &w, &hgt, &subsamp, &colorspace), 0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(hgt, 640);
  std::vector<std::uint8_t> rgb(640 * 640 * 3);
  ASSERT_EQ(tjDecompress2(h, jpeg->data(), jpeg->size(), rgb.data(), 640, 0, 640, TJPF_RGB, 0), 0)
      << tjGetErrorStr2(h);
  tjDestroy(h);
  // Baseline, not progressive: a start-of-frame 0 marker and no SOF2.
  bool sof0 = false, sof2 = false;
  for (std::size_t i = 0; i + 1 < jpeg->size(); ++i) {
    if ((*jpeg)[i] != 0xFF) continue;
    sof0 = sof0 || (*jpeg)[i + 1] == 0xC0;
    sof2 = sof2 || (*jpeg)[i + 1] == 0xC2;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);

  const auto pixel = [&](int x, int y) { return &rgb[(static_cast<std::size_t>(y) * 640 + x) * 3]; };
  const std::uint8_t* background = pixel(50, 50);
  // JPEG is lossy, so the flat grey is allowed to drift by 4 levels.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(background[c], 114, 4);
  const std::uint8_t* edge = pixel(200, 100);  // on the box's top edge: green
  // After compression the box edge stays clearly green: its green channel exceeds red and blue by
  // more than 60.
  EXPECT_GT(edge[1], edge[0] + 60);
  EXPECT_GT(edge[1], edge[2] + 60);
  const std::uint8_t* side = pixel(400, 500);  // on the polygon's left edge: yellow-ish
  EXPECT_GT(side[0], 130);
  EXPECT_GT(side[1], 130);
}

TEST(PreviewJpeg, AnImageOfTheWrongSizeIsAnEncoderError) {
  // The buffer holds only 100 bytes, not 640 * 640 * 3, so encoding fails and so does the base64
  // path built on it.
  RgbImage img{640, 640, std::vector<std::uint8_t>(100, 0)};
  EXPECT_FALSE(encode_preview_jpeg(img));
  EXPECT_FALSE(preview_jpeg_base64(img, {}, std::nullopt));
}

}  // namespace
}  // namespace velmora::analysis
