/*
 * Holds one process-wide sink in a shared_ptr behind a mutex, with an atomic flag that mirrors
 * whether a sink is set so log_enabled needs no lock. log_message copies the pointer under the
 * lock and calls the sink after releasing it, so the sink can be replaced while another thread is
 * still inside the old one.
 */
#include "common/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const LogSink>& sink_slot() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}
// Written only under sink_mutex and read relaxed, so a reader may briefly see a stale value;
// log_message still checks the pointer itself.
std::atomic<bool> g_enabled{false};

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only for a value outside the five enumerators.
  return "INFO";
}

LogSink set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::lock_guard lock(sink_mutex());
  std::shared_ptr<const LogSink> previous = std::exchange(sink_slot(), std::move(next));
  g_enabled.store(sink_slot() != nullptr);
  return previous ? *previous : LogSink();
}

bool log_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void log_message(LogLevel level, std::string_view target, std::string_view message) {
  // Returns before the target and message are copied when no sink is set.
  if (!log_enabled()) return;
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  LogRecord record{level, std::string(target), std::string(message)};
  try {
    (*sink)(record);
  } catch (...) {
    // A failing sink must not take its caller down.
  }
}

}  // namespace velmora
