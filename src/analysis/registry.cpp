#include "analysis/registry.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/sync.h"

namespace velmora::analysis {

namespace {

using RunMap = std::map<std::uint64_t, RunEntry>;

// Created on first use and never destroyed, so runs that outlive main's
// static destructors can still unregister.
PoisonMutex<RunMap>& registry() {
  static auto* instance = new PoisonMutex<RunMap>();
  return *instance;
}

// Live run threads and the wake-up of a quit waiting for them; never
// destroyed, for the same reason as the registry.
struct Liveness {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t threads = 0;
};

Liveness& liveness() {
  static auto* instance = new Liveness();
  return *instance;
}

void notify_liveness() {
  Liveness& l = liveness();
  { std::lock_guard lock(l.mutex); }
  l.changed.notify_all();
}

}  // namespace

Status register_run(std::uint64_t run_id, RunEntry entry) {
  auto guard = registry().lock();
  if (!guard) return std::unexpected(guard.error());
  (**guard)[run_id] = std::move(entry);
  return {};
}

void unregister_run(std::uint64_t run_id) {
  RunEntry removed;  // released after the lock
  {
    auto guard = registry().lock();
    if (!guard) return;
    auto it = (*guard)->find(run_id);
    if (it == (*guard)->end()) return;
    removed = std::move(it->second);
    (*guard)->erase(it);
  }
  notify_liveness();
}

bool has_active_run() {
  auto guard = registry().lock();
  if (!guard) return false;
  return !(*guard)->empty();
}

std::vector<std::uint64_t> live_runs_for_project(std::string_view project_id) {
  std::vector<std::uint64_t> ids;
  auto guard = registry().lock();
  if (!guard) return ids;
  for (const auto& [id, entry] : **guard) {
    if (entry.project_id && *entry.project_id == project_id) ids.push_back(id);
  }
  return ids;
}

void stop_project_runs(std::string_view project_id) {
  auto guard = registry().lock();
  if (!guard) return;
  for (const auto& [id, entry] : **guard) {
    if (entry.project_id && *entry.project_id == project_id && entry.stop_flag) {
      entry.stop_flag->store(true);
    }
  }
}

}  // namespace velmora::analysis

namespace velmora::analysis {

void stop_run(std::uint64_t run_id) {
  auto guard = registry().lock();
  if (!guard) return;
  auto it = (*guard)->find(run_id);
  if (it != (*guard)->end() && it->second.stop_flag) it->second.stop_flag->store(true);
}

void stop_all_runs() {
  auto guard = registry().lock();
  if (!guard) return;
  for (const auto& [id, entry] : **guard) {
    if (entry.stop_flag) entry.stop_flag->store(true);
  }
}

void run_thread_starting() {
  Liveness& l = liveness();
  std::lock_guard lock(l.mutex);
  ++l.threads;
}

void run_thread_ended() {
  Liveness& l = liveness();
  {
    std::lock_guard lock(l.mutex);
    if (l.threads > 0) --l.threads;
  }
  l.changed.notify_all();
}

bool wait_for_runs_to_end(std::chrono::milliseconds timeout) {
  Liveness& l = liveness();
  std::unique_lock lock(l.mutex);
  // The registry lock is taken inside the predicate, never the other way
  // round, so the two locks cannot deadlock.
  auto ended = [&] {
    if (l.threads > 0) return false;
    auto guard = registry().lock();
    return !guard || (*guard)->empty();
  };
  return l.changed.wait_for(lock, timeout, ended);
}

}  // namespace velmora::analysis
