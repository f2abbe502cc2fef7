// Registers the local-video server with the shell: the "velvideo" scheme and
// the loopback source the page's player uses.
#pragma once

#include "shell/shell.h"

namespace velmora::app {

inline constexpr const char* kLocalVideoScheme = "velvideo";

void register_local_video(shell::ShellBuilder& builder);

}  // namespace velmora::app
