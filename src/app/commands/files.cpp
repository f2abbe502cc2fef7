// Project-file commands (videos, thumbnails, previews, logs and timings in a
// project's folder).
#include "app/commands/groups.h"
#include "store/db_state.h"
#include "store/project_files.h"

namespace velmora::app {

// Ten entries in get/save pairs, each reading projectId first and checking failed() only after
// every read. import_video is the only one that also fetches DbState. The others work from the app
// alone. Every reply carries the store result unchanged, with no record converter.
void add_files_commands(CommandTable& t) {
  t.add("import_video", [](Call& c) -> Reply {
    // The store state is fetched before the app, and both are passed to import_video.
    auto st = c.state<store::DbState>();
    auto app = c.app();
    auto project_id = c.text("projectId");
    auto path = c.text("path");
    if (c.failed()) return c.rejection();
    return reply(store::import_video(*st, *app, project_id, path));
  });
  t.add("copy_file_to_workspace", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    // The source path is read as text and handed on without checks here.
    auto src_path = c.text("srcPath");
    if (c.failed()) return c.rejection();
    return reply(store::copy_file_to_workspace(*app, project_id, src_path));
  });
  t.add("get_thumbnail", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_thumbnail(*app, project_id));
  });
  t.add("save_thumbnail", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    // The base64 thumbnail is passed on as text. Any decoding happens in the store.
    auto thumbnail_b64 = c.text("thumbnailB64");
    if (c.failed()) return c.rejection();
    return reply(store::save_thumbnail(*app, project_id, thumbnail_b64));
  });
  t.add("get_preview", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_preview(*app, project_id));
  });
  t.add("save_preview", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    // The base64 preview is likewise passed on undecoded.
    auto preview_b64 = c.text("previewB64");
    if (c.failed()) return c.rejection();
    return reply(store::save_preview(*app, project_id, preview_b64));
  });
  t.add("get_logs", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_logs(*app, project_id));
  });
  t.add("save_logs", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    // logsJson is read as text and passed on unparsed.
    auto logs_json = c.text("logsJson");
    if (c.failed()) return c.rejection();
    return reply(store::save_logs(*app, project_id, logs_json));
  });
  t.add("get_timing", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(store::get_timing(*app, project_id));
  });
  t.add("save_timing", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    // The elapsed time is read as a number and passed on as it is.
    auto elapsed_secs = c.number("elapsedSecs");
    if (c.failed()) return c.rejection();
    return reply(store::save_timing(*app, project_id, elapsed_secs));
  });
}

}  // namespace velmora::app
