#include "media/child.h"

#include <fmt/format.h>

#include "common/process.h"

namespace velmora::media {

Result<ChildOutput> run_child(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec launch{.program = program, .args = args};
  auto out = run_process(launch);
  if (!out) return std::unexpected(out.error());
  return ChildOutput{out->status.code, std::move(out->stdout_bytes), std::move(out->stderr_bytes)};
}

std::string exit_status_text(const std::optional<int>& exit_code) {
  if (!exit_code) return "None";
  return fmt::format("Some({})", *exit_code);
}

}  // namespace velmora::media
