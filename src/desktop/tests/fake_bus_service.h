// A desktop service stand-in on the session bus (file manager, notification
// server): owns a well-known name on a private connection, served by its own
// thread and main context, and records every method call it gets.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::desktop {

// One method call as the service received it.
struct BusCall {
  std::string method;
  std::string args;  // the parameters printed as GVariant text
};

class FakeBusService {
 public:
  // `reply` gives the answer of a method (null: an empty answer).
  using Reply = GVariant* (*)(const std::string& method);

  // The reply function is a plain pointer and is called on the service's own thread, once per
  // call.
  FakeBusService(std::string name, std::string path, std::string introspection, Reply reply)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(introspection)), reply_(reply) {}
  ~FakeBusService() { stop(); }

  // Owns the name; false when the bus refused it.
  bool start() {
    // Returns false if run() has not settled within ten seconds, even though the thread may still
    // be running.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return state_ != State::starting; });
    return state_ == State::running;
  }

  // After a failed start there is no loop, and run() ends by itself; once joined, a second stop()
  // returns at once.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }

  // A copy taken under the lock, so the caller can read it while calls keep arriving.
  std::vector<BusCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Waits (bounded) until a call of `method` has come.
  bool wait_for_call(const std::string& method, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_) {
        if (c.method == method) return true;
      }
      return false;
    });
  }

 private:
  enum class State { starting, running, failed };

  void run() {
    GMainContext* context = g_main_context_new();
    // Pushed as thread default so the private connection dispatches its incoming calls on this
    // thread's loop.
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address && node) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    g_free(address);
    bool owned = false;
    if (connection) {
      // Only method calls are handled; the first interface of the introspection XML is registered
      // at path_.
      static const GDBusInterfaceVTable vtable = {&FakeBusService::on_call, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(connection, path_.c_str(), node->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
      GVariant* answer = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // Any other reply code, or no reply, leaves the state failed and the thread ends without a
      // loop.
      if (answer) {
        guint32 code = 0;
        g_variant_get(answer, "(u)", &code);
        owned = code == 1;  // primary owner
        g_variant_unref(answer);
      }
    }
    {
      std::lock_guard lock(mutex_);
      // Created under the lock, so stop() sees either no loop or one it can quit.
      if (owned) loop_ = g_main_loop_new(context, FALSE);
      state_ = owned ? State::running : State::failed;
    }
    changed_.notify_all();
    if (owned) g_main_loop_run(loop_);
    {
      // Cleared so that a later stop() finds nothing to quit.
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    if (connection) {
      // The object is unregistered before the connection is closed, so no call reaches on_call
      // afterwards.
      if (registration) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    // The record is stored and waiters are woken before the answer goes back, so a caller that
    // sees the reply also finds the call recorded.
    gchar* text = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({method, text});
    }
    g_free(text);
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, self->reply_(method));
  }

  std::string name_;
  std::string path_;
  std::string xml_;
  Reply reply_;
  std::thread thread_;
  // Mutable so that calls() can lock it while being const.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::starting;
  GMainLoop* loop_ = nullptr;
  std::vector<BusCall> calls_;
};

}  // namespace velmora::desktop
