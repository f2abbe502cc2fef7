// The human-readable log line that every delivered frame carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/detection.h"
#include "analysis/messages.h"

namespace velmora::analysis {

// "HH:MM:SS.t"; a fraction of .95 or more carries into the seconds.
std::string format_clock(double seconds);

// Texts of the first three detections: "0.912@(320,241)/full".
std::vector<std::string> format_detection_list(const std::vector<Detection>& detections);

// "[01:02:05.3] frame 42: 1 det, 0.912@(320,241)/full [full 12.3ms]" or
// "[00:00:00.0] frame 7 (bf): miss []".
std::string format_frame_log_line(std::uint64_t frame_index, double timestamp,
                                  const std::vector<Detection>& detections,
                                  const Timings& timings, std::string_view tag);

}  // namespace velmora::analysis
