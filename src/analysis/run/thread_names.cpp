/*
 * Builds thread names within Linux's 15 bytes: ids up to 99 keep "analysis-run-{id}", from 100 on
 * "run-{id}".
 */
#include "analysis/run/thread_names.h"

#include <fmt/format.h>

namespace velmora::analysis {

std::string run_thread_name(std::uint64_t run_id) {
  std::string name = fmt::format("analysis-run-{}", run_id);
  if (name.size() <= 15) return name;
  return fmt::format("run-{}", run_id);
}

std::string worker_thread_name(std::size_t index) { return fmt::format("analysis-infer{}", index); }

}  // namespace velmora::analysis
