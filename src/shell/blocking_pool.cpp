#include "shell/blocking_pool.h"

#include <exception>

#include "common/log.h"
#include "common/thread.h"

namespace velmora::shell {

BlockingPool::BlockingPool(std::string thread_name, std::chrono::milliseconds idle_timeout)
    : thread_name_(std::move(thread_name)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

bool BlockingPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Idle threads that were woken but have not taken their task yet are still
  // counted idle, so compare with the whole queue.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return true;
  }
  auto thread = spawn_named(thread_name_, [this] { worker_loop(); });
  if (!thread) {
    log_error("velmora::shell", "blocking pool: cannot start a thread: " + thread.error());
    if (threads_ == 0) {
      queue_.pop_back();
      return false;
    }
    return true;  // a busy thread takes it later
  }
  thread->detach();
  ++threads_;
  return true;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log_error("velmora::shell", std::string("blocking task failed: ") + e.what());
      } catch (...) {
        log_error("velmora::shell", "blocking task failed");
      }
      task = nullptr;  // captured state goes away outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;  // idle too long: retire
  }
  --threads_;
  // Notified under the lock: the destructor cannot free the pool before this
  // thread has let go of the mutex.
  all_done_.notify_all();
}

}  // namespace velmora::shell
