// The export command (the trimmed video export).
//
// To wire the real function, keep the argument reads as they are (their order
// and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the work and its reply, e.g.
//   return reply(video_export::export_project_task(app, project_id, output_path,
//                                                  selected_indices),
//                video_export::write_export_result);
// The entry runs as a task on a pool thread; a task that throws is rejected
// with "Export task join error: " and the description of the failure.
#include "app/commands/groups.h"

namespace velmora::app {

void add_export_commands(CommandTable& t) {
  t.add_task(
      "export_trimmed_video",
      [](Call& c) -> Reply {
        auto app = c.app();
        auto project_id = c.text("projectId");
        auto output_path = c.text("outputPath");
        auto selected_indices = c.optional_list("selectedIndices", kind::unsigned_integer);
        if (c.failed()) return c.rejection();
        return not_available(c, app, project_id, output_path, selected_indices);
      },
      "Export task join error: ");
}

}  // namespace velmora::app
