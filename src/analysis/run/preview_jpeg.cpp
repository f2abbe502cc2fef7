#include "analysis/run/preview_jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/numbers.h"

namespace velmora::analysis {

namespace {

constexpr std::size_t kSide = kPreviewSide;  // 640
constexpr double kLast = static_cast<double>(kSide - 1);
constexpr std::size_t kDrawnBoxes = 5;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kBoxColour{0, 255, 0};
constexpr Colour kPolygonColour{255, 255, 0};

void put(RgbImage& image, std::size_t x, std::size_t y, Colour c) {
  std::uint8_t* p = image.pixels.data() + (y * kSide + x) * 3;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
}

// Rounded half away from zero, then limited to 0..639; NaN is 0.
std::size_t to_pixel(double v) {
  const double r = std::round(v);
  if (!(r >= 0)) return 0;
  return static_cast<std::size_t>(std::min(r, kLast));
}

void draw_box(RgbImage& image, const Detection& d) {
  const std::size_t x1 = to_pixel(d.x1), y1 = to_pixel(d.y1);
  const std::size_t x2 = to_pixel(d.x2), y2 = to_pixel(d.y2);
  const std::size_t last = kSide - 1;
  if (x1 <= x2) {
    for (std::size_t x = x1; x <= x2; ++x) {
      for (std::size_t y : {y1, std::min(y1 + 1, last), y2, y2 == 0 ? 0 : y2 - 1}) {
        put(image, x, y, kBoxColour);
      }
    }
  }
  if (y1 <= y2) {
    for (std::size_t y = y1; y <= y2; ++y) {
      for (std::size_t x : {x1, std::min(x1 + 1, last), x2, x2 == 0 ? 0 : x2 - 1}) {
        put(image, x, y, kBoxColour);
      }
    }
  }
}

// The points of the segment from `s` to `e`, one per step of at most one
// pixel along the longer axis, each rounded half away from zero; points
// outside the image are skipped.
void step_segment(RgbImage& image, Point s, Point e) {
  const double dx = e.x - s.x, dy = e.y - s.y;
  std::uint64_t steps = saturating_cast<std::uint64_t>(std::ceil(std::fmax(std::fabs(dx), std::fabs(dy))));
  steps = std::max<std::uint64_t>(steps, 1);
  for (std::uint64_t j = 0; j <= steps; ++j) {
    const double t = static_cast<double>(j) / static_cast<double>(steps);
    const double px = std::round(s.x + dx * t), py = std::round(s.y + dy * t);
    if (px >= 0 && px <= kLast && py >= 0 && py <= kLast) {
      put(image, static_cast<std::size_t>(px), static_cast<std::size_t>(py), kPolygonColour);
    }
  }
}

// Stepping a whole edge takes one step per pixel of its length, which for a
// far-off point (1e15) never ends. The edge is first cut (Liang-Barsky) to
// the area whose points round into the image, so stepping covers at most the
// image's diagonal; an edge inside the image is stepped unchanged. An edge
// with a coordinate that is not finite has no point in the image.
void draw_edge(RgbImage& image, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(dx) || !std::isfinite(dy)) return;
  constexpr double lo = -0.5, hi = kLast + 0.5;
  double t0 = 0, t1 = 1;
  const auto clip = [&](double p, double q) {  // keeps the part where p * t <= q
    if (p == 0) return q >= 0;
    const double r = q / p;
    if (p < 0) {
      t0 = std::max(t0, r);
    } else {
      t1 = std::min(t1, r);
    }
    return t0 <= t1;
  };
  if (!clip(-dx, a.x - lo) || !clip(dx, hi - a.x) || !clip(-dy, a.y - lo) || !clip(dy, hi - a.y)) {
    return;
  }
  const Point s = t0 > 0 ? Point{a.x + dx * t0, a.y + dy * t0} : a;
  const Point e = t1 < 1 ? Point{a.x + dx * t1, a.y + dy * t1} : b;
  step_segment(image, s, e);
}

}  // namespace

void draw_preview_overlay(RgbImage& image, const std::vector<Detection>& detections,
                          const std::optional<std::vector<Point>>& area_polygon) {
  if (image.width != kSide || image.height != kSide || image.pixels.size() != kSide * kSide * 3) {
    return;
  }
  const std::size_t boxes = std::min(detections.size(), kDrawnBoxes);
  for (std::size_t i = 0; i < boxes; ++i) draw_box(image, detections[i]);
  if (!area_polygon || area_polygon->size() < 4) return;
  const std::vector<Point>& polygon = *area_polygon;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    draw_edge(image, polygon[i], polygon[(i + 1) % polygon.size()]);
  }
}

Result<std::vector<std::uint8_t>> encode_preview_jpeg(const RgbImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535 ||
      image.pixels.size() != image.width * image.height * 3) {
    return fail(fmt::format("cannot encode a {}x{} image of {} bytes as JPEG", image.width,
                            image.height, image.pixels.size()));
  }
  tjhandle handle = tjInitCompress();
  if (!handle) return fail(fmt::format("JPEG encoder: {}", tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Flags 0: a baseline (not progressive) file.
  const int rc = tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_420,
                             kPreviewJpegQuality, 0);
  Result<std::vector<std::uint8_t>> out;
  if (rc != 0) {
    out = fail(fmt::format("JPEG encoder: {}", tjGetErrorStr2(handle)));
  } else {
    out = std::vector<std::uint8_t>(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

std::optional<std::string> preview_jpeg_base64(RgbImage& image,
                                               const std::vector<Detection>& detections,
                                               const std::optional<std::vector<Point>>& area_polygon) {
  draw_preview_overlay(image, detections, area_polygon);
  const auto jpeg = encode_preview_jpeg(image);
  if (!jpeg) return std::nullopt;
  return base64_encode(*jpeg);
}

}  // namespace velmora::analysis
