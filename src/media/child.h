// The one way to run ffmpeg and ffprobe: an argument vector through the shared
// launcher, waited for without a time limit.
#pragma once

#include <string>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace velmora::media {

// Runs the program with stdin from /dev/null and both output streams
// captured; an error only when it could not be started.
Result<ProcessOutput> run_child(const std::string& program, const std::vector<std::string>& args);

// "Some(1)" for an exit code, "None" for a child that ended without one (by a
// signal).
std::string exit_status_text(const ExitStatus& status);

}  // namespace velmora::media
