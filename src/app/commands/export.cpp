// The export command (the trimmed video export).
//
// The argument reads keep the front end's contract (their order and kinds).
// The entry runs as a task on a pool thread; a task that throws is rejected
// with "Export task join error: " and the description of the failure.
#include "app/commands/groups.h"
#include "export/export_project.h"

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
        return reply(video_export::export_project_task(std::move(app), std::move(project_id),
                                                       std::move(output_path),
                                                       std::move(selected_indices)),
                     video_export::write_export_result);
      },
      "Export task join error: ");
}

}  // namespace velmora::app
