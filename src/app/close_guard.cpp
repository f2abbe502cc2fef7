#include "app/close_guard.h"

#include <utility>
#include <variant>

#include "analysis/registry.h"
#include "common/log.h"
#include "dialogs/native_dialogs.h"
#include "shell/app.h"
#include "shell/blocking_pool.h"
#include "shell/window.h"

namespace velmora::app {

namespace {

constexpr const char* kLog = "app_lib";

// Main thread only: whether the question is on screen.
bool g_asking = false;

}  // namespace

void confirm_close_while_analysing(shell::App& app, shell::Window& window, std::function<void()> close) {
  if (!analysis::has_active_run()) {
    close();
    return;
  }
  if (g_asking) return;

  dialogs::NativeMessageDialog question;
  question.title = kCloseWhileAnalysingTitle;
  question.description = kCloseWhileAnalysingText;
  question.level = dialogs::MessageKind::Warning;
  question.buttons = dialogs::buttons::OkCancelCustom{kCloseAnyway, kKeepOpen};
  question.parent = dialogs::NativeParent(window.native());
  question.cancel_is_default = true;
  dialogs::PendingDialog<dialogs::NativeMessageAnswer> pending = dialogs::start_message_dialog(std::move(question));
  g_asking = true;

  // The answer arrives on a channel: it is awaited off the main thread and
  // acted on back there.
  shell::App* handle = &app;
  const bool waiting = app.blocking_pool().spawn([handle, completion = pending.completion, close]() mutable {
    const std::optional<dialogs::NativeMessageAnswer> answer = completion.recv();
    const bool confirmed = answer && std::holds_alternative<dialogs::native_answer::Ok>(*answer);
    handle->run_on_main([confirmed, close] {
      g_asking = false;
      if (!confirmed) return;
      analysis::stop_all_runs();
      close();
    });
  });
  if (!waiting) {
    // Nobody could act on the answer: the question goes, the window stays.
    log_error(kLog, "cannot wait for the answer to the close question");
    pending.abandon();
    g_asking = false;
  }
}

}  // namespace velmora::app
