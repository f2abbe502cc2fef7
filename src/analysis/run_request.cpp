#include "analysis/run_request.h"

#include <array>
#include <functional>
#include <string_view>

namespace velmora::analysis {

namespace {

constexpr std::string_view kRecord = "struct RunRequest";
constexpr std::size_t kFieldCount = 17;
constexpr std::size_t kRequiredCount = 14;  // elements 0..13 of the array form

Result<Point> read_point(const Json& v) {
  Point p;
  if (v.is_object()) {
    RecordReader r(v, "struct Point");
    r.field("x", p.x).field("y", p.y);
    if (Status st = r.run(); !st) return fail(st.error());
    if (!r.seen("x")) return fail(missing_field("x"));
    if (!r.seen("y")) return fail(missing_field("y"));
    return p;
  }
  if (v.is_array()) {
    constexpr std::string_view kLength = "struct Point with 2 elements";
    if (v.empty()) return fail(invalid_length(0, kLength));
    auto x = read_f64(v[0]);
    if (!x) return fail(x.error());
    if (v.size() < 2) return fail(invalid_length(1, kLength));
    auto y = read_f64(v[1]);
    if (!y) return fail(y.error());
    if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
    return Point{*x, *y};
  }
  return fail(invalid_type(v, "struct Point"));
}

Status read_polygon(const Json& v, std::optional<std::vector<Point>>& out) {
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

std::array<FieldReader, kFieldCount> field_readers(RunRequest& req) {
  const auto text = [](std::string& out) {
    return FieldReader([&out](const Json& v) -> Status {
      auto r = read_string(v);
      if (!r) return fail(r.error());
      out = std::move(*r);
      return {};
    });
  };
  const auto number = [](double& out) {
    return FieldReader([&out](const Json& v) -> Status {
      auto r = read_f64(v);
      if (!r) return fail(r.error());
      out = *r;
      return {};
    });
  };
  const auto flag = [](bool& out) {
    return FieldReader([&out](const Json& v) -> Status {
      auto r = read_bool(v);
      if (!r) return fail(r.error());
      out = *r;
      return {};
    });
  };
  const auto count = [](std::uint64_t& out) {
    return FieldReader([&out](const Json& v) -> Status {
      auto r = read_u64(v);
      if (!r) return fail(r.error());
      out = *r;
      return {};
    });
  };
  const auto opt_text = [](std::optional<std::string>& out) {
    return FieldReader([&out](const Json& v) -> Status {
      if (v.is_null()) {
        out.reset();
        return {};
      }
      auto r = read_string(v);
      if (!r) return fail(r.error());
      out = std::move(*r);
      return {};
    });
  };
  return {
      text(req.video_path),
      number(req.start_time),
      count(req.start_frame),
      number(req.target_fps),
      number(req.duration_sec),
      FieldReader([&req](const Json& v) { return read_polygon(v, req.area_polygon); }),
      flag(req.draw_preview),
      flag(req.crop_only_with_roi),
      flag(req.idle_sampling),
      number(req.idle_window_sec),
      number(req.idle_stride),
      flag(req.idle_ignore_static),
      number(req.idle_keep_alive_sec),
      number(req.idle_hit_min_conf),
      opt_text(req.title),
      FieldReader([&req](const Json& v) -> Status {
        if (v.is_null()) {
          req.total_frames.reset();
          return {};
        }
        auto r = read_u64(v);
        if (!r) return fail(r.error());
        req.total_frames = *r;
        return {};
      }),
      opt_text(req.project_id),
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
    if (i >= value.size()) {
      if (i < kRequiredCount) {
        return fail(invalid_length(i, "struct RunRequest with 17 elements"));
      }
      break;  // trailing optional fields may be cut off
    }
    if (Status st = readers[i](value[i]); !st) return fail(st.error());
  }
  if (value.size() > kFieldCount) {
    return fail(invalid_length(value.size(), "fewer elements in array"));
  }
  return req;
}

}  // namespace

Result<RunRequest> parse_run_request(const Json& request) {
  if (request.is_array()) return read_array(request);
  if (request.is_object()) return read_object(request);
  return fail(invalid_type(request, kRecord));
}

}  // namespace velmora::analysis
