// A watchdog for tests that wait on threads and child processes: a hang ends
// the test program with a message instead of running into the CI limit.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace velmora::analysis::testing {

// Runs `fn` on a thread of its own and returns its result; aborts the test
// program when it takes longer than `limit`.
template <class Fn>
auto within(std::chrono::milliseconds limit, const char* what, Fn&& fn) {
  std::packaged_task<decltype(fn())()> task(std::forward<Fn>(fn));
  auto result = task.get_future();
  std::thread worker(std::move(task));
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }
  worker.join();
  return result.get();
}

}  // namespace velmora::analysis::testing
