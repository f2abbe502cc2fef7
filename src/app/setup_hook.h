// The setup hook: runs once on the main thread after the window is created and
// before the page loads; the start-up ends on its error text (exit code 101,
// the text as the one line on standard error).
#pragma once

#include "common/result.h"
#include "shell/app.h"

namespace velmora::app {

Status run_setup_hook(shell::App& app);

}  // namespace velmora::app
