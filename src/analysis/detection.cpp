/*
 * Sorts detections by confidence, highest first, stably, so equal confidences keep their order.
 */
#include "analysis/detection.h"

#include <algorithm>

namespace velmora::analysis {

void sort_detections_by_conf(std::vector<Detection>& detections) {
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.conf > b.conf; });
}

}  // namespace velmora::analysis
