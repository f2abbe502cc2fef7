/*
 * Provides a plugin named notification that keeps the base class's defaults, so every page command
 * is refused. Also provides notify(), which shows a desktop notification through libnotify after
 * initialising it once per process.
 */
#include "shell/services/notification.h"

#include <libnotify/notify.h>

#include <mutex>

namespace velmora::shell {

namespace {

std::once_flag g_init;

class NotificationPlugin final : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  // The page may not show notifications; native code calls notify().
};

}  // namespace

Status notify(const std::string& title, const std::string& body) {
  std::call_once(g_init, [] { notify_init("Velmora"); });
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  // The notification is released whether or not it was shown.
  g_object_unref(notification);
  if (!shown) {
    std::string message = error ? error->message : "no notification server";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

std::unique_ptr<Plugin> make_notification_plugin() { return std::make_unique<NotificationPlugin>(); }

}  // namespace velmora::shell
