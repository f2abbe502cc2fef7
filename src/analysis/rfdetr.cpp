/*
 * Turns one view's raw RF-DETR output into detections and maps the detections of an ROI view into
 * the frame's reference space. decode_detections scores each query by the sigmoid of its best
 * logit, leaving out the last column. It keeps queries scoring 0.5 or more and scales their boxes
 * from fractions to 640 pixels. It then drops weaker same-class boxes that overlap a kept one, and
 * finally filters by size and shape and rounds. map_crop_detections undoes the ROI view's
 * placement and the frame's letterbox, then filters and rounds through the same passes_shape and
 * round_half_up.
 */
#include "analysis/rfdetr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace velmora::analysis {

namespace {

constexpr double kScoreThreshold = 0.5;
constexpr double kBoxScale = 640.0;
constexpr double kIouThreshold = 0.5;
constexpr double kMinArea = 15.0;
constexpr double kMaxSideRatio = 1.8;
// ROI detections come out in 640 space while the view's pad and scale are in 512 model space;
// dividing by 1.25 converts between them, so 640 becomes 512.
constexpr double kRoiFactor = 1.25;  // 640 / 512

struct DetectionCandidate {
  double score = 0;
  std::uint64_t class_index = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

double box_area(const DetectionCandidate& c) { return (c.x2 - c.x1) * (c.y2 - c.y1); }

double iou(const DetectionCandidate& a, const DetectionCandidate& b) {
  const double iw = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const double ih = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const double inter = iw * ih;
  const double uni = box_area(a) + box_area(b) - inter;
  // A zero, negative or NaN union gives 0, so degenerate boxes never suppress anything.
  if (!(uni > 0)) return 0;
  return inter / uni;
}

bool passes_shape(double w, double h) {
  // The shorter side is floored at 1 in the ratio so sub-pixel sides cannot blow it up; a 4x4 box
  // (area 16, ratio 1) passes, a 6x3 box (ratio 2) fails.
  return w * h >= kMinArea && std::max(w, h) / std::max(std::min(w, h), 1.0) <= kMaxSideRatio;
}

double round_half_up(double v) { return std::floor(v + 0.5); }

}  // namespace

Result<std::vector<Detection>> decode_detections(std::span<const float> logits, std::size_t width,
                                                 std::span<const float> boxes) {
  if (width <= 1) {
    return std::unexpected(
        fmt::format("RF-DETR logits must have at least 2 columns; got width {}", width));
  }
  const std::size_t queries = boxes.size() / 4;
  if (logits.size() % width != 0 || logits.size() / width != queries) {
    return std::unexpected(fmt::format("RF-DETR logits and boxes disagree on num_queries: {} vs {}",
                                       logits.size() / width, queries));
  }

  std::vector<DetectionCandidate> candidates;
  for (std::size_t q = 0; q < queries; ++q) {
    const float* row = logits.data() + q * width;
    // The sigmoid is monotonic, so this picks the largest logit; the strict comparison keeps the
    // lowest column on ties.
    double best = -std::numeric_limits<double>::infinity();
    std::uint64_t best_class = 0;
    // The last column is the "no object" class and takes no part.
    for (std::size_t c = 0; c + 1 < width; ++c) {
      const double s = 1.0 / (1.0 + std::exp(-static_cast<double>(row[c])));
      if (s > best) {
        best = s;
        best_class = c;
      }
    }
    // Written as a negation so NaN scores are dropped; a logit of exactly 0 gives 0.5 and is kept.
    if (!(best >= kScoreThreshold)) continue;
    const double bx = boxes[q * 4], by = boxes[q * 4 + 1];
    const double bw = boxes[q * 4 + 2], bh = boxes[q * 4 + 3];
    // Centre and size become corners: cx 0.5 and w 0.1 give x1 = 0.45 x 640 = 288 and x2 = 0.55 x
    // 640 = 352.
    candidates.push_back({best, best_class, (bx - bw * 0.5) * kBoxScale,
                          (by - bh * 0.5) * kBoxScale, (bx + bw * 0.5) * kBoxScale,
                          (by + bh * 0.5) * kBoxScale});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const DetectionCandidate& a, const DetectionCandidate& b) {
                     return a.score > b.score;
                   });

  std::vector<DetectionCandidate> kept;
  for (const DetectionCandidate& c : candidates) {
    // Each candidate is compared only with boxes already kept of the same class; the IoU must
    // exceed 0.5, so an overlap of exactly 0.5 survives.
    const bool suppressed = std::any_of(kept.begin(), kept.end(), [&](const DetectionCandidate& k) {
      return k.class_index == c.class_index && iou(c, k) > kIouThreshold;
    });
    if (!suppressed) kept.push_back(c);
  }

  std::vector<Detection> out;
  for (const DetectionCandidate& c : kept) {
    const double w = c.x2 - c.x1, h = c.y2 - c.y1;
    if (!passes_shape(w, h)) continue;
    Detection d;
    d.cx = round_half_up((c.x1 + c.x2) / 2.0);
    d.cy = round_half_up((c.y1 + c.y2) / 2.0);
    d.area = round_half_up(w * h);
    d.conf = c.score;
    d.x1 = round_half_up(c.x1);
    d.y1 = round_half_up(c.y1);
    d.x2 = round_half_up(c.x2);
    d.y2 = round_half_up(c.y2);
    out.push_back(std::move(d));
  }
  sort_detections_by_conf(out);
  return out;
}

std::vector<Detection> map_crop_detections(const std::vector<Detection>& detections,
                                           const InferenceView& view,
                                           const FrameLetterbox& letterbox) {
  // Traced with p 320, view pad 0, view scale 2, src_x 100, frame scale 0.5 and frame pad 0: 320 /
  // 1.25 = 256, / 2 = 128, + 100 = 228 source pixels, x 0.5 = 114.
  const auto map_x = [&](double p) {
    return ((p / kRoiFactor - view.pad_x) / view.scale + view.src_x) * letterbox.scale +
           letterbox.pad_x;
  };
  const auto map_y = [&](double p) {
    return ((p / kRoiFactor - view.pad_y) / view.scale + view.src_y) * letterbox.scale +
           letterbox.pad_y;
  };
  std::vector<Detection> out;
  for (const Detection& d : detections) {
    const double x1 = map_x(d.x1), y1 = map_y(d.y1), x2 = map_x(d.x2), y2 = map_y(d.y2);
    const double w = x2 - x1, h = y2 - y1;
    // Filtered again because the mapping rescales sizes by letterbox.scale / (1.25 x view.scale),
    // so a box that passed in the view can fall below the minimum area here.
    if (!passes_shape(w, h)) continue;
    Detection m;
    m.cx = round_half_up(map_x(d.cx));
    m.cy = round_half_up(map_y(d.cy));
    m.area = round_half_up(w * h);
    m.conf = d.conf;
    m.x1 = round_half_up(x1);
    m.y1 = round_half_up(y1);
    m.x2 = round_half_up(x2);
    m.y2 = round_half_up(y2);
    m.pass = "crop";
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velmora::analysis
