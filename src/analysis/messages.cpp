/*
 * Builds the JSON objects of a run's event channel and turns one into its wire text. Frame events
 * nest serialised detections and timings; results_event wraps a list of frames. The other builders
 * set a "type" and at most two text fields. Because keys are inserted by hand in sorted position,
 * a new field has to go where its key sorts, and optional fields are only inserted when set.
 */
#include "analysis/messages.h"

#include "common/json_write.h"

namespace velmora::analysis {

namespace {

// Builders insert keys already in ascending byte order, so no sort is needed.
void put(Json& obj, const char* key, const std::optional<double>& v) {
  // An unset timing adds no key at all, not a null.
  if (v) obj[key] = *v;
}

Json typed(const char* type) {
  Json obj = Json::object();
  obj["type"] = type;
  return obj;
}

}  // namespace

Json serialize_detection(const Detection& d) {
  Json obj = Json::object();
  obj["area"] = d.area;
  obj["conf"] = d.conf;
  obj["cx"] = d.cx;
  obj["cy"] = d.cy;
  // "pass" goes between "cy" and "x1" because "p" sorts after "c" and before "x".
  if (d.pass) obj["pass"] = *d.pass;
  obj["x1"] = d.x1;
  obj["x2"] = d.x2;
  obj["y1"] = d.y1;
  obj["y2"] = d.y2;
  return obj;
}

Json serialize_timings(const Timings& t) {
  Json obj = Json::object();
  // "decCrop" precedes "decFull" because "C" sorts before "F".
  put(obj, "decCrop", t.dec_crop);
  put(obj, "decFull", t.dec_full);
  put(obj, "delivery", t.delivery);
  put(obj, "frameWait", t.frame_wait);
  put(obj, "preCrop", t.pre_crop);
  put(obj, "preFull", t.pre_full);
  put(obj, "preview", t.preview);
  put(obj, "runCrop", t.run_crop);
  put(obj, "runFull", t.run_full);
  return obj;
}

Json serialize_frame_event(const FrameEvent& f) {
  Json detections = Json::array();
  for (const Detection& d : f.detections) detections.push_back(serialize_detection(d));
  Json obj = Json::object();
  obj["detections"] = std::move(detections);
  obj["frameIdx"] = f.frame_idx;
  obj["log"] = f.log;
  // The preview key appears only for frames that carry a JPEG.
  if (f.preview_jpeg) obj["previewJpeg"] = *f.preview_jpeg;
  obj["timestamp"] = f.timestamp;
  obj["timings"] = serialize_timings(f.timings);
  return obj;
}

// The lines are taken by value, so each is moved into the array.
Json log_event(std::vector<std::string> lines) {
  Json arr = Json::array();
  for (std::string& line : lines) arr.push_back(std::move(line));
  Json obj = Json::object();
  obj["lines"] = std::move(arr);
  obj["type"] = "log";
  return obj;
}

Json results_event(const std::vector<FrameEvent>& frames) {
  Json arr = Json::array();
  for (const FrameEvent& f : frames) arr.push_back(serialize_frame_event(f));
  Json obj = Json::object();
  obj["frames"] = std::move(arr);
  obj["type"] = "results";
  return obj;
}

Json start_error_event(std::string_view stage, std::string_view reason) {
  Json obj = Json::object();
  obj["reason"] = std::string(reason);
  obj["stage"] = std::string(stage);
  obj["type"] = "startError";
  return obj;
}

Json error_event(std::string_view error) {
  Json obj = Json::object();
  obj["error"] = std::string(error);
  obj["type"] = "error";
  return obj;
}

// These two events carry nothing but their type.
Json ended_event() { return typed("ended"); }
Json stopped_event() { return typed("stopped"); }

Json interrupted_event(std::string_view reason) {
  Json obj = Json::object();
  obj["reason"] = std::string(reason);
  obj["type"] = "interrupted";
  return obj;
}

// All events share one writer, so every message gets the same encoding.
std::string write_run_event(const Json& event) { return dump_json(event); }

}  // namespace velmora::analysis
