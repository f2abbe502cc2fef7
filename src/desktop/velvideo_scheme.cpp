#include "desktop/velvideo_scheme.h"

#include <memory>

#include "common/log.h"
#include "shell/app.h"
#include "shell/blocking_pool.h"

namespace velmora::desktop {

VideoRequest video_request_of(const shell::SchemeRequest& request) {
  return VideoRequest{request.method, request.path(), request.header("Range")};
}

void serve_local_video_task(const shell::SchemeRequest& request, shell::SchemeResponder& responder) {
  VideoResponse response = serve_local_video(video_request_of(request));
  responder.respond(shell::SchemeResponse{response.status, std::move(response.headers),
                                          std::move(response.body)});
}

void handle_velvideo_request(shell::App& app, shell::SchemeRequest request,
                             shell::SchemeResponder responder) {
  // The pool takes copyable tasks; the request and the responder move in.
  struct Job {
    shell::SchemeRequest request;
    shell::SchemeResponder responder;
  };
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(responder)});
  const bool queued = app.blocking_pool().spawn([job] { serve_local_video_task(job->request, job->responder); });
  if (!queued) {
    // The responder of a task that never runs answers 500 when dropped.
    log_warn("app_lib", "[velvideo] request not queued: the blocking pool refused it");
  }
}

}  // namespace velmora::desktop
