// The export's readers of outside text. The first byte picks the reader:
//   0 ffprobe's JSON, 1 a rate "num/den", 2 HDR side data, 3 a decimal,
//   4 keyframe packets, 5 frame times, 6 the saved intervals (which write
//   back to a text that reads to the same intervals).
#include <algorithm>
#include <cmath>

#include "common/json_write.h"
#include "common/text.h"
#include "export/export_types.h"
#include "export/segments.h"
#include "media/probe.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;
using namespace velmora::video_export;
using namespace velmora::media;

namespace {

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// Parsed intervals must survive both written forms, [start, end] arrays and {start, end} objects,
// with the same count and exact values; a failure must carry the reader's prefix.
void check_intervals(std::string_view text) {
  auto intervals = parse_intervals(text);
  if (!intervals) {
    FUZZ_CHECK(intervals.error().starts_with("Invalid intervals JSON: "));
    return;
  }
  Json as_arrays = Json::array();
  Json as_objects = Json::array();
  for (const Raw& r : *intervals) {
    as_arrays.push_back(Json::array({r.start, r.end}));
    as_objects.push_back(Json::object({{"start", r.start}, {"end", r.end}}));
  }
  for (const Json& form : {as_arrays, as_objects}) {
    auto again = parse_intervals(dump_json(form));
    FUZZ_CHECK(again && again->size() == intervals->size());
    for (std::size_t i = 0; i < again->size(); ++i) {
      FUZZ_CHECK((*again)[i].start == (*intervals)[i].start && (*again)[i].end == (*intervals)[i].end);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  // The first byte modulo 7 picks the reader, so 9 picks 2, the HDR reader.
  switch (data[0] % 7) {
    case 0: {
      auto probe = read_probe_output(text);
      if (!probe) FUZZ_CHECK(probe.error().starts_with("Invalid ffprobe JSON: "));
      break;
    }
    case 1: {
      // A rate that parses must contain a slash.
      if (auto rate = parse_rate(text)) FUZZ_CHECK(text.find('/') != std::string_view::npos);
      break;
    }
    // This reader is only required not to crash.
    case 2: (void)parse_hdr_side_data(text); break;
    case 3: {
      if (auto v = parse_decimal_u64(text)) {
        // Canonical form drops a leading '+' and leading zeros but keeps one digit, so "+007" must
        // read as 7 and "000" as 0.
        std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        FUZZ_CHECK(std::to_string(*v) == digits);
      }
      break;
    }
    case 4: {
      auto times = parse_packet_keyframes(text);
      FUZZ_CHECK(all_finite(times));
      // greater_equal finds the first pair with a >= b, so finding none means the times strictly
      // increase, with no duplicates.
      FUZZ_CHECK(std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end());
      break;
    }
    case 5: {
      auto times = parse_frame_times(text);
      FUZZ_CHECK(all_finite(times));
      // Each line gives at most one frame time.
      FUZZ_CHECK(times.size() <= split_lines(text).size());
      break;
    }
    case 6: check_intervals(text); break;
  }
  return 0;
}
