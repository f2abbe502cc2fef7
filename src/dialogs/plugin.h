// The native dialog service "dialog": commands "plugin:dialog|message",
// "plugin:dialog|open" and "plugin:dialog|save", the page script that routes
// window.alert and window.confirm to the message dialog, and the page API
// window.__velmora.dialog (ask, confirm, message, open, save).
#pragma once

#include <memory>
#include <string_view>

#include "shell/app.h"
#include "shell/invocation.h"
#include "shell/plugin.h"

namespace velmora::dialogs {

// The service, complete and ready to be added to the shell builder.
std::unique_ptr<shell::Plugin> dialog_plugin();

// Registers the plugin's managed state.
Status setup_dialog_plugin(shell::App& app);

// Called on the main thread: starts the named command on the blocking pool
// and answers true, or answers false for any other name (the call is then
// rejected by the shell as not found).
bool handle_dialog_command(shell::Invocation& invocation);

// The page scripts, byte for byte.
std::string_view dialog_init_script();
std::string_view dialog_global_api_script();

}  // namespace velmora::dialogs
