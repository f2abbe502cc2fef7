// The one way to run ffmpeg and ffprobe: an argument vector through
// the shared launcher, waited for without a time limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::media {

struct ChildOutput {
  std::optional<int> exit_code;  // none when the child ended by a signal
  std::string out;               // standard output, raw bytes
  std::string err;               // standard error, raw bytes
  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs the program with stdin from /dev/null and both output streams
// captured; an error only when it could not be started.
Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args);

// "Some(1)" for an exit code, "None" for a child that ended without one.
std::string exit_status_text(const std::optional<int>& exit_code);

}  // namespace velmora::media
