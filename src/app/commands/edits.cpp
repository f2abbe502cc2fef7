// Edit-interval and marked-area commands (the project store).
#include "app/commands/groups.h"
#include "store/edits.h"
#include "store/db_state.h"

namespace velmora::app {

using store::DbState;

// Store records with their keys in declared order.
constexpr auto record = [](const auto& value) { return store::to_json(value); };

// All six entries fetch DbState before reading their arguments, and they check failed() only after
// every read. get_edit_data and get_poi reply through record, so their store values reach the
// front end as JSON with keys in declared order. The others reply with the store result unchanged.
void add_edits_commands(CommandTable& t) {
  t.add("get_edit_data", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_edit_data(*st, project_id), record);
  });
  t.add("init_edit_source", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    // intervalsJson is read as plain text and handed to the store unparsed. Any JSON checking
    // happens there.
    auto intervals_json = c.text("intervalsJson");
    if (c.failed()) return c.rejection();
    return reply(store::init_edit_source(*st, project_id, intervals_json));
  });
  t.add("save_edit_intervals", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    auto intervals_json = c.text("intervalsJson");
    if (c.failed()) return c.rejection();
    // save_edit_intervals takes the same arguments as init_edit_source but calls a different store
    // function.
    return reply(store::save_edit_intervals(*st, project_id, intervals_json));
  });
  t.add("reset_edit_intervals", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::reset_edit_intervals(*st, project_id));
  });
  t.add("get_poi", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    // Marked areas are addressed by "id", not by "projectId".
    auto id = c.text("id");
    if (c.failed()) return c.rejection();
    return reply(store::get_poi(*st, id), record);
  });
  t.add("save_poi", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto id = c.text("id");
    // The four numbers are read as x, y, width, height and passed to save_poi in that same order.
    auto x = c.number("x");
    auto y = c.number("y");
    auto width = c.number("width");
    auto height = c.number("height");
    if (c.failed()) return c.rejection();
    return reply(store::save_poi(*st, id, x, y, width, height));
  });
}

}  // namespace velmora::app
