/*
 * Turns the saved intervals text into Raw values, cuts an interval down to the part the video
 * holds, and writes the export's result and progress records as JSON objects. parse_intervals
 * requires a top-level array and reads each element through read_raw. It stops at the first bad
 * element, and every failure carries the same "Invalid intervals JSON: " prefix.
 */
#include <cmath>

#include "common/json.h"
#include "common/json_write.h"
#include "export/export_types.h"

namespace velmora::video_export {

namespace {

constexpr std::string_view kRawExpected = "struct Raw";

// Accepts a two-number array or an object with "start" and "end". [1.5, 4] gives {1.5, 4}, while
// [1] and [1, 2, 3] fail with a length error.
Result<Raw> read_raw(const Json& value) {
  Raw raw;
  if (value.is_array()) {
    // The sequence form: [start, end].
    if (value.size() < 2) return std::unexpected(invalid_length(value.size(), "struct Raw with 2 elements"));
    if (value.size() > 2) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    auto start = read_f64(value[0]);
    if (!start) return std::unexpected(start.error());
    auto end = read_f64(value[1]);
    if (!end) return std::unexpected(end.error());
    return Raw{*start, *end};
  }
  RecordReader reader(value, std::string(kRawExpected));
  reader.field("start", raw.start).field("end", raw.end);
  if (auto st = reader.run(); !st) return std::unexpected(st.error());
  // Both keys are required: an object holding only "start" fails here with a missing-field error
  // for "end".
  if (!reader.seen("start")) return std::unexpected(missing_field("start"));
  if (!reader.seen("end")) return std::unexpected(missing_field("end"));
  return raw;
}

}  // namespace

Result<std::vector<Raw>> parse_intervals(std::string_view text) {
  auto fail = [](const std::string& message) {
    return std::unexpected("Invalid intervals JSON: " + message);
  };
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  if (!json->is_array()) return fail(invalid_type(*json, "a sequence"));
  std::vector<Raw> intervals;
  intervals.reserve(json->size());
  // Element order is kept, so the n-th saved interval is index n for the selection made later.
  for (const auto& element : *json) {
    auto raw = read_raw(element);
    if (!raw) return fail(raw.error());
    intervals.push_back(*raw);
  }
  return intervals;
}

HeldSpan held_span(const Raw& raw, std::optional<double> video_duration) {
  // A negative start is the beginning of the video, and the footage before
  // it is not part of the interval: [-3, 2] holds 2 s, not 5.
  const double start = raw.start < 0.0 ? 0.0 : raw.start;
  double end = raw.end;
  if (video_duration && end > *video_duration) end = *video_duration;
  const double length = end - start;
  // A NaN bound makes the length NaN, which becomes 0 like a negative length. With duration 6, {2,
  // 10} gives start 2 and length 4, while {8, 10} gives length 0.
  return {std::isnan(start) ? 0.0 : start, (std::isnan(length) || length < 0.0) ? 0.0 : length};
}

Json write_export_result(const ExportResult& result) {
  Json out = Json::object();
  out["outputPath"] = result.output_path;
  out["totalSeconds"] = result.total_seconds;
  return out;
}

Json write_export_progress(const ExportProgress& progress) {
  Json out = Json::object();
  out["stage"] = progress.stage;
  out["current"] = progress.current;
  out["total"] = progress.total;
  out["percent"] = json_or_null(progress.percent);
  return out;
}

}  // namespace velmora::video_export
