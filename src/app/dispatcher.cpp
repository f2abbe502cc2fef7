#include "app/dispatcher.h"

#include <exception>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/command_table.h"
#include "common/json_write.h"
#include "common/log.h"
#include "shell/app.h"
#include "shell/blocking_pool.h"

namespace velmora::app {

namespace {

void settle(shell::Responder& responder, Reply reply) {
  if (reply) {
    responder.resolve_json_text(dump_json(*reply));
  } else {
    responder.reject(std::string_view(reply.error()));
  }
}

// "task panicked with message \"...\"" (or "command ..." for an inline one).
std::string panic_text(const CommandEntry& entry, const std::exception_ptr& failure) {
  const char* what = entry.runs == Runs::task ? "task" : "command";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("{} panicked with message {}", what, dump_json(Json(e.what())));
  } catch (...) {
    return fmt::format("{} panicked", what);
  }
}

// Runs the entry's function over the call and settles it. A function that
// throws rejects the call instead of taking its thread down.
void run_entry(const CommandEntry& entry, shell::Invocation& invocation) {
  Reply reply;
  try {
    Call call(invocation);
    reply = entry.fn(call);
  } catch (...) {
    std::string text = entry.join_error_prefix + panic_text(entry, std::current_exception());
    log_error("app_lib", "command {} failed: {}", entry.name, text);
    reply = std::unexpected(std::move(text));
  }
  settle(invocation.responder, std::move(reply));
}

}  // namespace

bool dispatch_command(shell::Invocation invocation) {
  return dispatch_command(command_table(), std::move(invocation));
}

bool dispatch_command(const CommandTable& table, shell::Invocation invocation) {
  const CommandEntry* entry = table.find(invocation.command);
  if (!entry) return false;

  if (entry->runs == Runs::in_call) {
    run_entry(*entry, invocation);
    return true;
  }

  // A task: nothing of the call is read here; the task reads the arguments,
  // does the work and settles through the same responder.
  std::shared_ptr<shell::App> app = invocation.app;
  auto moved = std::make_shared<shell::Invocation>(std::move(invocation));
  bool started = app && app->blocking_pool().spawn([entry, moved] { run_entry(*entry, *moved); });
  if (!started) {
    moved->responder.reject(std::string_view(entry->join_error_prefix + "task was cancelled"));
  }
  return true;
}

}  // namespace velmora::app
