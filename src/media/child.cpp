/*
 * Runs a program through run_process with only its path and arguments set, and renders an exit
 * status as text.
 */
#include "media/child.h"

#include <fmt/format.h>

namespace velmora::media {

Result<ProcessOutput> run_child(const std::string& program, const std::vector<std::string>& args) {
  return run_process(ProcessSpec{.program = program, .args = args});
}

std::string exit_status_text(const ExitStatus& status) {
  if (!status.code) return "None";
  return fmt::format("Some({})", *status.code);
}

}  // namespace velmora::media
