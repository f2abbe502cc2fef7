/*
 * Turns a decoded frame into model input. frame_letterbox maps the frame into the reference space.
 * plan_views picks a full view, plus a crop around the area polygon when it has four or more
 * vertices and gives a rectangle wider and taller than 32 pixels. build_view_tensors then fills
 * one tensor per view, spreading rows over tbb workers and timing each view. Blocks of the
 * standard tensor size are recycled through a mutex-guarded free list. letterbox_preview draws a
 * square RGB image of the frame on grey.
 */
#include "analysis/preprocess.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "analysis/view_rows.h"
#include "common/numbers.h"
#include "common/sanitizers.h"

namespace velmora::analysis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The scale fits the source rectangle in the model square without distortion, and the shorter side
// is centred: a 2:1 source fills the width, and its pad_y is a quarter of the side.
InferenceView make_view(ViewKind kind, double x, double y, double w, double h) {
  InferenceView v;
  v.kind = kind;
  v.src_x = x;
  v.src_y = y;
  v.src_w = w;
  v.src_h = h;
  v.scale = std::fmin(kModelSide / w, kModelSide / h);
  v.scaled_w = v.scale * w;
  v.scaled_h = v.scale * h;
  v.pad_x = (kModelSide - v.scaled_w) / 2.0;
  v.pad_y = (kModelSide - v.scaled_h) / 2.0;
  return v;
}

// Grows or shrinks [lo, hi] to its target length (320 to 931 pixels) around
// its centre, then shifts it into [0, size].
void fit_axis(double& lo, double& hi, double size) {
  // lo = 10, hi = 110 grows to lo = −100, hi = 210, then shifts to lo = 0, hi = 320.
  const double len = hi - lo;
  const double target = std::clamp(len, 320.0, 931.0);
  if (target > len) {
    lo -= (target - len) / 2.0;
    hi += (target - len) / 2.0;
  } else if (target < len) {
    const double c = (lo + hi) / 2.0;
    lo = c - target / 2.0;
    hi = c + target / 2.0;
  }
  if (lo < 0) {
    hi += -lo;
    lo = 0;
  }
  if (hi > size) {
    lo -= hi - size;
    hi = size;
    // When the axis is shorter than the target, lo clamps to 0 and the span stays shorter than the
    // target.
    if (lo < 0) lo = 0;
  }
}

std::optional<InferenceView> plan_roi(const FrameLetterbox& lb, const std::vector<Point>& polygon) {
  double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  for (const Point& p : polygon) {
    // Vertices go from reference space back to frame pixels by undoing the letterbox, rounded half
    // up.
    const double px = std::floor((p.x - lb.pad_x) / lb.scale + 0.5);
    const double py = std::floor((p.y - lb.pad_y) / lb.scale + 0.5);
    min_x = std::fmin(min_x, px);
    max_x = std::fmax(max_x, px);
    min_y = std::fmin(min_y, py);
    max_y = std::fmax(max_y, py);
  }
  // The margin is 6% of the box's smaller side, but at least 20: a 500 by 300 box gives 18 and so
  // 20, while 1000 by 800 gives 48.
  double m = std::floor(std::fmin(max_x - min_x, max_y - min_y) * 0.06 + 0.5);
  m = std::fmax(m, 20.0);
  // The box is clamped into the frame before fit_axis resizes it.
  double x0 = std::fmax(min_x - m, 0.0);
  double y0 = std::fmax(min_y - m, 0.0);
  double x1 = std::fmin(max_x + m, lb.width);
  double y1 = std::fmin(max_y + m, lb.height);
  fit_axis(x0, x1, lb.width);
  fit_axis(y0, y1, lb.height);
  const double rx0 = std::floor(x0 + 0.5), rx1 = std::floor(x1 + 0.5);
  const double ry0 = std::floor(y0 + 0.5), ry1 = std::floor(y1 + 0.5);
  const double w = rx1 - rx0, h = ry1 - ry0;
  // Coordinates far outside the reference space can leave no finite
  // rectangle; such a crop could not be decoded or sampled, so it is no view.
  if (!std::isfinite(rx0) || !std::isfinite(ry0) || !std::isfinite(w) || !std::isfinite(h)) {
    return std::nullopt;
  }
  // A crop 32 pixels or narrower in either direction gives no view.
  if (w <= 32 || h <= 32) return std::nullopt;
  return make_view(ViewKind::roi, rx0, ry0, w, h);
}

inline const std::uint8_t* pixel_at(const FramePixels& f, std::int64_t x, std::int64_t y) {
  // Each axis goes through decoded_index with the full size, crop offset and decoded size; the
  // result addresses a row-major buffer of 3 bytes per pixel.
  const std::uint64_t lx = decoded_index(x, f.full_width, f.crop_x, f.width);
  const std::uint64_t ly = decoded_index(y, f.full_height, f.crop_y, f.height);
  return f.pixels.data() + (ly * f.width + lx) * 3;
}

}  // namespace

namespace {

// At most 16 free blocks are kept; more are returned to the allocator.
constexpr std::size_t kKeptTensorBlocks = 16;

struct TensorBlocks {
  std::mutex mutex;
  std::vector<float*> free;
};

// The pool is created on first use and never deleted.
TensorBlocks& tensor_blocks() {
  static auto* blocks = new TensorBlocks();  // outlives every tensor
  return *blocks;
}

}  // namespace

// Only blocks of exactly kTensorValues floats are pooled; a reused block still holds the previous
// tensor's values.
float* acquire_tensor_block(std::size_t n) {
  if (n == kTensorValues) {
    TensorBlocks& blocks = tensor_blocks();
    std::lock_guard lock(blocks.mutex);
    if (!blocks.free.empty()) {
      float* p = blocks.free.back();
      blocks.free.pop_back();
      return p;
    }
  }
  return std::allocator<float>().allocate(n);
}

// n must equal the size given to acquire, since the allocator frees by size.
void release_tensor_block(float* p, std::size_t n) {
  if (n == kTensorValues) {
    TensorBlocks& blocks = tensor_blocks();
    std::lock_guard lock(blocks.mutex);
    if (blocks.free.size() < kKeptTensorBlocks) {
      blocks.free.push_back(p);
      return;
    }
  }
  std::allocator<float>().deallocate(p, n);
}

// Padding takes the model grey after the same normalisation as a pixel, per channel.
float padding_value(int channel) {
  return engine::normalised_input(engine::kModelInputGrey, channel);
}

FrameLetterbox frame_letterbox(double width, double height) {
  FrameLetterbox lb;
  lb.width = width;
  lb.height = height;
  // A 1920 by 1080 frame gets scale R/1920 and pad_y 0.21875R, where R is kReferenceSide.
  lb.scale = std::fmin(kReferenceSide / width, kReferenceSide / height);
  lb.pad_x = (kReferenceSide - lb.scale * width) / 2.0;
  lb.pad_y = (kReferenceSide - lb.scale * height) / 2.0;
  return lb;
}

std::vector<InferenceView> plan_views(const FrameLetterbox& letterbox,
                                      const std::optional<std::vector<Point>>& area_polygon,
                                      bool crop_only_with_roi) {
  std::optional<InferenceView> roi;
  // A polygon with fewer than four vertices is ignored, so no crop is planned.
  if (area_polygon && area_polygon->size() >= 4) roi = plan_roi(letterbox, *area_polygon);
  // crop_only_with_roi drops the full view only when a crop exists; otherwise the full view is
  // used alone.
  if (roi && crop_only_with_roi) return {*roi};
  std::vector<InferenceView> plan;
  plan.push_back(make_view(ViewKind::full, 0, 0, letterbox.width, letterbox.height));
  if (roi) plan.push_back(*roi);
  return plan;
}

Rgb sample_pixel(const FramePixels& frame, std::int64_t x, std::int64_t y) {
  constexpr float grey = engine::kModelInputGrey;
  // An unreadable frame samples as grey everywhere.
  if (!frame_readable(frame)) return {grey, grey, grey};
  const std::uint8_t* p = pixel_at(frame, x, y);
  return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

void normalize_view_row(const InferenceView& view, const FramePixels& frame, std::size_t y,
                        std::span<float> tensor) {
  // Fills one row the same way the parallel loop below does.
  ViewRows(view, frame).fill(y, tensor);
}

std::vector<ViewTensor> build_view_tensors(const std::vector<InferenceView>& plan,
                                           const FramePixels& frame) {
  std::vector<ViewTensor> out;
  out.reserve(plan.size());
  for (const InferenceView& view : plan) {
    const auto start = std::chrono::steady_clock::now();
    ViewTensor vt;
    vt.view = view;
    vt.data.resize(kTensorValues);
    std::span<float> data(vt.data);
    const ViewRows rows(view, frame);
    int handover = 0;
    // mark_handover and mark_takeover bracket the work passed to tbb workers and taken back once
    // parallel_for returns.
    mark_handover(&handover);
    // Rows 0 to kModelSize are split into ranges across tbb workers, and each row is filled by one
    // call.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kModelSize),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        mark_takeover(&handover);
                        for (std::size_t y = range.begin(); y != range.end(); ++y) rows.fill(y, data);
                        mark_handover(&handover);
                      });
    mark_takeover(&handover);
    // prep_ms covers this view's whole fill, in milliseconds.
    vt.prep_ms =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0;
    out.push_back(std::move(vt));
  }
  return out;
}

// Each output pixel takes the source pixel under its centre. Pixels in the letterbox margins, or
// outside the decoded crop, stay grey.
RgbImage letterbox_preview(const FramePixels& frame, std::size_t n) {
  RgbImage img;
  img.width = n;
  img.height = n;
  img.pixels.assign(n * n * 3, engine::kModelInputGrey);
  const double nd = static_cast<double>(n);
  const double w = static_cast<double>(frame.full_width);
  const double h = static_cast<double>(frame.full_height);
  const double s = std::fmin(nd / w, nd / h);
  const double pad_x = (nd - s * w) / 2.0;
  const double pad_y = (nd - s * h) / 2.0;
  const double cx0 = static_cast<double>(frame.crop_x);
  const double cy0 = static_cast<double>(frame.crop_y);
  const double cx1 = cx0 + static_cast<double>(frame.width);
  const double cy1 = cy0 + static_cast<double>(frame.height);
  for (std::size_t i = 0; i < n; ++i) {
    const double sy = std::floor((static_cast<double>(i) + 0.5 - pad_y) / s);
    if (sy < 0 || sy >= h) continue;
    for (std::size_t j = 0; j < n; ++j) {
      const double sx = std::floor((static_cast<double>(j) + 0.5 - pad_x) / s);
      if (sx < 0 || sx >= w) continue;
      // Coordinates in the full frame that lie outside the decoded crop are left grey.
      if (!(cx0 <= sx && sx < cx1 && cy0 <= sy && sy < cy1)) continue;
      const Rgb p = sample_pixel(frame, saturating_cast<std::int64_t>(sx),
                                 saturating_cast<std::int64_t>(sy));
      std::uint8_t* out = img.pixels.data() + (i * n + j) * 3;
      // Samples are clamped to 0–255 before narrowing to bytes.
      out[0] = static_cast<std::uint8_t>(std::clamp(p.r, 0.0f, 255.0f));
      out[1] = static_cast<std::uint8_t>(std::clamp(p.g, 0.0f, 255.0f));
      out[2] = static_cast<std::uint8_t>(std::clamp(p.b, 0.0f, 255.0f));
    }
  }
  return img;
}

}  // namespace velmora::analysis
