/*
 * IdleFilter keeps up to 64 spots, each a place where confident detections recurred, with its hit
 * count and last time seen. observe first keeps the detections inside the area and at or above the
 * minimum confidence. When ignoring is on, it then drops stale spots and matches each kept
 * detection to a spot within 6 pixels. A frame is active when any kept detection lands on a spot
 * that has fewer than five hits.
 */
#include "analysis/idle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "analysis/geometry.h"

namespace velmora::analysis {

IdleFilter::IdleFilter(const RunRequest& request)
    : polygon_(request.area_polygon),
      keep_alive_sec_(request.idle_keep_alive_sec),
      min_conf_(request.idle_hit_min_conf),
      enabled_(request.idle_ignore_static) {}

bool IdleFilter::observe(const std::vector<Detection>& detections, double timestamp) {
  // The polygon only applies with four or more vertices, the same threshold plan_views uses for
  // its crop.
  const bool use_polygon = polygon_ && polygon_->size() >= 4;
  std::vector<const Detection*> candidates;
  for (const Detection& d : detections) {
    if (use_polygon && !point_in_polygon({d.cx, d.cy}, *polygon_)) continue;
    if (!(d.conf >= min_conf_)) continue;  // a NaN conf never counts
    candidates.push_back(&d);
  }
  // With ignoring off, no spot is ever recorded and any kept detection makes the frame active.
  if (!enabled_) return !candidates.empty();

  // Frames may arrive out of time order (backfill): staleness is judged by
  // the absolute difference, and a NaN difference forgets the spot.
  std::erase_if(spots_, [&](const IdleSpot& s) {
    return !(std::fabs(timestamp - s.last_seen) <= keep_alive_sec_);
  });

  bool active = false;
  for (const Detection* d : candidates) {
    auto it = std::find_if(spots_.begin(), spots_.end(), [&](const IdleSpot& s) {
      return std::hypot(s.x - d->cx, s.y - d->cy) <= kSpotRadius;
    });
    if (it == spots_.end()) {
      // When 64 spots exist, the earliest added one at the front is dropped to make room.
      if (spots_.size() > kMaxSpots - 1) spots_.erase(spots_.begin());
      spots_.push_back({d->cx, d->cy, timestamp, 0});
      it = spots_.end() - 1;
    }
    // A new spot starts at 0 and takes its first hit here; the fifth hit on one spot makes it
    // stationary, and that detection is counted in ignored_ from then on.
    if (it->hits < UINT32_MAX) it->hits += 1;
    // fmax keeps the latest time, even when a backfilled frame with an earlier timestamp matches
    // the spot.
    it->last_seen = std::fmax(it->last_seen, timestamp);
    if (it->hits < kStationaryHits) {
      active = true;
    } else {
      ++ignored_;
    }
  }
  return active;
}

}  // namespace velmora::analysis
