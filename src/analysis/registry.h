// The process-wide registry of live analysis runs. A run is registered before
// its thread starts and leaves after its last message. Every operation holds
// the registry lock only for its access to the map; a lock that an earlier
// holder left poisoned makes the queries answer "no run" and the writes do
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::analysis {

// A run's stop flag: goes from false to true only.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct RunEntry {
  std::optional<std::string> project_id;
  StopFlag stop_flag;
};

// Inserts (or replaces) the entry of `run_id`; "poisoned lock: another task
// failed inside" when the lock is unusable.
Status register_run(std::uint64_t run_id, RunEntry entry);
void unregister_run(std::uint64_t run_id);
bool has_active_run();
// Ids of the runs whose project id equals `project_id` byte for byte.
std::vector<std::uint64_t> live_runs_for_project(std::string_view project_id);
// The same query under the name the command layer uses.
inline std::vector<std::uint64_t> project_has_live_run(std::string_view project_id) {
  return live_runs_for_project(project_id);
}
// Sets the stop flag of every run of the project.
void stop_project_runs(std::string_view project_id);
// Sets the stop flag of one run; an id that is not registered is ignored.
void stop_run(std::uint64_t run_id);
// Sets the stop flag of every registered run.
void stop_all_runs();

// The run threads alive: counted from before a run thread starts until the
// last thing it does, after its run has left the registry and its handles
// are released.
void run_thread_starting();
void run_thread_ended();
// Waits until no run is registered and no run thread is alive, at most
// `timeout`; false when runs are still alive then.
bool wait_for_runs_to_end(std::chrono::milliseconds timeout);

}  // namespace velmora::analysis
