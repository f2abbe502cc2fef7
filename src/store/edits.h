// A project's edit intervals and its marked area.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "store/db_state.h"
#include "store/records.h"

namespace velmora::store {

// Sets both the current and the source intervals (replacing the user's edits).
Status init_edit_source(DbState& state, const std::string& project_id, const std::string& intervals_json);
// Sets the current intervals; the source stays.
Status save_edit_intervals(DbState& state, const std::string& project_id, const std::string& intervals_json);
// Returns the current intervals to the source, when there is one.
Status reset_edit_intervals(DbState& state, const std::string& project_id);
Result<std::optional<ProjectEdits>> get_edit_data(DbState& state, const std::string& project_id);
Status save_poi(DbState& state, const std::string& id, double x, double y, double width, double height);
Result<std::optional<Poi>> get_poi(DbState& state, const std::string& id);

}  // namespace velmora::store
