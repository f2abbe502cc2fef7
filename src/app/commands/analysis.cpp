// Analysis-run commands (the analysis pipeline).
// analysis_recover runs as a task: its function runs on a pool thread.
#include "analysis/analysis_dir.h"
#include "analysis/journal.h"
#include "analysis/run/commands.h"
#include "analysis/run_request.h"
#include "app/commands/groups.h"

namespace velmora::app {

// Only analysis_recover is a task. Each entry reads every argument before its one failed() check,
// so a bad argument returns c.rejection() before any analysis call.
void add_analysis_commands(CommandTable& t) {
  t.add("analysis_start", [](Call& c) -> Reply {
    auto app = c.app();
    // The "request" argument is read through analysis::parse_run_request and is moved, together
    // with the "onEvent" channel, into analysis_start.
    auto request = c.record("request", analysis::parse_run_request);
    auto on_event = c.channel("onEvent");
    if (c.failed()) return c.rejection();
    return reply(analysis::analysis_start(*app, std::move(request), std::move(on_event)));
  });
  t.add("analysis_stop", [](Call& c) -> Reply {
    auto run_id = c.unsigned_integer("runId");
    if (c.failed()) return c.rejection();
    // analysis_stop's result is not used. Once runId reads, the reply is always empty.
    analysis::analysis_stop(run_id);
    return reply();
  });
  t.add("analysis_journal_clear", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    return reply(analysis::analysis_journal_clear(*app, project_id));
  });
  t.add_task("analysis_recover", [](Call& c) -> Reply {
    auto app = c.app();
    auto project_id = c.text("projectId");
    if (c.failed()) return c.rejection();
    // The analysis folder is resolved on the pool thread. If that fails, its error text becomes
    // the rejection as it is.
    auto dir = analysis::analysis_dir(*app);
    if (!dir) return std::unexpected(dir.error());
    // The task's result is returned as it is, without going through reply().
    return analysis::analysis_recover_task(*dir, project_id);
  });
}

}  // namespace velmora::app
