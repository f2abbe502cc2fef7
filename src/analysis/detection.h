// A detected ball in a 640x640 space, and the order by confidence that every
// list of detections keeps.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::analysis {

struct Detection {
  double cx = 0;
  double cy = 0;
  double area = 0;
  double conf = 0;
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  std::optional<std::string> pass;  // "full" or "crop"
};

// By conf, highest first; equal values keep their order.
void sort_detections_by_conf(std::vector<Detection>& detections);

}  // namespace velmora::analysis
