// Records of the trimmed export: the stored interval, the command's result and
// the payload of the "export-progress" event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::video_export {

// One edit interval as the front end saves it, in seconds.
struct Raw {
  double start = 0.0;
  double end = 0.0;
};

struct ExportResult {
  std::string output_path;  // exactly as the command received it
  double total_seconds = 0.0;
};

struct ExportProgress {
  std::string stage;  // "probe", "extract", "concat", "done"
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::optional<double> percent;
};

// "Invalid intervals JSON: {}" on any fault of the text.
Result<std::vector<Raw>> parse_intervals(std::string_view text);

Json write_export_result(const ExportResult& result);
Json write_export_progress(const ExportProgress& progress);

// The part of an interval that the video holds: the start raised to 0 and,
// when the video's duration is known, the end lowered to it. The length is
// never below 0 (a NaN counts as 0).
struct HeldSpan {
  double start = 0.0;
  double length = 0.0;
};
HeldSpan held_span(const Raw& raw, std::optional<double> video_duration);

}  // namespace velmora::video_export
