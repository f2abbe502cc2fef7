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

// end - start, with a negative or NaN difference counted as 0.
double interval_seconds(const Raw& raw);

}  // namespace velmora::video_export
