// View plans, tensor values and previews of decoded frames.
#include "analysis/preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velmora::analysis {
namespace {

// A frame whose pixel (x, y) of the full frame has a value that differs from
// its neighbours in every channel.
std::uint8_t pattern(std::uint64_t x, std::uint64_t y, int c) {
  // Reducing modulo 251 keeps the value below 256, so the cast to uint8 never wraps. The channel
  // term c * 50 gives the three channels different values at the same position.
  return static_cast<std::uint8_t>((x * 7 + y * 13 + static_cast<std::uint64_t>(c) * 50 + x * y) % 251);
}

// Owns the pixels; `frame` is refreshed to point at them wherever the object lives.
struct OwnedFrame {
  std::vector<std::uint8_t> pixels;
  FramePixels geometry;
  FramePixels view() const {
    FramePixels f = geometry;
    f.pixels = pixels;
    return f;
  }
};

// The decoded area (cx, cy, w, h) of a full frame of fw x fh pixels.
OwnedFrame make_frame(std::uint64_t fw, std::uint64_t fh, std::uint64_t cx, std::uint64_t cy,
                      std::uint64_t w, std::uint64_t h) {
  OwnedFrame f;
  // Tightly packed interleaved RGB, row after row, with no row padding.
  f.pixels.resize(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      // Values come from full-frame coordinates (cx + x, cy + y), not buffer coordinates. A
      // correct sample of full-frame pixel (X, Y) therefore reads pattern(X, Y) whatever the crop
      // origin is.
      for (int c = 0; c < 3; ++c) f.pixels[(y * w + x) * 3 + c] = pattern(cx + x, cy + y, c);
    }
  }
  // Brace order is pixels, decoded width and height, crop origin x and y, then full-frame width
  // and height. The pixels stay empty here and are filled in by view().
  f.geometry = {{}, w, h, cx, cy, fw, fh};
  return f;
}

OwnedFrame uniform_frame(std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b) {
  OwnedFrame f;
  f.pixels.resize(w * h * 3);
  for (std::size_t i = 0; i < f.pixels.size(); i += 3) {
    f.pixels[i] = r;
    f.pixels[i + 1] = g;
    f.pixels[i + 2] = b;
  }
  // The decoded area is the whole frame, with its origin at (0, 0).
  f.geometry = {{}, w, h, 0, 0, w, h};
  return f;
}

// The tensor value at (c, y, x), computed from the definition one position at
// a time, reading the full-frame pattern clamped into the decoded area.
float naive_value(const InferenceView& v, const FramePixels& f, int c, int y, int x) {
  // Positions outside the scaled image band take the normalised grey 114 of this channel.
  const float pad = engine::normalised_input(114.0f, c);
  // Tensor positions are sampled at pixel centres, hence the +0.5. A centre exactly on pad +
  // scaled size already counts as padding.
  const double yc = y + 0.5, xc = x + 0.5;
  if (yc < v.pad_y || yc >= v.pad_y + v.scaled_h) return pad;
  if (xc < v.pad_x || xc >= v.pad_x + v.scaled_w) return pad;
  // This maps the tensor centre back into source pixels, then subtracts 0.5 to reach index space.
  // Example for the full view of 1920x1080: src_w / scaled_w is 1920 / 512 = 3.75, so tensor x = 0
  // gives 0.5 * 3.75 - 0.5 = 1.375.
  const double sx = (xc - v.pad_x) * (v.src_w / v.scaled_w) + v.src_x - 0.5;
  const double sy = (yc - v.pad_y) * (v.src_h / v.scaled_h) + v.src_y - 0.5;
  const auto read = [&](double px, double py) {
    // The position is clamped into the full frame first and then into the decoded crop. Example
    // with full width 100, crop_x 10 and width 30: p = 500 becomes 99, then clamp(89, 0, 29) + 10
    // = 39. p = -5 becomes 0, then clamp(-10, 0, 29) + 10 = 10.
    const auto clamp_into = [](double p, double full, double crop, double size) {
      p = std::clamp(p, 0.0, full - 1);
      return std::clamp(p - crop, 0.0, size - 1) + crop;
    };
    const double qx = clamp_into(px, f.full_width, f.crop_x, f.width);
    const double qy = clamp_into(py, f.full_height, f.crop_y, f.height);
    return static_cast<float>(
        pattern(static_cast<std::uint64_t>(qx), static_cast<std::uint64_t>(qy), c));
  };
  // Bilinear interpolation between the four neighbours of (sx, sy). The fractional parts fx and fy
  // are the weights toward the right column and the lower row.
  const double x0 = std::floor(sx), y0 = std::floor(sy);
  const float fx = static_cast<float>(sx - x0), fy = static_cast<float>(sy - y0);
  const float top = read(x0, y0) + (read(x0 + 1, y0) - read(x0, y0)) * fx;
  const float bottom = read(x0, y0 + 1) + (read(x0 + 1, y0 + 1) - read(x0, y0 + 1)) * fx;
  float value = top + (bottom - top) * fy;
  // The interpolated value is clamped to 0..255 and rounded to a whole level before normalising.
  // The tensor must match this rounded level, not the raw blend.
  value = value < 0 ? 0 : value > 255 ? 255 : std::round(value);
  return engine::normalised_input(value, c);
}

// Planar layout: channel c starts at c * kPlaneValues, and each row holds 512 values.
float at(const ViewTensor& t, int c, int y, int x) {
  return t.data[static_cast<std::size_t>(c) * kPlaneValues + static_cast<std::size_t>(y) * 512 +
                static_cast<std::size_t>(x)];
}

// Polygon in reference coordinates around the frame-pixel box (x0, y0)-(x1, y1).
std::vector<Point> box_polygon(const FrameLetterbox& lb, double x0, double y0, double x1, double y1) {
  // Frame pixels go to reference space by the letterbox scale plus its padding. These are the
  // coordinates that plan_views receives.
  const auto ref = [&](double x, double y) {
    return Point{x * lb.scale + lb.pad_x, y * lb.scale + lb.pad_y};
  };
  return {ref(x0, y0), ref(x1, y0), ref(x1, y1), ref(x0, y1)};
}

TEST(Preprocess, PaddingValuesAndLetterbox) {
  EXPECT_FLOAT_EQ(padding_value(0), -0.16568205f);
  EXPECT_FLOAT_EQ(padding_value(1), -0.039915953f);
  EXPECT_FLOAT_EQ(padding_value(2), 0.18248373f);

  // 640 / 1920 gives a scale of 1/3. The 1080 rows then fill 360, leaving (640 - 360) / 2 = 140 of
  // padding above and below.
  const FrameLetterbox lb = frame_letterbox(1920, 1080);
  EXPECT_DOUBLE_EQ(lb.scale, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(lb.pad_x, 0.0);
  EXPECT_DOUBLE_EQ(lb.pad_y, 140.0);
  // The full view maps 1920 onto 512, a scale of 512 / 1920. The height becomes 1080 * 512 / 1920
  // = 288, so pad_y is (512 - 288) / 2 = 112.
  const auto plan = plan_views(lb, std::nullopt, false);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].kind, ViewKind::full);
  EXPECT_DOUBLE_EQ(plan[0].scale, 512.0 / 1920.0);
  EXPECT_DOUBLE_EQ(plan[0].scaled_w, 512.0);
  EXPECT_DOUBLE_EQ(plan[0].scaled_h, 288.0);
  EXPECT_DOUBLE_EQ(plan[0].pad_x, 0.0);
  EXPECT_DOUBLE_EQ(plan[0].pad_y, 112.0);
}

TEST(Preprocess, PlansViews) {
  struct Case {
    const char* name;
    double fw, fh;
    std::optional<std::vector<Point>> polygon;
    bool crop_only;
    std::vector<ViewKind> kinds;
    double rx, ry, rw, rh;  // the ROI's source rectangle when there is one
  };
  const FrameLetterbox hd = frame_letterbox(1920, 1080);
  const FrameLetterbox uhd = frame_letterbox(3840, 2160);
  const FrameLetterbox thin = frame_letterbox(1920, 32);
  std::vector<Point> three = box_polygon(hd, 500, 300, 600, 350);
  // Dropping the fourth corner leaves three points. The cases below expect no ROI view for it, and
  // a full view even when crop_only is set.
  three.pop_back();
  // Worked numbers for these cases. The 100x50 box is centred at (550, 325), so a 320 square
  // starts at (390, 165). The 2000-wide UHD box is centred at x 1900, giving 1900 - 931 / 2 =
  // 1434.5, rounded to 1435. The left-edge start -110 is pushed to 0. The right edge ends at 1920,
  // so it starts at 1600. The unbounded polygon gives (1920 - 931) / 2 = 494.5 and (1080 - 931) /
  // 2 = 74.5, rounded to 495 and 75.
  const std::vector<Case> cases = {
      {"no polygon", 1920, 1080, std::nullopt, true, {ViewKind::full}, 0, 0, 0, 0},
      {"three points, crop only", 1920, 1080, three, true, {ViewKind::full}, 0, 0, 0, 0},
      {"100x50 box grows to 320", 1920, 1080, box_polygon(hd, 500, 300, 600, 350), false,
       {ViewKind::full, ViewKind::roi}, 390, 165, 320, 320},
      {"crop only", 1920, 1080, box_polygon(hd, 500, 300, 600, 350), true, {ViewKind::roi}, 390,
       165, 320, 320},
      {"2000 wide shrinks to 931", 3840, 2160, box_polygon(uhd, 900, 1000, 2900, 1100), false,
       {ViewKind::full, ViewKind::roi}, 1435, 890, 931, 320},
      {"left edge", 1920, 1080, box_polygon(hd, 0, 500, 100, 550), false,
       {ViewKind::full, ViewKind::roi}, 0, 365, 320, 320},
      {"right edge", 1920, 1080, box_polygon(hd, 1850, 500, 1919, 550), false,
       {ViewKind::full, ViewKind::roi}, 1600, 365, 320, 320},
      {"frame 32 high", 1920, 32, box_polygon(thin, 500, 0, 600, 30), true, {ViewKind::full}, 0,
       0, 0, 0},
      {"beyond the frame on every side", 1920, 1080,
       std::vector<Point>{{1e308, 0}, {-1e308, 0}, {1e308, 1e308}, {0, -1e308}}, false,
       {ViewKind::full, ViewKind::roi}, 495, 75, 931, 931},
      {"no finite rectangle", 1920, 1080,
       std::vector<Point>{{1e308, 300}, {1e308, 300}, {1e308, 350}, {1e308, 350}}, true,
       {ViewKind::full}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto plan = plan_views(frame_letterbox(c.fw, c.fh), c.polygon, c.crop_only);
    ASSERT_EQ(plan.size(), c.kinds.size()) << c.name;
    for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i].kind, c.kinds[i]) << c.name;
    // A full view always takes the whole frame as its source.
    if (plan[0].kind == ViewKind::full) {
      EXPECT_EQ(plan[0].src_w, c.fw) << c.name;
      EXPECT_EQ(plan[0].src_h, c.fh) << c.name;
    }
    // An ROI view, when planned, is the last one. Plans that hold only a full view have nothing
    // more to check.
    const InferenceView& roi = plan.back();
    if (roi.kind != ViewKind::roi) continue;
    EXPECT_EQ(roi.src_x, c.rx) << c.name;
    EXPECT_EQ(roi.src_y, c.ry) << c.name;
    EXPECT_EQ(roi.src_w, c.rw) << c.name;
    EXPECT_EQ(roi.src_h, c.rh) << c.name;
    EXPECT_DOUBLE_EQ(roi.scale, std::min(512.0 / c.rw, 512.0 / c.rh)) << c.name;
  }
  const auto plan = plan_views(hd, box_polygon(hd, 500, 300, 600, 350), false);
  // The 320x320 ROI gives 512 / 320 = 1.6. The square fills the tensor exactly, so there is no
  // horizontal padding.
  EXPECT_DOUBLE_EQ(plan[1].scale, 1.6);
  EXPECT_DOUBLE_EQ(plan[1].pad_x, 0.0);
}

TEST(Preprocess, FullViewRowsOfA1080pFrame) {
  const OwnedFrame f = uniform_frame(1920, 1080, 200, 100, 50);
  const auto tensors = build_view_tensors(plan_views(frame_letterbox(1920, 1080), std::nullopt, false), f.view());
  ASSERT_EQ(tensors.size(), 1u);
  const ViewTensor& t = tensors[0];
  ASSERT_EQ(t.data.size(), kTensorValues);
  // The tensor records a positive preparation time.
  EXPECT_GT(t.prep_ms, 0.0);
  const float image[3] = {engine::normalised_input(200, 0), engine::normalised_input(100, 1),
                          engine::normalised_input(50, 2)};
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 512; ++y) {
      // Rows 112 through 399 are the 288 image rows. A uniform frame makes every interpolated
      // value equal the input colour, so each position is either exactly the image value or
      // exactly padding.
      const bool in_image = y >= 112 && y <= 399;
      for (int x : {0, 1, 255, 510, 511}) {
        EXPECT_EQ(at(t, c, y, x), in_image ? image[c] : padding_value(c)) << c << "," << y << "," << x;
      }
    }
  }
}

TEST(Preprocess, TensorsMatchTheNaiveReference) {
  // Frames and views that reach every path of the row filling: image columns
  // starting and ending off a multiple of 8, rows reading the last row of the
  // buffer, neighbours clamped at every edge of the frame and of a decoded
  // crop, upscaling and downscaling.
  struct Case {
    const char* name;
    OwnedFrame frame;
    std::vector<Point> polygon;  // frame-pixel box, taken to the reference space
  };
  const auto box = [](double x0, double y0, double x1, double y1) {
    return std::vector<Point>{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  };
  const std::vector<Case> cases = {
      {"whole frame decoded", make_frame(1920, 1080, 0, 0, 1920, 1080), box(500, 300, 600, 350)},
      // Only the ROI and its margin were decoded: the crop origin is not (0, 0).
      {"ROI decoded at (388, 164)", make_frame(1920, 1080, 388, 164, 324, 322),
       box(500, 300, 600, 350)},
      {"odd frame size", make_frame(1917, 1079, 3, 5, 1900, 1070), box(500, 300, 600, 350)},
      {"portrait, ROI in the bottom-right corner", make_frame(1080, 1920, 0, 0, 1080, 1920),
       box(900, 1800, 1079, 1919)},
      {"columns 0 to 510", make_frame(999, 1001, 0, 0, 999, 1001), box(10, 10, 300, 200)},
      {"tiny frame", make_frame(7, 5, 0, 0, 7, 5), {}},
      {"wide strip, ROI at the bottom edge", make_frame(1000, 333, 0, 0, 1000, 333),
       box(600, 290, 990, 332)},
  };
  for (const Case& c : cases) {
    const FramePixels frame = c.frame.view();
    const FrameLetterbox lb =
        frame_letterbox(static_cast<double>(frame.full_width), static_cast<double>(frame.full_height));
    std::optional<std::vector<Point>> polygon;
    if (!c.polygon.empty()) {
      polygon = box_polygon(lb, c.polygon[0].x, c.polygon[0].y, c.polygon[2].x, c.polygon[2].y);
    }
    const auto plan = plan_views(lb, polygon, false);
    // One full view without a polygon, and a full view plus an ROI view with one.
    ASSERT_EQ(plan.size(), c.polygon.empty() ? 1u : 2u) << c.name;
    const auto tensors = build_view_tensors(plan, frame);
    ASSERT_EQ(tensors.size(), plan.size());
    for (std::size_t v = 0; v < plan.size(); ++v) {
      EXPECT_EQ(tensors[v].view.kind, plan[v].kind);
      int mismatches = 0;
      for (int ch = 0; ch < 3; ++ch) {
        for (int y = 0; y < 512; ++y) {
          for (int x = 0; x < 512; ++x) {
            const float want = naive_value(plan[v], frame, ch, y, x);
            // Every mismatch is counted, but only the first three of each view are reported, to
            // keep a wrong tensor from flooding the output.
            if (at(tensors[v], ch, y, x) != want && ++mismatches <= 3) {
              ADD_FAILURE() << c.name << " view " << v << " at " << ch << "," << y << "," << x
                            << ": " << at(tensors[v], ch, y, x) << " != " << want;
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << c.name << " view " << v;
    }
    // One row on its own gives the same values as the whole tensor.
    TensorData row(kTensorValues);
    const std::size_t y = 256;
    normalize_view_row(plan.back(), frame, y, row);
    for (int ch = 0; ch < 3; ++ch) {
      for (std::size_t x = 0; x < 512; ++x) {
        const std::size_t i = static_cast<std::size_t>(ch) * kPlaneValues + y * 512 + x;
        // Only the three channel rows at y = 256 are compared. Everything else in the buffer is
        // left unchecked.
        ASSERT_EQ(row[i], tensors.back().data[i]) << c.name << " " << ch << "," << x;
      }
    }
  }
}

TEST(Preprocess, SamplesPixelsClampedIntoTheDecodedArea) {
  const OwnedFrame f = make_frame(100, 80, 10, 20, 30, 40);
  struct Case {
    std::int64_t x, y;
    std::uint64_t want_x, want_y;  // full-frame position read
  };
  // Each case gives the coordinates asked for, then the full-frame position actually read. For
  // this crop at (10, 20), 30x40 inside a 100x80 frame: (-5, -5) clamps to the crop origin (10,
  // 20). (500, 25) clamps to the last crop column, 10 + 30 - 1 = 39. (0, 100000) reaches the last
  // crop row, 59. The INT64 extremes clamp to (39, 20) without overflowing.
  const std::vector<Case> cases = {
      {-5, -5, 10, 20},   {15, 25, 15, 25},   {500, 25, 39, 25},  {39, 59, 39, 59},
      {40, 60, 39, 59},   {0, 100000, 10, 59}, {INT64_MAX, INT64_MIN, 39, 20},
  };
  for (const Case& c : cases) {
    const Rgb p = sample_pixel(f.view(), c.x, c.y);
    EXPECT_EQ(p.r, pattern(c.want_x, c.want_y, 0)) << c.x << "," << c.y;
    EXPECT_EQ(p.g, pattern(c.want_x, c.want_y, 1)) << c.x << "," << c.y;
    EXPECT_EQ(p.b, pattern(c.want_x, c.want_y, 2)) << c.x << "," << c.y;
  }
}

TEST(Preprocess, FramesWithoutPixelsGivePadding) {
  // Ten bytes is far short of the 1920 * 1080 * 3 that the geometry claims.
  std::vector<std::uint8_t> few(10, 255);
  const std::vector<FramePixels> frames = {
      {{}, 0, 1080, 0, 0, 0, 1080},        // zero width
      {{}, 1920, 0, 0, 0, 1920, 0},        // zero height
      {{}, 0, 0, 0, 0, 0, 0},              // nothing at all
      {few, 1920, 1080, 0, 0, 1920, 1080}, // a buffer shorter than its size
  };
  for (const FramePixels& f : frames) {
    // A frame without usable pixels samples as grey 114 in every channel.
    const Rgb p = sample_pixel(f, 3, 3);
    EXPECT_EQ(p.r, 114.0f);
    EXPECT_EQ(p.b, 114.0f);
    const FrameLetterbox lb = frame_letterbox(static_cast<double>(f.full_width),
                                              static_cast<double>(f.full_height));
    // This polygon covers the whole 640 reference square, so the plan may include an ROI view.
    // Whatever views are built must hold nothing but padding.
    const auto plan = plan_views(lb, std::vector<Point>{{0, 0}, {640, 0}, {640, 640}, {0, 640}}, false);
    for (const ViewTensor& t : build_view_tensors(plan, f)) {
      for (int c = 0; c < 3; ++c) {
        const auto begin = t.data.begin() + c * static_cast<std::ptrdiff_t>(kPlaneValues);
        EXPECT_TRUE(std::all_of(begin, begin + static_cast<std::ptrdiff_t>(kPlaneValues),
                                [&](float v) { return v == padding_value(c); }))
            << f.width << "x" << f.height << " channel " << c;
      }
    }
    // The preview of such a frame is uniformly grey 114.
    const RgbImage preview = letterbox_preview(f, 640);
    EXPECT_TRUE(std::all_of(preview.pixels.begin(), preview.pixels.end(),
                            [](std::uint8_t b) { return b == 114; }));
  }
}

TEST(Preprocess, PreviewIsGreyOutsideTheDecodedArea) {
  // Only the area 324x322 at (388, 164) was decoded. Preview pixels that map outside it must be
  // grey, and those inside must show the pattern.
  const OwnedFrame f = make_frame(1920, 1080, 388, 164, 324, 322);
  const RgbImage img = letterbox_preview(f.view(), 640);
  ASSERT_EQ(img.pixels.size(), 640u * 640u * 3u);
  // Preview pixel (i, j) shows frame pixel floor((j + .5) * 3), floor((i + .5 - 140) * 3).
  for (std::size_t i = 0; i < 640; i += 7) {
    for (std::size_t j = 0; j < 640; j += 5) {
      // The preview scale is 1/3, so each preview pixel steps 3 frame pixels, with 140 rows of
      // letterbox padding on top. The loops sample every 7th row and every 5th column.
      const double sy = std::floor((i + 0.5 - 140.0) * 3.0);
      const double sx = std::floor((j + 0.5) * 3.0);
      const bool inside = sy >= 164 && sy < 164 + 322 && sx >= 388 && sx < 388 + 324;
      const std::uint8_t* p = &img.pixels[(i * 640 + j) * 3];
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t want =
            inside ? pattern(static_cast<std::uint64_t>(sx), static_cast<std::uint64_t>(sy), c) : 114;
        EXPECT_EQ(p[c], want) << i << "," << j << "," << c;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::analysis
