// Project-file commands (videos, thumbnails, previews, logs and timings in a
// project's folder).
//
// To wire a real function, keep the entry's argument reads as they are (their
// order and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the call and its reply, e.g.
//   return reply(store::import_video(*app, project_id, path));
// reply() resolves null for nothing, an empty success or an empty optional,
// and rejects with an error text unchanged.
#include "app/commands/groups.h"

namespace velmora::app {

void add_files_commands(CommandTable& t) {
  t.add("import_video", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto path = c.text("path");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id, path);
  });
  t.add("copy_file_to_workspace", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto src_path = c.text("srcPath");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id, src_path);
  });
  t.add("get_thumbnail", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id);
  });
  t.add("save_thumbnail", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto thumbnail_b64 = c.text("thumbnailB64");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id, thumbnail_b64);
  });
  t.add("get_preview", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id);
  });
  t.add("save_preview", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto preview_b64 = c.text("previewB64");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id, preview_b64);
  });
  t.add("get_logs", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id);
  });
  t.add("save_logs", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto logs_json = c.text("logsJson");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id, logs_json);
  });
  t.add("get_timing", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id);
  });
  t.add("save_timing", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto elapsed_secs = c.number("elapsedSecs");
    if (c.failed()) return c.rejection();
    return not_available(c, app, project_id, elapsed_secs);
  });
}

}  // namespace velmora::app
