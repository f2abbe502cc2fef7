// The store's records as the front end receives them. to_json writes the
// fields in declared order with the store's snake_case keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::store {

struct Project {
  std::string id;
  std::string name;
  std::optional<std::string> video_path;
  std::optional<std::string> video_original_name;
  std::string status;
  double progress = 0;
  bool has_poi = false;
  std::optional<std::string> results_json;
  std::string created_at;
  std::string updated_at;
};

struct StoredFrameResult {
  int64_t id = 0;
  std::string project_id;
  int64_t frame_index = 0;
  double timestamp = 0;
  bool has_ball = false;
  std::optional<double> conf;
  std::optional<double> pos_x;
  std::optional<double> pos_y;
  std::optional<std::string> detections_json;
  std::optional<std::string> preview_b64;
};

// One row of the batch save, as the front end sends it (camelCase keys).
struct FrameResultRow {
  int64_t frame_index = 0;
  double timestamp = 0;
  bool has_ball = false;
  std::optional<double> conf;
  std::optional<double> pos_x;
  std::optional<double> pos_y;
};

struct ProjectEdits {
  std::string project_id;
  std::optional<std::string> intervals_json;
  std::optional<std::string> source_intervals_json;
  std::string created_at;
  std::string updated_at;
};

struct Poi {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

Json to_json(const Project& p);
Json to_json(const StoredFrameResult& r);
Json to_json(const FrameResultRow& r);
Json to_json(const ProjectEdits& e);
Json to_json(const Poi& p);

// Reads one batch row: an object by key (unknown keys skipped, a repeated key
// counts once with its last value) or an array of exactly six values.
Result<FrameResultRow> read_frame_result_row(const Json& value);

// Reads the `rows` argument of save_frame_results; the error is the inner
// text that the dispatcher wraps for key `rows`.
Result<std::vector<FrameResultRow>> read_frame_result_rows(const Json& value);

}  // namespace velmora::store
