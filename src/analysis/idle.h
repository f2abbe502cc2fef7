// Tells, per inferred frame, whether it shows play: a detection inside the
// area, confident enough, and not parked on a spot where detections keep
// coming back (a ball lying on the floor, a lamp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/detection.h"
#include "analysis/run_request.h"

namespace velmora::analysis {

struct IdleSpot {
  double x = 0;
  double y = 0;
  double last_seen = 0;
  std::uint32_t hits = 0;
};

class IdleFilter {
 public:
  static constexpr std::size_t kMaxSpots = 64;
  static constexpr double kSpotRadius = 6.0;
  static constexpr std::uint32_t kStationaryHits = 5;

  explicit IdleFilter(const RunRequest& request);

  // True when the frame at `timestamp` (seconds) is active.
  bool observe(const std::vector<Detection>& detections, double timestamp);

  std::uint64_t ignored() const { return ignored_; }
  const std::vector<IdleSpot>& spots() const { return spots_; }

 private:
  std::vector<IdleSpot> spots_;
  std::optional<std::vector<Point>> polygon_;
  double keep_alive_sec_;
  double min_conf_;
  std::uint64_t ignored_ = 0;
  bool enabled_;
};

}  // namespace velmora::analysis
