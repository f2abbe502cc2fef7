// Process control: "plugin:process|restart" replaces the process with a new
// copy of the executable (same arguments).
#pragma once

#include <memory>

#include "common/result.h"
#include "shell/plugin.h"

namespace velmora::shell {

std::unique_ptr<Plugin> make_process_plugin();

// Returns only on failure, with its text.
Status restart_process();

}  // namespace velmora::shell
