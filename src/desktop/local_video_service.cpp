#include "desktop/local_video_service.h"

#include <memory>
#include <mutex>

#include "common/log.h"
#include "desktop/local_video_listener.h"
#include "desktop/velvideo_scheme.h"
#include "shell/app.h"
#include "shell/plugin.h"

namespace velmora::desktop {
namespace {

// The listener started by the plugin's setup, read by the shell when it asks
// for the page's video source.
struct ListenerSlot {
  std::mutex mutex;
  std::weak_ptr<LocalVideoListener> listener;
};

}  // namespace

void install_local_video(shell::ShellBuilder& builder) {
  auto slot = std::make_shared<ListenerSlot>();
  builder.register_uri_scheme(kVideoScheme, &handle_velvideo_request);
  // The listener needs the application's blocking pool and main-thread
  // hand-over, which only exist once the shell has built the application
  // handle: a plugin's setup step is the first place that sees it. The
  // plugin has no commands and no page scripts.
  builder.plugin(shell::make_plugin(shell::PluginDefinition{
      .name = "velvideo",
      .page_scripts = {},
      .handler = nullptr,
      .setup =
          [slot](shell::App& app) -> Status {
            shell::App* handle = &app;
            auto started = LocalVideoListener::start(
                app.blocking_pool(),
                [handle](std::function<void()> task) { return handle->run_on_main(std::move(task)); });
            if (!started) {
              // The page still has the scheme for fetches; only playback is lost.
              log_error("app_lib::desktop", "[velvideo] " + started.error());
              return {};
            }
            std::shared_ptr<LocalVideoListener> listener = std::move(*started);
            app.manage(listener);
            std::lock_guard lock(slot->mutex);
            slot->listener = listener;
            return {};
          },
  }));
  builder.video_source([slot]() -> shell::VideoSource {
    std::lock_guard lock(slot->mutex);
    if (auto listener = slot->listener.lock()) return listener->video_source();
    return {};
  });
}

}  // namespace velmora::desktop
