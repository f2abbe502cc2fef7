// reveal_in_folder: the desktop's file-manager interface first, the folder's
// default handler second. Everything is started from argument vectors or
// D-Bus messages; no text is ever handed to a shell.
#include <gio/gio.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/log.h"
#include "desktop/window_commands.h"

namespace velmora::desktop {
namespace {

// Serves as both the bus name and the interface name of the ShowItems call, and is the name asked
// about in NameHasOwner and ListActivatableNames.
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Each synchronous question to the bus daemon blocks for at most this long, while ShowItems gets a
// longer bound because nothing waits on it.
constexpr int kBusQueryTimeoutMs = 2000;
constexpr int kShowItemsTimeoutMs = 25000;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<gchar, GFree>;

// Frees the error it is given; a null error yields "unknown error".
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Asks the bus daemon a yes/no question about the file manager's name; a failed call or a reply of
// another type counts as false.
bool bus_bool(GDBusConnection* bus, const char* method) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_variant_new("(s)", kFileManagerName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusQueryTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  gboolean value = FALSE;
  g_variant_get(reply, "(b)", &value);
  g_variant_unref(reply);
  return value;
}

// True only when the bus lists the file manager among the names it can start on demand; a failed
// call counts as false.
bool is_activatable(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kBusQueryTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &names);
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (g_strcmp0(name, kFileManagerName) == 0) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// A session bus with a file manager on it (running, or startable by the bus).
GDBusConnection* file_manager_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  // The list of startable names is only fetched when nobody owns the name right now; the returned
  // reference is the caller's to unref.
  if (bus_bool(bus, "NameHasOwner") || is_activatable(bus)) return bus;
  g_object_unref(bus);
  return nullptr;
}

Status open_folder(const std::string& folder_uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error));
  }
  return {};
}

}  // namespace

Status reveal_in_folder(const std::string& path) {
  struct stat st {};
  // A path with an embedded NUL would be cut short by c_str(), so it is refused like a missing
  // file.
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    return std::unexpected(std::string("file not found"));
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec.message());
  GError* error = nullptr;
  GString_ item_uri(g_filename_to_uri(absolute.c_str(), nullptr, &error));
  if (!item_uri) return std::unexpected(take_error(error));
  std::filesystem::path folder = absolute.lexically_normal();
  // A path ending in a separator has no filename: "/home/a/videos/" stays "/home/a/videos/" once
  // normalised, its parent_path is "/home/a/videos", and a second parent_path gives "/home/a", the
  // same folder as for "/home/a/videos".
  if (folder.has_filename()) folder = folder.parent_path();
  else folder = folder.parent_path().parent_path();
  GString_ folder_uri(g_filename_to_uri(folder.c_str(), nullptr, &error));
  if (!folder_uri) return std::unexpected(take_error(error));

  if (GDBusConnection* bus = file_manager_bus()) {
    // The file manager answers when it has shown the item; nobody waits for
    // that. If it fails, the folder is opened instead.
    const gchar* uris[] = {item_uri.get(), nullptr};
    // The callback takes ownership and deletes this string on every completion, whether the call
    // succeeded or failed.
    auto* fallback = new std::string(folder_uri.get());
    g_dbus_connection_call(
        bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
          GError* call_error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call_error);
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          log_warn("app_lib::desktop", "file manager did not show the item: " + take_error(call_error));
          if (const Status opened = open_folder(*folder); !opened) {
            log_warn("app_lib::desktop", "folder not opened: " + opened.error());
          }
        },
        fallback);
    // reveal_in_folder returns before the file manager has answered; only the callback's log tells
    // of a failure.
    g_object_unref(bus);
    return {};
  }
  // Without a file manager on the bus the folder is opened right away and its launch error is
  // returned to the caller.
  return open_folder(folder_uri.get());
}

}  // namespace velmora::desktop
