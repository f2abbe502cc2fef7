#include "app/run.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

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
