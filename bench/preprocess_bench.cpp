// Building the full and ROI view tensors of a 1920x1080 frame, against
// OpenCV's bilinear resize plus normalisation of the same views into the same
// planar tensors, in the same run. Prints the median time of each and their
// ratios; the goal is one thread of ours within 1.2x of OpenCV on one thread.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "analysis/preprocess.h"

namespace {

using namespace velmora::analysis;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRuns = 101;

// Runs the workloads in turns, so that a busy machine slows them alike, and
// gives the median time of each.
std::vector<double> median_ms(const std::vector<std::function<void()>>& work) {
  for (int i = 0; i < 5; ++i) {
    for (const auto& w : work) w();  // warm up caches and the thread pool
  }
  std::vector<std::vector<double>> ms(work.size());
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t k = 0; k < work.size(); ++k) {
      const auto start = Clock::now();
      work[k]();
      ms[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::vector<double> medians;
  for (auto& m : ms) {
    std::nth_element(m.begin(), m.begin() + kRuns / 2, m.end());
    medians.push_back(m[kRuns / 2]);
  }
  return medians;
}

// The image part of a view inside the 512x512 input: first row/column and count.
struct Placement {
  int x = 0, y = 0, w = 0, h = 0;
};
Placement placement(const InferenceView& v) {
  const auto first = [](double pad) { return static_cast<int>(std::ceil(pad - 0.5)); };
  const auto past = [](double end) { return static_cast<int>(std::ceil(end - 0.5)); };
  Placement p;
  p.x = first(v.pad_x);
  p.y = first(v.pad_y);
  p.w = past(v.pad_x + v.scaled_w) - p.x;
  p.h = past(v.pad_y + v.scaled_h) - p.y;
  return p;
}

// Intermediate images of one view, kept from call to call as a tuned caller
// would keep them (a fresh allocation per frame costs page faults).
struct OpenCvScratch {
  cv::Mat resized;
  cv::Mat channels[3];
};

// OpenCV's way: resize the source rectangle, split the channels, and convert
// each into its plane with the normalisation as scale and offset.
void opencv_tensor(const cv::Mat& frame, const InferenceView& v, OpenCvScratch& scratch,
                   std::vector<float>& tensor) {
  const Placement p = placement(v);
  const cv::Rect source(static_cast<int>(v.src_x), static_cast<int>(v.src_y),
                        static_cast<int>(v.src_w), static_cast<int>(v.src_h));
  cv::Mat& resized = scratch.resized;
  cv::resize(frame(source), resized, cv::Size(p.w, p.h), 0, 0, cv::INTER_LINEAR);
  cv::Mat* channels = scratch.channels;
  cv::split(resized, channels);
  for (int c = 0; c < 3; ++c) {
    cv::Mat plane(512, 512, CV_32F, tensor.data() + c * kPlaneValues);
    plane.setTo(padding_value(c));
    cv::Mat inside = plane(cv::Rect(p.x, p.y, p.w, p.h));
    channels[c].convertTo(inside, CV_32F, 1.0 / (255.0 * velmora::engine::kModelInputStd[c]), -velmora::engine::kModelInputMean[c] / velmora::engine::kModelInputStd[c]);
  }
}

}  // namespace

int main() {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  }
  const FramePixels frame{pixels, kWidth, kHeight, 0, 0, kWidth, kHeight};

  // A court-like area in the middle of the picture: full view + ROI view.
  const FrameLetterbox lb = frame_letterbox(kWidth, kHeight);
  const std::vector<Point> court = {{180, 250}, {460, 250}, {520, 420}, {120, 420}};
  const auto plan = plan_views(lb, court, false);
  if (plan.size() != 2) {
    fmt::print(stderr, "expected a full and an ROI view, got {}\n", plan.size());
    return 1;
  }

  double checksum = 0;
  const auto tensors = [&] {
    const auto views = build_view_tensors(plan, frame);
    checksum += views[0].data[300 * 512 + 256] + views[1].data[256 * 512 + 256];
  };
  const auto one_thread = [&] {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    tensors();
  };

  cv::setNumThreads(1);
  const cv::Mat cv_frame(kHeight, kWidth, CV_8UC3, pixels.data());
  std::vector<float> cv_tensors[2];
  for (auto& t : cv_tensors) t.resize(kTensorValues);
  OpenCvScratch scratch[2];
  const auto opencv = [&] {
    for (std::size_t v = 0; v < plan.size(); ++v) {
      opencv_tensor(cv_frame, plan[v], scratch[v], cv_tensors[v]);
    }
    checksum += cv_tensors[0][300 * 512 + 256] + cv_tensors[1][256 * 512 + 256];
  };

  const std::vector<double> ms = median_ms({one_thread, tensors, opencv});
  const double one_ms = ms[0], pool_ms = ms[1], opencv_ms = ms[2];

  fmt::print("frame {}x{}, views: full {}x{} and ROI {}x{} at ({}, {}); median of {} runs taken in turns\n", kWidth,
             kHeight, plan[0].src_w, plan[0].src_h, plan[1].src_w, plan[1].src_h, plan[1].src_x,
             plan[1].src_y, kRuns);
  fmt::print("view tensors (full + ROI), one thread:          {:8.3f} ms\n", one_ms);
  fmt::print("view tensors (full + ROI), data-parallel pool:  {:8.3f} ms\n", pool_ms);
  fmt::print("OpenCV {} resize + normalise, one thread:    {:8.3f} ms\n", CV_VERSION, opencv_ms);
  fmt::print("ratio ours(1 thread) / OpenCV: {:.2f}  (goal <= 1.20)\n", one_ms / opencv_ms);
  fmt::print("ratio ours(pool) / OpenCV:     {:.2f}\n", pool_ms / opencv_ms);
  fmt::print("(checksum {:.1f})\n", checksum);
  return 0;
}
