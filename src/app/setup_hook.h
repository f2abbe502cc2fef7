// The setup hook: runs once on the main thread after the window is created and
// before the page loads; an error text ends the start-up (exit code 101).
#pragma once

#include "common/result.h"
#include "shell/app.h"

namespace velmora::app {

Status run_setup_hook(shell::App& app);

}  // namespace velmora::app
