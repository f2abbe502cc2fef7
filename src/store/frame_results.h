// Per-frame analysis results: the batch save, the single save and the reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/db_state.h"
#include "store/records.h"

namespace velmora::store {

// One transaction for the whole batch with the cached insert statement; on
// any failure nothing of the batch stays. An empty batch takes no lock.
// Runs as an asynchronous task: the caller is off the main thread.
Status save_frame_results(DbState& state, const std::string& project_id, const std::vector<FrameResultRow>& rows);

// Inserts one row; answers its id.
Result<int64_t> save_frame_result(DbState& state, const std::string& project_id, int64_t frame_index,
                                  double timestamp, bool has_ball, std::optional<double> conf,
                                  std::optional<double> pos_x, std::optional<double> pos_y,
                                  const std::optional<std::string>& detections_json,
                                  const std::optional<std::string>& preview_b64);

// By frame index ascending; unreadable rows are skipped.
Result<std::vector<StoredFrameResult>> get_frame_results(DbState& state, const std::string& project_id);

// The greatest stored frame index, or null.
Result<std::optional<int64_t>> get_last_frame_index(DbState& state, const std::string& project_id);

}  // namespace velmora::store
