// Until the local-video server is built, the scheme exists and answers 404 to
// every request, so a page never waits on an unanswered request.
#include "app/local_video_hook.h"

namespace velmora::app {

void register_local_video(shell::ShellBuilder& builder) {
  builder.register_uri_scheme(kLocalVideoScheme, [](shell::App&, shell::SchemeRequest,
                                                    shell::SchemeResponder responder) {
    shell::SchemeResponse response;
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = "Not found";
    responder.respond(std::move(response));
  });
}

}  // namespace velmora::app
