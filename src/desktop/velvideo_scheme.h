// The velvideo URI scheme ("velvideo://localhost/" + the URI-component-encoded
// absolute path): every request is answered by serve_local_video on the
// blocking pool, so no file work happens on the main thread.
#pragma once

#include "desktop/local_video.h"
#include "shell/scheme.h"

namespace velmora::shell {
class App;
}

namespace velmora::desktop {

inline constexpr const char* kVideoScheme = "velvideo";

// The scheme's handler: moves the request and the responder into a task on
// the application's blocking pool and returns at once.
void handle_velvideo_request(shell::App& app, shell::SchemeRequest request,
                             shell::SchemeResponder responder);

// The body of that task: answers the request through the responder.
void serve_local_video_task(const shell::SchemeRequest& request, shell::SchemeResponder& responder);

// The parts of a scheme request that the server reads.
VideoRequest video_request_of(const shell::SchemeRequest& request);

}  // namespace velmora::desktop
