/*
 * Bundles the dialog service: its generated page scripts, the setup that registers a DialogHandle,
 * and the handler that starts the message, open and save bodies. The handler runs on the main
 * thread and copies what a body needs into a shared DialogCall. It then hands the body to the
 * app's blocking pool, so the main thread never waits for the user.
 */
#include "dialogs/plugin.h"

#include <string>
#include <utility>

#include "dialogs/commands.h"
#include "dialogs/requests.h"
#include "shell/blocking_pool.h"
#include "shell/window.h"

namespace velmora::dialogs {

namespace generated {
extern const unsigned char kDialogInitScript[];
extern const std::size_t kDialogInitScriptSize;
extern const unsigned char kDialogApiScript[];
extern const std::size_t kDialogApiScriptSize;
}  // namespace generated

std::string_view dialog_init_script() {
  // The length comes from the generated size constant, not from a terminator.
  return {reinterpret_cast<const char*>(generated::kDialogInitScript), generated::kDialogInitScriptSize};
}

std::string_view dialog_global_api_script() {
  return {reinterpret_cast<const char*>(generated::kDialogApiScript), generated::kDialogApiScriptSize};
}

Status setup_dialog_plugin(shell::App& app) {
  app.manage(new_dialog_handle(app));
  return {};
}

bool handle_dialog_command(shell::Invocation& invocation) {
  // Names match exactly and case-sensitively; any other name returns false without touching the
  // responder.
  void (*body)(DialogCall&) = nullptr;
  if (invocation.command == "message") {
    body = message_command;
  } else if (invocation.command == "open") {
    body = open_command;
  } else if (invocation.command == "save") {
    body = save_command;
  } else {
    return false;
  }

  // The pool task holds this shared pointer, which keeps the call and its responder alive after
  // the handler returns.
  auto call = std::make_shared<DialogCall>();
  call->command = invocation.command;
  call->payload = std::move(invocation.payload);
  call->app = invocation.app;
  // The window is only touched here, on the main thread.
  if (invocation.window) call->parent = NativeParent(invocation.window->native());
  call->responder = std::move(invocation.responder);

  // Rejected at once, yet still reported as handled, so the shell adds no not-found answer.
  if (!call->app) {
    call->responder.reject(std::string_view(
        "state not registered for key `dialog` of command `" + call->command +
        "`: the shared state has not been registered with the shell"));
    return true;
  }
  // The body waits for the user; the pool grows rather than making other
  // commands wait behind it.
  if (!call->app->blocking_pool().spawn([call, body] { body(*call); })) {
    call->responder.reject(std::string_view("the dialog cannot be shown: the application is shutting down"));
  }
  return true;
}

std::unique_ptr<shell::Plugin> dialog_plugin() {
  shell::PluginDefinition definition;
  definition.name = "dialog";
  // Order matters: the init script comes first, then the global API.
  definition.page_scripts = {std::string(dialog_init_script()), std::string(dialog_global_api_script())};
  definition.handler = handle_dialog_command;
  definition.setup = setup_dialog_plugin;
  return shell::make_plugin(std::move(definition));
}

}  // namespace velmora::dialogs
