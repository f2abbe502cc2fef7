// The application handle: what commands and services may reach of the running
// application. It holds no GTK type, so tests build one around temporary
// folders and a recording event sink, and the real shell builds one at start.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "common/json.h"
#include "common/result.h"

namespace velmora::shell {

class BlockingPool;

struct AppPaths {
  std::filesystem::path data_dir;      // $XDG_DATA_HOME/com.velmora.app
  std::filesystem::path cache_dir;     // $XDG_CACHE_HOME/com.velmora.app
  std::filesystem::path resource_dir;  // the executable's folder
};

// Receives every event emitted to the pages: name and JSON payload.
using EventSink = std::function<void(std::string_view event, const Json& payload)>;
// Runs a task on the main thread; answers false when the event loop has ended.
using MainThreadRunner = std::function<bool(std::function<void()>)>;

class App {
 public:
  explicit App(AppPaths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Folders; an error text when a folder cannot be resolved (empty path).
  Result<std::filesystem::path> app_data_dir() const;
  Result<std::filesystem::path> app_cache_dir() const;
  Result<std::filesystem::path> resource_dir() const;

  // Sends an event to every page; dropped when no sink is installed.
  void emit(std::string_view event, const Json& payload) const;
  void set_event_sink(EventSink sink);

  // Hands a task to the main thread (see MainThreadRunner). Without a runner
  // installed (tests without a window) the task is refused.
  bool run_on_main(std::function<void()> task) const;
  void set_main_thread_runner(MainThreadRunner runner);

  // The elastic pool for blocking work: asynchronous commands, scheme
  // requests, dialog waits.
  BlockingPool& blocking_pool() const;

  // Shared application state, looked up by type.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  AppPaths paths_;
  mutable std::mutex sink_mutex_;
  EventSink sink_;
  MainThreadRunner main_runner_;
  std::unique_ptr<BlockingPool> pool_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
};

}  // namespace velmora::shell
