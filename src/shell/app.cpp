/*
 * Implements App: folder getters that turn an empty path into an error, an event sink and a
 * main-thread runner that are swapped under one mutex, and a blocking pool created with the app.
 */
#include "shell/app.h"

#include "shell/blocking_pool.h"

namespace velmora::shell {

namespace {

Result<std::filesystem::path> folder(const std::filesystem::path& path, const char* what) {
  // An empty path gives, for example, "unable to resolve the resource folder".
  if (path.empty()) return std::unexpected(std::string("unable to resolve the ") + what + " folder");
  return path;
}

}  // namespace

App::App(AppPaths paths) : paths_(std::move(paths)), pool_(std::make_unique<BlockingPool>()) {}

App::~App() = default;

Result<std::filesystem::path> App::app_data_dir() const { return folder(paths_.data_dir, "application data"); }
Result<std::filesystem::path> App::app_cache_dir() const { return folder(paths_.cache_dir, "application cache"); }
Result<std::filesystem::path> App::resource_dir() const { return folder(paths_.resource_dir, "resource"); }

void App::emit(std::string_view event, const Json& payload) const {
  // The sink is copied under the lock and called outside it, so a sink may itself call
  // set_event_sink or emit without deadlocking.
  EventSink sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  if (sink) sink(event, payload);
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

bool App::run_on_main(std::function<void()> task) const {
  MainThreadRunner runner;
  {
    std::lock_guard lock(sink_mutex_);
    runner = main_runner_;
  }
  // With no runner installed the answer is false and the task is dropped.
  return runner && runner(std::move(task));
}

void App::set_main_thread_runner(MainThreadRunner runner) {
  std::lock_guard lock(sink_mutex_);
  main_runner_ = std::move(runner);
}

BlockingPool& App::blocking_pool() const { return *pool_; }

}  // namespace velmora::shell
