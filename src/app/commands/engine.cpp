// Engine commands (the inference engine). The three task entries run on a
// pool thread: their resolution steps and blocking work run right there.
#include "app/commands/engine_tasks.h"
#include "app/commands/groups.h"

namespace velmora::app {

void add_engine_commands(CommandTable& t) {
  t.add("analysis_engine_info", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return reply_with(analysis_engine_info(*app), engine_info_json);
  });
  t.add("analysis_engine_selection_set", [](Call& c) -> Reply {
    auto app = c.app();
    auto record = c.json("record");
    if (c.failed()) return c.rejection();
    return reply(analysis_engine_selection_set(*app, std::move(record)));
  });
  t.add_task("analysis_engine_selection_get", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return analysis_engine_selection_get_command(*app);
  });
  t.add_task("analysis_benchmark", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return analysis_benchmark_command(*app);
  });
  t.add_task("analysis_prepare", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return analysis_prepare_command(*app);
  });
}

}  // namespace velmora::app
