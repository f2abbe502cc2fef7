// Wires the local-video server into the shell: the velvideo scheme for
// fetches and images, and the loopback listener whose URLs the page's
// videoSrc(path) gives and whose origin the content security policy names.
#pragma once

#include "shell/shell.h"

namespace velmora::desktop {

void install_local_video(shell::ShellBuilder& builder);

}  // namespace velmora::desktop
