// The handles that every thread of one run shares: its progress record, its
// interrupt reason and its event sink with the log functions built on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/registry.h"
#include "common/json.h"
#include "common/sync.h"

namespace velmora::shell {
class MessageChannel;
}

namespace velmora::analysis {

// Stored by a platform layer before it sets the stop flag; a run that ends
// stopped with a reason reports "interrupted".
using InterruptReason = std::shared_ptr<PoisonMutex<std::optional<std::string>>>;

// An optional f64 that several threads may write and read.
class Marker {
 public:
  void set(double value);
  std::optional<double> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<double> value_;
};

struct RunProgress {
  std::atomic<std::uint64_t> decoded{0};
  std::atomic<std::uint64_t> sampled_mark{0};
  std::atomic<std::uint64_t> delivered_mark{0};
  std::atomic<std::uint64_t> in_flight{0};
  Marker last_delivery_ms;  // ms from `started` to the latest delivery
  Marker second_marker;     // written by nothing; kept for a platform layer
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The run's way to the page: one whole JSON message per call, from any
// thread. A message the channel cannot take is dropped silently.
class EventSink {
 public:
  // Hands one message to the page (written compactly, keys as built);
  // false when it was not taken.
  using Deliver = std::function<bool(const Json& event)>;
  explicit EventSink(Deliver deliver);
  static EventSink for_channel(std::shared_ptr<shell::MessageChannel> channel);

  void send_run_event(const Json& event) const;
  // One "log" message holding all lines in their order.
  void send_log_lines(std::vector<std::string> lines) const;
  // One "log" message holding one line.
  void log_line_event(std::string line) const;

 private:
  Deliver deliver_;
};

using LogFunction = std::function<void(std::string line)>;

// Offers a new run to the platform. This platform keeps nothing.
void run_platform_hook(std::uint64_t run_id, const std::optional<std::string>& project_id,
                       const std::string& title, std::uint64_t frame_total, bool flag,
                       StopFlag stop_flag, InterruptReason interrupt_reason, LogFunction log,
                       std::shared_ptr<RunProgress> progress);

}  // namespace velmora::analysis
