/*
 * Builds the per-frame log text: a clock from the timestamp, the frame number with its tag, up to
 * three detection summaries, and the full and crop run times. format_frame_log_line calls the
 * other two. The detections are printed in the order given, so the first three are the most
 * confident only when the caller sorted them.
 */
#include "analysis/frame_log.h"

#include <cmath>

#include <fmt/format.h>

#include "common/numbers.h"

namespace velmora::analysis {

std::string format_clock(double t) {
  // Tenths round half up from the fractional part: 62.34 gives floor(3.4 + 0.5) = 3.
  double tenths = std::floor((t - std::floor(t)) * 10.0 + 0.5);
  if (tenths >= 10.0) {
    // 12.97 s reads 00:00:13.0: the rounded tenth carries into the second.
    t = std::floor(t) + 1.0;
    tenths = 0.0;
  }
  // The fields come from the possibly carried seconds: 3725.3 gives 1 hour, 2 minutes, 5 seconds.
  const double hours = std::floor(t / 3600.0);
  const double minutes = std::floor(std::fmod(t, 3600.0) / 60.0);
  const double secs = std::floor(std::fmod(t, 60.0));
  return fmt::format("{:02}:{:02}:{:02}.{}", saturating_cast<std::uint64_t>(hours),
                     saturating_cast<std::uint64_t>(minutes), saturating_cast<std::uint64_t>(secs),
                     saturating_cast<std::uint64_t>(tenths));
}

std::vector<std::string> format_detection_list(const std::vector<Detection>& detections) {
  std::vector<std::string> out;
  // At most three detections are written, while the count in the line still covers all of them.
  for (std::size_t i = 0; i < detections.size() && i < 3; ++i) {
    const Detection& d = detections[i];
    out.push_back(fmt::format("{:.3f}@({},{})/{}", d.conf, format_f64(d.cx), format_f64(d.cy),
                              d.pass ? *d.pass : std::string("?")));
  }
  return out;
}

std::string format_frame_log_line(std::uint64_t frame_index, double timestamp,
                                  const std::vector<Detection>& detections,
                                  const Timings& timings, std::string_view tag) {
  std::vector<std::string> parts;
  if (timings.run_full) parts.push_back(fmt::format("full {:.1f}ms", *timings.run_full));
  if (timings.run_crop) parts.push_back(fmt::format("crop {:.1f}ms", *timings.run_crop));
  // Timings that are absent are skipped, so a frame with neither run time ends in "[]".
  const std::string joined = fmt::format("{}", fmt::join(parts, " "));
  const std::string head = fmt::format("[{}] frame {}{}:", format_clock(timestamp), frame_index, tag);
  // A frame without detections is written as "miss" in place of a count.
  if (detections.empty()) return fmt::format("{} miss [{}]", head, joined);
  return fmt::format("{} {} det, {} [{}]", head, detections.size(),
                     fmt::join(format_detection_list(detections), " "), joined);
}

}  // namespace velmora::analysis
