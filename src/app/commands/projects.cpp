// Project commands (the project store).
//
// To wire a real function, keep the entry's argument reads as they are (their
// order and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the call and its reply, e.g.
//   return reply(store::get_project(*st, id), store::write_project);
// reply() resolves null for nothing or an empty success, and rejects with an
// error text unchanged.
#include "app/commands/groups.h"
#include "store/db_state.h"

namespace velmora::app {

using store::DbState;

void add_projects_commands(CommandTable& t) {
  t.add("get_projects", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    if (c.failed()) return c.rejection();
    return not_available(c, st);
  });
  t.add("get_project", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    if (c.failed()) return c.rejection();
    return not_available(c, st, id);
  });
  t.add("create_project", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto name = c.text("name");
    if (c.failed()) return c.rejection();
    return not_available(c, st, app, name);
  });
  t.add("update_project_name", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    auto name = c.text("name");
    if (c.failed()) return c.rejection();
    return not_available(c, st, id, name);
  });
  t.add("update_project_status", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    auto status = c.text("status");
    auto progress = c.number("progress");
    if (c.failed()) return c.rejection();
    return not_available(c, st, id, status, progress);
  });
  t.add("update_project_results", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    auto results_json = c.text("resultsJson");
    if (c.failed()) return c.rejection();
    return not_available(c, st, id, results_json);
  });
  t.add("update_project_video_path", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto id = c.text("id");
    auto video_path = c.text("videoPath");
    if (c.failed()) return c.rejection();
    return not_available(c, st, app, id, video_path);
  });
  t.add("delete_project", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto id = c.text("id");
    if (c.failed()) return c.rejection();
    return not_available(c, st, app, id);
  });
  t.add("reset_project_analysis", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, st, app, project_id);
  });
  t.add("wipe_all_data", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return not_available(c, st, app);
  });
}

}  // namespace velmora::app
