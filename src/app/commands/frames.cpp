// Frame-result commands (the project store).
// save_frame_results runs as a task: its whole transaction runs on a pool thread.
#include "app/commands/groups.h"
#include "store/frame_results.h"
#include "store/db_state.h"

namespace velmora::app {

using store::DbState;

// Store records with their keys in declared order.
constexpr auto record = [](const auto& value) { return store::to_json(value); };

// Only save_frame_results is a task. get_frame_results replies through record, so its rows reach
// the front end with keys in declared order. The other entries reply with the store result
// unchanged.
void add_frames_commands(CommandTable& t) {
  t.add("get_frame_results", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_frame_results(*st, project_id), record);
  });
  t.add("get_last_frame_index", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_last_frame_index(*st, project_id));
  });
  t.add("save_frame_result", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    // frameIndex is read as an integer, while timestamp is read as a number.
    auto frame_index = c.integer("frameIndex");
    auto timestamp = c.number("timestamp");
    auto has_ball = c.boolean("hasBall");
    // The five optional reads take absent values without setting failed(). All ten reads come
    // before the one check, in the order save_frame_result takes them.
    auto conf = c.optional_number("conf");
    auto pos_x = c.optional_number("posX");
    auto pos_y = c.optional_number("posY");
    auto detections_json = c.optional_text("detectionsJson");
    auto preview_b64 = c.optional_text("previewB64");
    if (c.failed()) return c.rejection();
    return reply(store::save_frame_result(*st, project_id, frame_index, timestamp, has_ball, conf, pos_x,
                                           pos_y, detections_json, preview_b64));
  });
  t.add_task("save_frame_results", [](Call& c) -> Reply {
    auto st = c.state<DbState>();
    auto project_id = c.text("projectId");
    // Each element of "rows" is parsed by store::read_frame_result_row. A bad row makes the list
    // read fail, so failed() rejects the call before the store is touched.
    auto rows = c.list("rows", store::read_frame_result_row);
    if (c.failed()) return c.rejection();
    // The whole list goes to a single store call, which runs on the pool thread.
    return reply(store::save_frame_results(*st, project_id, rows));
  });
}

}  // namespace velmora::app
