#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "analysis/registry.h"
#include "app/close_guard.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/local_video_hook.h"
#include "app/setup_hook.h"
#include "app/startup.h"
#include "common/result.h"
#include "dialogs/plugin.h"
#include "shell/services/analytics.h"
#include "shell/services/notification.h"
#include "shell/services/opener.h"
#include "shell/services/process.h"
#include "shell/services/updater.h"
#include "shell/shell.h"

namespace velmora::app {

namespace {

constexpr std::chrono::seconds kQuitWaitForRuns{3};

int run(const shell::ShellOptions& options) {
  shell::ShellBuilder builder;
  builder.options(options);

  // The services, in this order; each is built right before it is added.
  builder.plugin(dialogs::dialog_plugin())
      .plugin(shell::make_opener_plugin(true))
      .plugin(shell::make_analytics_plugin(shell::build_analytics_app_key()))
      .plugin(shell::make_notification_plugin())
      .plugin(shell::make_updater_plugin(shell::build_updater_settings(shell::Identity{}.version)))
      .plugin(shell::make_process_plugin());

  // Quitting stops every analysis run and waits a moment for them: their
  // threads use the engine and the page, which must outlive them.
  bool runs_left = false;
  builder.on_quit([&runs_left] {
    analysis::stop_all_runs();
    runs_left = !analysis::wait_for_runs_to_end(kQuitWaitForRuns);
  });

  // Closing during an analysis asks first: closing stops the runs.
  builder.close_guard(confirm_close_while_analysing);

  register_local_video(builder);
  // A store that cannot be opened ends the start-up with its own line
  // ("Failed to open database: ..."), not as a failure of the shell.
  builder.setup([](shell::App& app) -> Status {
    if (auto status = run_setup_hook(app); !status) fatal_exit(status.error());
    return {};
  });
  builder.invoke_handler([](shell::Invocation invocation) {
    return dispatch_command(std::move(invocation));
  });

  const shell::AssetTable& assets = shell::embedded_assets();
  shell::AppContext context = build_context_on_thread([&assets] { return create_context(assets); });

  Result<int> exit_code = builder.run(std::move(context));
  if (!exit_code) fatal_exit(fmt::format("error while running the application: {}", exit_code.error()));
  if (runs_left) {
    // A run still alive would meet the static destructors: leave without them.
    std::fflush(nullptr);
    std::_Exit(*exit_code);
  }
  return *exit_code;
}

}  // namespace

int entry_point(int argc, char** argv) {
  try {
    return run(shell::parse_shell_options(argc, argv));
  } catch (const std::exception& e) {
    fatal_exit(fmt::format("error while running the application: {}", e.what()));
  } catch (...) {
    fatal_exit("error while running the application: unknown failure");
  }
}

}  // namespace velmora::app
