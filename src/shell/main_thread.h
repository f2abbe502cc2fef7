// Hand-over of work to the main thread, the one that runs the GTK event loop.
// Tasks queue under a mutex and are drained by one idle source at default
// priority, in the order they were posted. Once the loop has ended (close())
// new work is refused, so a worker never waits on a loop that is gone.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/app.h"

namespace velmora::shell {

class MainThreadQueue : public std::enable_shared_from_this<MainThreadQueue> {
 public:
  // Binds the queue to the calling thread as the main thread and to the
  // default GLib main context.
  static std::shared_ptr<MainThreadQueue> create();
  ~MainThreadQueue();

  // Queues a task for the main thread; false when the queue is closed.
  bool post(std::function<void()> task);
  // Refuses new work from now on and drops what is still queued.
  void close();
  bool closed() const;

  // True on the thread that created the queue.
  bool on_main_thread() const;

  // post() as App's MainThreadRunner (holds the queue weakly).
  MainThreadRunner runner();

  // Runs every queued task now (main thread only); used by tests that drive
  // the loop by hand.
  void drain();

 private:
  MainThreadQueue();
  static int on_idle(void* self);

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::thread::id main_id_;
};

}  // namespace velmora::shell
