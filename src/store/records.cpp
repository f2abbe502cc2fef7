/*
 * Converts the store's record structs to JSON objects and reads frame-result rows sent by the
 * front end. Optional fields go through json_or_null, so an empty optional is written as JSON null
 * rather than left out. A row can arrive as an object keyed by camelCase names, read through
 * RecordReader, or as a positional array checked element by element. read_frame_result_rows
 * applies the single-row reader to each element of an array and stops at the first failure.
 */
#include "store/records.h"

#include "common/json_write.h"

namespace velmora::store {

Json to_json(const Project& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["video_path"] = json_or_null(p.video_path);
  j["video_original_name"] = json_or_null(p.video_original_name);
  j["status"] = p.status;
  j["progress"] = p.progress;
  j["has_poi"] = p.has_poi;
  j["results_json"] = json_or_null(p.results_json);
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
  return j;
}

Json to_json(const StoredFrameResult& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["project_id"] = r.project_id;
  j["frame_index"] = r.frame_index;
  j["timestamp"] = r.timestamp;
  j["has_ball"] = r.has_ball;
  j["conf"] = json_or_null(r.conf);
  j["pos_x"] = json_or_null(r.pos_x);
  j["pos_y"] = json_or_null(r.pos_y);
  j["detections_json"] = json_or_null(r.detections_json);
  j["preview_b64"] = json_or_null(r.preview_b64);
  return j;
}

Json to_json(const FrameResultRow& r) {
  Json j = Json::object();
  // Unlike the other writers, this one uses the camelCase keys that read_frame_result_row looks
  // for.
  j["frameIndex"] = r.frame_index;
  j["timestamp"] = r.timestamp;
  j["hasBall"] = r.has_ball;
  j["conf"] = json_or_null(r.conf);
  j["posX"] = json_or_null(r.pos_x);
  j["posY"] = json_or_null(r.pos_y);
  return j;
}

Json to_json(const ProjectEdits& e) {
  Json j = Json::object();
  j["project_id"] = e.project_id;
  j["intervals_json"] = json_or_null(e.intervals_json);
  j["source_intervals_json"] = json_or_null(e.source_intervals_json);
  j["created_at"] = e.created_at;
  j["updated_at"] = e.updated_at;
  return j;
}

Json to_json(const Poi& p) {
  Json j = Json::object();
  j["x"] = p.x;
  j["y"] = p.y;
  j["width"] = p.width;
  j["height"] = p.height;
  return j;
}

namespace {

// Type names used in error texts; the sequence form adds the exact element count.
constexpr std::string_view kExpected = "struct FrameResultRow";
constexpr std::string_view kExpectedSeq = "struct FrameResultRow with 6 elements";

// JSON null becomes an empty optional; any other value must read as a number, or the row fails.
Result<std::optional<double>> read_opt_f64(const Json& v) {
  if (v.is_null()) return std::optional<double>();
  auto d = read_f64(v);
  if (!d) return std::unexpected(d.error());
  return std::optional<double>(*d);
}

Result<FrameResultRow> read_row_sequence(const Json& array) {
  FrameResultRow row;
  // Each element's presence is checked just before it is read, so a short array fails at the first
  // missing index; with 4 elements, indexes 0 to 3 read, then the loop at i = 1 finds n < 5 and
  // reports invalid_length(4, ...).
  const size_t n = array.size();
  if (n < 1) return fail(invalid_length(0, kExpectedSeq));
  auto frame_index = read_i64(array[0]);
  if (!frame_index) return std::unexpected(frame_index.error());
  if (n < 2) return fail(invalid_length(1, kExpectedSeq));
  auto timestamp = read_f64(array[1]);
  if (!timestamp) return std::unexpected(timestamp.error());
  if (n < 3) return fail(invalid_length(2, kExpectedSeq));
  auto has_ball = read_bool(array[2]);
  if (!has_ball) return std::unexpected(has_ball.error());
  std::optional<double> opts[3];
  for (size_t i = 0; i < 3; ++i) {
    if (n < 4 + i) return fail(invalid_length(3 + i, kExpectedSeq));
    auto v = read_opt_f64(array[3 + i]);
    if (!v) return std::unexpected(v.error());
    opts[i] = *v;
  }
  // Extra elements are checked only after all six have read, so a 7-element array with a bad value
  // among the first six reports that value, not the length.
  if (n > 6) return fail(invalid_length(n, "fewer elements in array"));
  // Fields are assigned only at the end, so a failure never yields a partly filled row.
  row.frame_index = *frame_index;
  row.timestamp = *timestamp;
  row.has_ball = *has_ball;
  row.conf = opts[0];
  row.pos_x = opts[1];
  row.pos_y = opts[2];
  return row;
}

}  // namespace

Result<FrameResultRow> read_frame_result_row(const Json& value) {
  if (value.is_array()) return read_row_sequence(value);
  // Anything other than an array or an object, such as a number or null, fails with the expected
  // type name.
  if (!value.is_object()) return fail(invalid_type(value, kExpected));
  // The payload reaches the command as a parsed object in which a key given
  // twice holds its last value.
  Json members = Json::object();
  for (const auto& [key, member] : value.items()) members[key] = member;
  FrameResultRow row;
  RecordReader reader(members, std::string(kExpected));
  reader.field("frameIndex", row.frame_index)
      .field("timestamp", row.timestamp)
      .field("hasBall", row.has_ball)
      .field("conf", row.conf)
      .field("posX", row.pos_x)
      .field("posY", row.pos_y);
  if (Status st = reader.run(); !st) return std::unexpected(st.error());
  // Required keys are checked after run, so a wrongly typed value is reported before a missing
  // key; conf, posX and posY may be absent and keep their empty defaults.
  for (std::string_view key : {"frameIndex", "timestamp", "hasBall"}) {
    if (!reader.seen(key)) return fail(missing_field(key));
  }
  return row;
}

Result<std::vector<FrameResultRow>> read_frame_result_rows(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<FrameResultRow> rows;
  // One bad element fails the whole batch, and no partial list is returned.
  rows.reserve(value.size());
  for (const Json& element : value) {
    auto row = read_frame_result_row(element);
    if (!row) return std::unexpected(row.error());
    rows.push_back(*row);
  }
  return rows;
}

}  // namespace velmora::store
