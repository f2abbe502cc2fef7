// The names of a run's threads. Linux keeps 15 bytes of a thread name, so
// each thread carries a fixed short form:
//   run thread        "analysis-run-{id}"  (from id 100 on "run-{id}", cut
//                     to 15 bytes beyond 11 digits)
//   inference worker  "analysis-infer{i}"  (i = 0, 1, 2)
//   delivery thread   "analysis-deliv"
//   decoder thread    "analysis-decode"
#pragma once

#include <cstdint>
#include <string>

namespace velmora::analysis {

std::string run_thread_name(std::uint64_t run_id);
std::string worker_thread_name(std::size_t index);
inline constexpr const char* kDeliveryThreadName = "analysis-deliv";

}  // namespace velmora::analysis
