// Engine commands (the inference engine).
//
// To wire a real function, keep the entry's argument reads as they are (their
// order and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the call and its reply, e.g.
//   return reply_with(engine::analysis_engine_info(*app), engine::write_engine_info);
// The three task entries already run on a pool thread: do the resolution steps
// and the blocking work right there and return the reply; a task that throws
// is rejected with the description of the failure.
#include "app/commands/groups.h"

namespace velmora::app {

void add_engine_commands(CommandTable& t) {
  t.add("analysis_engine_info", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return not_available(c, app);
  });
  t.add("analysis_engine_selection_set", [](Call& c) -> Reply {
    auto app = c.app();
    auto record = c.json("record");
    if (c.failed()) return c.rejection();
    return not_available(c, app, record);
  });
  t.add_task("analysis_engine_selection_get", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return not_available(c, app);
  });
  t.add_task("analysis_benchmark", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return not_available(c, app);
  });
  t.add_task("analysis_prepare", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return not_available(c, app);
  });
}

}  // namespace velmora::app
