// Frame-result commands (the project store).
//
// To wire a real function, keep the entry's argument reads as they are (their
// order and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the call and its reply, e.g.
//   return reply(store::get_frame_results(*st, project_id), store::write_stored_frame_result);
// `rows` is read as a list of JSON values until the row reader exists; wire it
// as c.list("rows", store::read_frame_result_row).
// save_frame_results runs as a task: its function runs on a pool thread.
#include "app/commands/groups.h"
#include "store/db_state.h"

namespace velmora::app {

using store::DbState;

void add_frames_commands(CommandTable& t) {
  t.add("get_frame_results", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id);
  });
  t.add("get_last_frame_index", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id);
  });
  t.add("save_frame_result", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    auto frame_index = c.integer("frameIndex");
    auto timestamp = c.number("timestamp");
    auto has_ball = c.boolean("hasBall");
    auto conf = c.optional_number("conf");
    auto pos_x = c.optional_number("posX");
    auto pos_y = c.optional_number("posY");
    auto detections_json = c.optional_text("detectionsJson");
    auto preview_b64 = c.optional_text("previewB64");
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id, frame_index, timestamp, has_ball, conf, pos_x, pos_y,
                         detections_json, preview_b64);
  });
  t.add_task("save_frame_results", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    auto rows = c.list("rows", kind::json);
    if (c.failed()) return c.rejection();
    return not_available(c, st, project_id, rows);
  });
}

}  // namespace velmora::app
