// The project list: create, list, read, change, reset and delete projects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "store/db_state.h"
#include "store/records.h"

namespace velmora::shell {
class App;
}

namespace velmora::store {

// Newest first; rows that do not read are left out. A step that fails
// answers the database's message, never a shorter list.
Result<std::vector<Project>> get_projects(DbState& state);
// Null for a missing or unreadable row; a step that fails answers the
// database's message.
Result<std::optional<Project>> get_project(DbState& state, const std::string& id);
// Whether a projects row has this id; a failed statement answers the
// database's message.
Result<bool> project_exists(DbState& state, const std::string& id);
Result<Project> create_project(DbState& state, const shell::App& app, const std::string& name);
Status update_project_name(DbState& state, const std::string& id, const std::string& name);
Status update_project_status(DbState& state, const std::string& id, const std::string& status,
                             double progress);
Status update_project_results(DbState& state, const std::string& id, const std::string& results_json);
Status update_project_video_path(DbState& state, const shell::App& app, const std::string& id,
                                 const std::string& video_path);
// One transaction each; files are removed after the lock is released.
Status delete_project(DbState& state, const shell::App& app, const std::string& id);
Status reset_project_analysis(DbState& state, const shell::App& app, const std::string& project_id);
Status wipe_all_data(DbState& state, const shell::App& app);

}  // namespace velmora::store
