// Stands in for the native dialogs until they are built: the service exists
// under its name, so the page's "plugin:dialog|..." calls get a clear
// rejection rather than "not found". The dialogs replace this file's function.
#include "app/dialog_placeholder.h"

#include <fmt/format.h>

namespace velmora::app {

std::unique_ptr<shell::Plugin> dialog_plugin() {
  shell::PluginParts parts;
  parts.name = "dialog";
  parts.handler = [](shell::Invocation& invocation) {
    const std::string& command = invocation.command;
    if (command != "message" && command != "open" && command != "save") return false;
    invocation.responder.reject(
        std::string_view(fmt::format("Native dialogs are not available yet (dialog {})", command)));
    return true;
  };
  return shell::make_plugin(std::move(parts));
}

}  // namespace velmora::app
