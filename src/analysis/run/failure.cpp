/*
 * Runs a thread body under a catch-all that logs any exception as "{thread} failed", and keeps the
 * first failure text across threads behind one mutex.
 */
#include "analysis/run/failure.h"

#include <exception>

#include <fmt/format.h>

#include "common/log.h"

namespace velmora::analysis {

void ThreadFailure::record(std::string text) {
  std::lock_guard lock(mutex_);
  // Only the earliest failure is kept; later texts are dropped.
  if (!first_) first_ = std::move(text);
}

std::optional<std::string> ThreadFailure::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

bool run_thread_body(std::string_view thread_name, ThreadFailure* failure,
                     const std::function<void()>& body) {
  std::string text;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    text = fmt::format("{} failed: {}", thread_name, e.what());
  } catch (...) {
    text = fmt::format("{} failed", thread_name);
  }
  log_error("app_lib", "{}", text);
  if (failure) failure->record(std::move(text));
  return false;
}

}  // namespace velmora::analysis
