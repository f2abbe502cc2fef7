// The request of an analysis run, as the front end sends it to analysis_start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::analysis {

// A point of the playing area in the 640x640 reference space.
struct Point {
  double x = 0;
  double y = 0;
};

// Fields in declaration order; this is also the order of the array form.
struct RunRequest {
  std::string video_path;
  double start_time = 0;
  std::uint64_t start_frame = 0;
  double target_fps = 0;
  double duration_sec = 0;
  std::optional<std::vector<Point>> area_polygon;
  bool draw_preview = false;
  bool crop_only_with_roi = false;
  bool idle_sampling = false;
  double idle_window_sec = 0;
  double idle_stride = 0;
  bool idle_ignore_static = false;
  double idle_keep_alive_sec = 0;
  double idle_hit_min_conf = 0;
  std::optional<std::string> title;
  std::optional<std::uint64_t> total_frames;
  std::optional<std::string> project_id;
};

// Reads the value of the `request` argument (an object or the 17-element
// array form). Shapes and types only; no value is range-checked. The error is
// the reader's own text, which the dispatcher wraps with the argument key and
// the command name.
Result<RunRequest> parse_run_request(const Json& request);

}  // namespace velmora::analysis
