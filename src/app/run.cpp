#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "app/context.h"
#include "app/dialog_placeholder.h"
#include "app/dispatcher.h"
#include "app/local_video_hook.h"
#include "app/setup_hook.h"
#include "common/result.h"
#include "shell/services/analytics.h"
#include "shell/services/notification.h"
#include "shell/services/opener.h"
#include "shell/services/process.h"
#include "shell/services/updater.h"
#include "shell/shell.h"

namespace velmora::app {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr const char* kContextThreadName = "create-context";

// Writes the message as exactly one line on standard error and ends the
// process at once: nothing half-started is torn down.
[[noreturn]] void fatal(std::string_view message) {
  std::string line(message);
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(kFatalExitCode);
}

struct ContextJob {
  const shell::AssetTable* assets;
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->context = create_context(*job->assets);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
shell::AppContext build_context() {
  ContextJob job{&shell::embedded_assets(), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", os_error(rc)));
  pthread_join(thread, nullptr);
  if (!job.context) {
    fatal(fmt::format("the generated application context failed during its creation: {}",
                      job.failure));
  }
  return std::move(*job.context);
}

int run(const shell::ShellOptions& options) {
  shell::ShellBuilder builder;
  builder.options(options);

  builder.plugin(dialog_plugin())
      .plugin(shell::make_opener_plugin(true))
      .plugin(shell::make_analytics_plugin(shell::build_analytics_app_key()))
      .plugin(shell::make_notification_plugin())
      .plugin(shell::make_updater_plugin(shell::build_updater_settings(shell::Identity{}.version)))
      .plugin(shell::make_process_plugin());

  register_local_video(builder);
  builder.setup(run_setup_hook);
  builder.invoke_handler([](shell::Invocation invocation) {
    return dispatch_command(std::move(invocation));
  });

  shell::AppContext context = build_context();

  Result<int> exit_code = builder.run(std::move(context));
  if (!exit_code) fatal(fmt::format("error while running the application: {}", exit_code.error()));
  return *exit_code;
}

}  // namespace

int entry_point(int argc, char** argv) {
  try {
    return run(shell::parse_shell_options(argc, argv));
  } catch (const std::exception& e) {
    fatal(fmt::format("error while running the application: {}", e.what()));
  } catch (...) {
    fatal("error while running the application: unknown failure");
  }
}

}  // namespace velmora::app
