// The first failure of a run's thread that ended by an exception, kept for
// the run's closing "error" message.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::analysis {

class ThreadFailure {
 public:
  void record(std::string text);
  std::optional<std::string> first() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> first_;
};

// Runs a run thread's body under its catch-all: an exception is logged and
// recorded as "{thread} failed: {what}"; false when the body threw.
bool run_thread_body(std::string_view thread_name, ThreadFailure* failure,
                     const std::function<void()>& body);

}  // namespace velmora::analysis
