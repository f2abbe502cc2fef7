#include "analysis/registry.h"

#include <map>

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
