/*
 * Parses a RunRequest from JSON given as an object keyed by camelCase names or as a positional
 * array in declaration order. Both forms use one table of field readers bound to the request being
 * filled, so a field is read the same way in either form. In the object form every field except
 * areaPolygon, title, totalFrames and projectId must be present. In the array form the first 14
 * elements must be present and the last three may be cut off.
 */
#include "analysis/run_request.h"

#include <array>
#include <functional>
#include <string_view>

namespace velmora::analysis {

namespace {

constexpr std::string_view kRecord = "struct RunRequest";
constexpr std::size_t kFieldCount = 17;
// areaPolygon is element 5 of these 14, so the array form needs it present, even if null, whenever
// later fields follow.
constexpr std::size_t kRequiredCount = 14;  // elements 0..13 of the array form

Result<Point> read_point(const Json& v) {
  Point p;
  if (v.is_object()) {
    RecordReader r(v, "struct Point");
    r.field("x", p.x).field("y", p.y);
    // Type errors from run() are reported before the presence checks below.
    if (Status st = r.run(); !st) return fail(st.error());
    if (!r.seen("x")) return fail(missing_field("x"));
    if (!r.seen("y")) return fail(missing_field("y"));
    return p;
  }
  if (v.is_array()) {
    constexpr std::string_view kLength = "struct Point with 2 elements";
    // The reported length counts the elements read so far: [] reports 0, [3] reports 1.
    if (v.empty()) return fail(invalid_length(0, kLength));
    auto x = read_f64(v[0]);
    if (!x) return fail(x.error());
    if (v.size() < 2) return fail(invalid_length(1, kLength));
    auto y = read_f64(v[1]);
    if (!y) return fail(y.error());
    // Example: [1, 2, 3] reads both coordinates, then fails with length 3.
    if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
    return Point{*x, *y};
  }
  return fail(invalid_type(v, "struct Point"));
}

Status read_polygon(const Json& v, std::optional<std::vector<Point>>& out) {
  // null clears any earlier value and gives no polygon.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<Point> points;
  points.reserve(v.size());
  for (const Json& e : v) {
    auto p = read_point(e);
    if (!p) return fail(p.error());
    points.push_back(*p);
  }
  out = std::move(points);
  return {};
}

// One field reader per field, in declaration order; the object form and the
// array form share them.
using FieldReader = std::function<Status(const Json&)>;

// Every reader holds a reference to `req`, so the table must not outlive the request it fills.
std::array<FieldReader, kFieldCount> field_readers(RunRequest& req) {
  return {
      field_reader(req.video_path),
      field_reader(req.start_time),
      field_reader(req.start_frame),
      field_reader(req.target_fps),
      field_reader(req.duration_sec),
      FieldReader([&req](const Json& v) { return read_polygon(v, req.area_polygon); }),
      field_reader(req.draw_preview),
      field_reader(req.crop_only_with_roi),
      field_reader(req.idle_sampling),
      field_reader(req.idle_window_sec),
      field_reader(req.idle_stride),
      field_reader(req.idle_ignore_static),
      field_reader(req.idle_keep_alive_sec),
      field_reader(req.idle_hit_min_conf),
      field_reader(req.title),
      field_reader(req.total_frames),
      field_reader(req.project_id),
  };
}

// JSON keys in declaration order (the order of the array form).
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "videoPath",      "startTime",       "startFrame",       "targetFps",
    "durationSec",    "areaPolygon",     "drawPreview",      "cropOnlyWithRoi",
    "idleSampling",   "idleWindowSec",   "idleStride",       "idleIgnoreStatic",
    "idleKeepAliveSec", "idleHitMinConf", "title",           "totalFrames",
    "projectId"};

// Optional fields (areaPolygon, title, totalFrames, projectId): absent or null gives none.
bool is_optional(std::size_t i) { return i == 5 || i >= kRequiredCount; }

Result<RunRequest> read_object(const Json& value) {
  RunRequest req;
  auto readers = field_readers(req);
  RecordReader r(value, std::string(kRecord));
  for (std::size_t i = 0; i < kFieldCount; ++i) r.field(kKeys[i], readers[i]);
  if (Status st = r.run(); !st) return fail(st.error());
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (!is_optional(i) && !r.seen(kKeys[i])) return fail(missing_field(kKeys[i]));
  }
  return req;
}

Result<RunRequest> read_array(const Json& value) {
  RunRequest req;
  auto readers = field_readers(req);
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    // Example: 15 elements read fields 0 to 14, leaving totalFrames and projectId as none.
    if (i >= value.size()) {
      if (i < kRequiredCount) {
        // The length reported is the element count: a 10-element array fails with 10.
        return fail(invalid_length(i, "struct RunRequest with 17 elements"));
      }
      break;  // trailing optional fields may be cut off
    }
    if (Status st = readers[i](value[i]); !st) return fail(st.error());
  }
  // Checked after reading, so a bad element among the first 17 is reported ahead of an over-long
  // array.
  if (value.size() > kFieldCount) {
    return fail(invalid_length(value.size(), "fewer elements in array"));
  }
  return req;
}

}  // namespace

Result<RunRequest> parse_run_request(const Json& request) {
  // Anything but an array or object, such as a string, fails with a type error.
  if (request.is_array()) return read_array(request);
  if (request.is_object()) return read_object(request);
  return fail(invalid_type(request, kRecord));
}

}  // namespace velmora::analysis
