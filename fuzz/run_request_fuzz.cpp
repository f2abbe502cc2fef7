// The analysis run request: whatever reads in one form reads the same in the
// other (the 17-element array form, rebuilt from what was read).
#include "analysis/run_request.h"
#include "common/json.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;
using analysis::RunRequest;

namespace {

// Gives the value of a filled optional, or JSON null for an empty one, so an absent title,
// total_frames or project_id still takes its place in the positional array.
template <typename T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Rebuilds the request as the 17-element array, one slot per field in the order below; the polygon
// becomes null when absent, else a list of [x, y] pairs.
Json array_form(const RunRequest& r) {
  Json polygon = nullptr;
  if (r.area_polygon) {
    polygon = Json::array();
    for (const auto& p : *r.area_polygon) polygon.push_back(Json::array({p.x, p.y}));
  }
  return Json::array({r.video_path, r.start_time, r.start_frame, r.target_fps, r.duration_sec, polygon,
                      r.draw_preview, r.crop_only_with_roi, r.idle_sampling, r.idle_window_sec,
                      r.idle_stride, r.idle_ignore_static, r.idle_keep_alive_sec, r.idle_hit_min_conf,
                      optional_json(r.title), optional_json(r.total_frames), optional_json(r.project_id)});
}

bool same(const RunRequest& a, const RunRequest& b) {
  // The polygon is flattened to coordinate pairs; presence is compared separately, so an empty
  // polygon and a missing one stay different.
  auto points = [](const RunRequest& r) {
    std::vector<std::pair<double, double>> v;
    if (r.area_polygon)
      for (const auto& p : *r.area_polygon) v.emplace_back(p.x, p.y);
    return v;
  };
  return a.video_path == b.video_path && a.start_time == b.start_time && a.start_frame == b.start_frame &&
         a.target_fps == b.target_fps && a.duration_sec == b.duration_sec &&
         a.area_polygon.has_value() == b.area_polygon.has_value() && points(a) == points(b) &&
         a.draw_preview == b.draw_preview && a.crop_only_with_roi == b.crop_only_with_roi &&
         a.idle_sampling == b.idle_sampling && a.idle_window_sec == b.idle_window_sec &&
         a.idle_stride == b.idle_stride && a.idle_ignore_static == b.idle_ignore_static &&
         a.idle_keep_alive_sec == b.idle_keep_alive_sec && a.idle_hit_min_conf == b.idle_hit_min_conf &&
         a.title == b.title && a.total_frames == b.total_frames && a.project_id == b.project_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<Json> value = parse_json(fuzz::as_text(data, size));
  // Text that is not JSON at all is skipped; only the request reader is under test.
  if (!value) return 0;
  Result<RunRequest> request = analysis::parse_run_request(*value);
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    return 0;
  }
  // A request that read successfully must have come from one of the two accepted shapes, an object
  // or an array.
  FUZZ_CHECK(value->is_object() || value->is_array());
  // The array form must read back to equal fields, so the object reader and the array reader agree
  // on every field.
  Result<RunRequest> again = analysis::parse_run_request(array_form(*request));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*request, *again));
  return 0;
}
