// Edit-interval and marked-area commands (the project store).
//
// To wire a real function, keep the entry's argument reads as they are (their
// order and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the call and its reply, e.g.
//   return reply(store::get_poi(*st, id), store::write_poi);
// reply() resolves null for nothing, an empty success or an empty optional,
// and rejects with an error text unchanged.
#include "app/commands/groups.h"
#include "store/db_state.h"

namespace velmora::app {

using store::DbState;

void add_edits_commands(CommandTable& t) {
  t.add("get_edit_data", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id);
  });
  t.add("init_edit_source", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    auto intervals_json = c.text("intervalsJson");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id, intervals_json);
  });
  t.add("save_edit_intervals", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    auto intervals_json = c.text("intervalsJson");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id, intervals_json);
  });
  t.add("reset_edit_intervals", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id);
  });
  t.add("get_poi", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    if (c.failed()) return c.rejection();
    return not_available(c, st, id);
  });
  t.add("save_poi", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    auto x = c.number("x");
    auto y = c.number("y");
    auto width = c.number("width");
    auto height = c.number("height");
    if (c.failed()) return c.rejection();
    return not_available(c, st, id, x, y, width, height);
  });
}

}  // namespace velmora::app
