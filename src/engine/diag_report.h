// Texts of a diagnostic session creation: the "ort-verbose.log" lines and
// the node placement report built from the runtime's captured records.
#pragma once

#include <string>
#include <vector>

#include "engine/runtime.h"

namespace velmora::engine {

// One line per record: severity name, code location, message; "\n" between.
std::string format_ort_log_lines(const std::vector<OrtLogRecord>& records);

// "[DIAG] ..." lines: one per placement group, warnings outside groups, or the
// single "no node placement" line.
std::vector<std::string> placement_report(const std::vector<OrtLogRecord>& records);

}  // namespace velmora::engine
