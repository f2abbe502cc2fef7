// The elastic pool for blocking work (asynchronous commands, scheme requests,
// dialog waits). A task never waits for a free thread: when every thread is
// busy a new one starts, so a long wait can never starve a short task. Idle
// threads retire after a while. A task that throws is logged and forgotten.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::shell {

class BlockingPool {
 public:
  explicit BlockingPool(std::string thread_name = "velmora-blocking",
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Runs every queued task to its end, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a task; false once the pool is shutting down or no thread could
  // be started for it.
  bool spawn(std::function<void()> task);

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;

 private:
  void worker_loop();

  std::string thread_name_;
  std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> retired_;  // joined lazily
};

}  // namespace velmora::shell
