// The native dialog service ("dialog": message, open, save).
#pragma once

#include <memory>

#include "shell/plugin.h"

namespace velmora::app {

// The service, complete and ready to be added to the shell builder.
std::unique_ptr<shell::Plugin> dialog_plugin();

}  // namespace velmora::app
