// Logging facade: records with a level, a target and a message go to one
// process-wide sink. No sink is installed by default (records are dropped);
// the application or a test installs one.
//
//   log_warn("app_lib::desktop", "could not open {}: {}", path, error);
//   log_info("app_lib", "started");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velmora {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs the sink (an empty function removes it); answers the previous one.
// The sink may be called from any thread, never with a lock of the facade held.
LogSink set_log_sink(LogSink sink);
bool log_enabled();

// Named apart from std::log so that unqualified log(x) in this namespace still
// finds the math function.
void log_message(LogLevel level, std::string_view target, std::string_view message);

#define VELMORA_LOG_LEVEL_FN(fn_name, level)                                            \
  inline void fn_name(std::string_view target, std::string_view message) {            \
    log_message(level, target, message);                                               \
  }                                                                                    \
  template <class A0, class... A>                                                      \
  void fn_name(std::string_view target, fmt::format_string<A0, A...> format, A0&& a0,   \
               A&&... args) {                                                          \
    if (!log_enabled()) return;                                                        \
    log_message(level, target,                                                         \
                fmt::format(format, std::forward<A0>(a0), std::forward<A>(args)...));  \
  }

VELMORA_LOG_LEVEL_FN(log_error, LogLevel::Error)
VELMORA_LOG_LEVEL_FN(log_warn, LogLevel::Warn)
VELMORA_LOG_LEVEL_FN(log_info, LogLevel::Info)
VELMORA_LOG_LEVEL_FN(log_debug, LogLevel::Debug)
VELMORA_LOG_LEVEL_FN(log_trace, LogLevel::Trace)

#undef VELMORA_LOG_LEVEL_FN

}  // namespace velmora
