// Building the full and ROI view tensors of a 1920x1080 frame, against
// libswscale's bilinear scaling of the same frame to 512 wide (512x288), in
// the same run. Prints the median time of each and their ratio.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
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
constexpr int kRuns = 60;

double median_ms(const std::function<void()>& work) {
  for (int i = 0; i < 5; ++i) work();  // warm up caches and the thread pool
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(ms.begin(), ms.begin() + kRuns / 2, ms.end());
  return ms[kRuns / 2];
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
  const double tensors_pool_ms = median_ms(tensors);
  double tensors_one_ms = 0;
  {
    tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
    tensors_one_ms = median_ms(tensors);
  }

  const int out_w = 512, out_h = 288;
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGB24, out_w, out_h,
                                   AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) {
    fmt::print(stderr, "sws_getContext failed\n");
    return 1;
  }
  std::vector<std::uint8_t> scaled(static_cast<std::size_t>(out_w) * out_h * 3);
  const std::uint8_t* src[1] = {pixels.data()};
  const int src_stride[1] = {kWidth * 3};
  std::uint8_t* dst[1] = {scaled.data()};
  const int dst_stride[1] = {out_w * 3};
  const double sws_ms = median_ms([&] {
    sws_scale(sws, src, src_stride, 0, kHeight, dst, dst_stride);
    checksum += scaled[1000];
  });
  sws_freeContext(sws);

  fmt::print("frame {}x{}, views: full {}x{} and ROI {}x{} at ({}, {}); median of {} runs\n", kWidth,
             kHeight, plan[0].src_w, plan[0].src_h, plan[1].src_w, plan[1].src_h, plan[1].src_x,
             plan[1].src_y, kRuns);
  fmt::print("view tensors (full + ROI), data-parallel pool: {:8.3f} ms\n", tensors_pool_ms);
  fmt::print("view tensors (full + ROI), one thread:         {:8.3f} ms\n", tensors_one_ms);
  fmt::print("libswscale bilinear to {}x{}, one thread:     {:8.3f} ms\n", out_w, out_h, sws_ms);
  fmt::print("ratio tensors(pool) / swscale:   {:.2f}\n", tensors_pool_ms / sws_ms);
  fmt::print("ratio tensors(1 thr) / swscale:  {:.2f}\n", tensors_one_ms / sws_ms);
  fmt::print("(checksum {:.1f})\n", checksum);
  return 0;
}
