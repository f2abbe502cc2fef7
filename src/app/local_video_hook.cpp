// The local-video server: the velvideo scheme and the loopback listener whose
// URLs the page's videoSrc(path) gives.
#include "app/local_video_hook.h"

#include "desktop/local_video_service.h"

namespace velmora::app {

void register_local_video(shell::ShellBuilder& builder) { desktop::install_local_video(builder); }

}  // namespace velmora::app
