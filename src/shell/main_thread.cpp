/*
 * Queues tasks from any thread to run on the GLib main loop. post appends under the mutex and,
 * when no drain is pending, adds one idle source that holds a shared_ptr to the queue until it has
 * run. That source drains the tasks one by one. close refuses later posts and drops pending tasks.
 * post and runner call shared_from_this, so the queue must be owned by a shared_ptr, as create
 * provides.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <exception>

#include "common/log.h"

namespace velmora::shell {

// The constructing thread is taken as the main thread by on_main_thread.
MainThreadQueue::MainThreadQueue() : main_id_(std::this_thread::get_id()) {}

std::shared_ptr<MainThreadQueue> MainThreadQueue::create() {
  return std::shared_ptr<MainThreadQueue>(new MainThreadQueue());
}

MainThreadQueue::~MainThreadQueue() = default;

bool MainThreadQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  // scheduled_ allows one idle source at a time; tasks posted meanwhile run in that source's
  // drain.
  if (!scheduled_) {
    scheduled_ = true;
    // The idle source keeps the queue alive until it has run.
    auto* keep = new std::shared_ptr<MainThreadQueue>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean { return on_idle(data); }, keep,
        +[](gpointer data) { delete static_cast<std::shared_ptr<MainThreadQueue>*>(data); });
  }
  return true;
}

int MainThreadQueue::on_idle(void* data) {
  auto& self = *static_cast<std::shared_ptr<MainThreadQueue>*>(data);
  self->drain();
  return G_SOURCE_REMOVE;
}

void MainThreadQueue::drain() {
  for (;;) {
    std::function<void()> task;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty() || closed_) {
        // Clearing scheduled_ under the same lock as the empty check means any later post
        // schedules a new source.
        scheduled_ = false;
        dropped.swap(tasks_);  // destroyed outside the lock
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The task runs outside the lock, so it may post again; that task joins this same drain.
    try {
      task();
    } catch (const std::exception& e) {
      log_error("velmora::shell", std::string("main-thread task failed: ") + e.what());
    } catch (...) {
      log_error("velmora::shell", "main-thread task failed");
    }
  }
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Dropped outside the lock: a task's captures (a responder) may post again.
}

bool MainThreadQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool MainThreadQueue::on_main_thread() const { return std::this_thread::get_id() == main_id_; }

MainThreadRunner MainThreadQueue::runner() {
  std::weak_ptr<MainThreadQueue> weak = shared_from_this();
  return [weak](std::function<void()> task) {
    auto queue = weak.lock();
    // The weak pointer keeps the runner from holding the queue alive; a gone or closed queue gives
    // false.
    return queue && queue->post(std::move(task));
  };
}

}  // namespace velmora::shell
