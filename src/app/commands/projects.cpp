// Project commands (the project store).
#include "app/commands/groups.h"
#include "store/projects.h"
#include "store/db_state.h"

namespace velmora::app {

using store::DbState;

// Store records with their keys in declared order.
constexpr auto record = [](const auto& value) { return store::to_json(value); };

// All ten entries fetch DbState. create_project, update_project_video_path, delete_project,
// reset_project_analysis and wipe_all_data also fetch the app, always after the state.
// get_projects, get_project and create_project reply through record, so projects reach the front
// end with keys in declared order. The rest reply with the store result unchanged.
void add_projects_commands(CommandTable& t) {
  t.add("get_projects", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    // No argument is read here, but the failed() check still guards the store call.
    if (c.failed()) return c.rejection();
    return reply(store::get_projects(*st), record);
  });
  t.add("get_project", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    if (c.failed()) return c.rejection();
    return reply(store::get_project(*st, id), record);
  });
  t.add("create_project", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto name = c.text("name");
    if (c.failed()) return c.rejection();
    // The new project goes back to the front end as a record.
    return reply(store::create_project(*st, *app, name), record);
  });
  t.add("update_project_name", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    auto name = c.text("name");
    if (c.failed()) return c.rejection();
    return reply(store::update_project_name(*st, id, name));
  });
  t.add("update_project_status", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    // status is read as text and progress as a number, and both go to the store together.
    auto status = c.text("status");
    auto progress = c.number("progress");
    if (c.failed()) return c.rejection();
    return reply(store::update_project_status(*st, id, status, progress));
  });
  t.add("update_project_results", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    // resultsJson is read as text and passed on unparsed.
    auto results_json = c.text("resultsJson");
    if (c.failed()) return c.rejection();
    return reply(store::update_project_results(*st, id, results_json));
  });
  t.add("update_project_video_path", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto id = c.text("id");
    auto video_path = c.text("videoPath");
    if (c.failed()) return c.rejection();
    // The new video path is read as text and goes to the store together with the app.
    return reply(store::update_project_video_path(*st, *app, id, video_path));
  });
  t.add("delete_project", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    // delete_project is addressed by "id", while reset_project_analysis reads "projectId".
    auto id = c.text("id");
    if (c.failed()) return c.rejection();
    return reply(store::delete_project(*st, *app, id));
  });
  t.add("reset_project_analysis", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    // The reset gets both the store state and the app.
    return reply(store::reset_project_analysis(*st, *app, project_id));
  });
  t.add("wipe_all_data", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    if (c.failed()) return c.rejection();
    // wipe_all_data reads no arguments. It only needs the store state and the app.
    return reply(store::wipe_all_data(*st, *app));
  });
}

}  // namespace velmora::app
