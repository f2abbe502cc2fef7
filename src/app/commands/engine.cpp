// Engine commands (the inference engine). The three task entries run on a
// pool thread: their resolution steps and blocking work run right there.
#include "app/commands/groups.h"
#include "engine/commands.h"

namespace velmora::app {

void add_engine_commands(CommandTable& t) {
  t.add("analysis_engine_info", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return reply_with(engine::analysis_engine_info(*app), engine::engine_info_json);
  });
  t.add("analysis_engine_selection_set", [](Call& c) -> Reply {
    auto app = c.app();
    auto record = c.json("record");
    if (c.failed()) return c.rejection();
    return reply(engine::analysis_engine_selection_set(*app, std::move(record)));
  });
  t.add_task("analysis_engine_selection_get", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return engine::analysis_engine_selection_get_command(*app);
  });
  t.add_task("analysis_benchmark", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return engine::analysis_benchmark_command(*app);
  });
  t.add_task("analysis_prepare", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    return engine::analysis_prepare_command(*app);
  });
}

}  // namespace velmora::app
