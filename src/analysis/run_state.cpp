/*
 * Implements the shared run handles: Marker guards its optional value with a mutex, and EventSink
 * wraps a delivery function whose thrown or returned failure never reaches the run.
 */
#include "analysis/run_state.h"

#include "analysis/messages.h"
#include "shell/invocation.h"

namespace velmora::analysis {

void Marker::set(double value) {
  std::lock_guard lock(mutex_);
  value_ = value;
}

std::optional<double> Marker::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

EventSink::EventSink(Deliver deliver) : deliver_(std::move(deliver)) {}

EventSink EventSink::for_channel(std::shared_ptr<shell::MessageChannel> channel) {
  // The channel writes the message with the never-throwing JSON writer.
  return EventSink([channel = std::move(channel)](const Json& event) {
    // A null channel gives false without any call.
    return channel && channel->send(event);
  });
}

void EventSink::send_run_event(const Json& event) const {
  // A sink built from an empty function drops every event.
  if (!deliver_) return;
  try {
    deliver_(event);
  } catch (...) {
    // A message that cannot be delivered is lost; the run goes on.
  }
}

void EventSink::send_log_lines(std::vector<std::string> lines) const {
  send_run_event(log_event(std::move(lines)));
}

void EventSink::log_line_event(std::string line) const {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  send_run_event(log_event(std::move(lines)));
}

// Takes the run's handles and keeps none of them.
void run_platform_hook(std::uint64_t, const std::optional<std::string>&, const std::string&,
                       std::uint64_t, bool, StopFlag, InterruptReason, LogFunction,
                       std::shared_ptr<RunProgress>) {}

}  // namespace velmora::analysis
