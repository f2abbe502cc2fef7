/*
 * Finds a bundled tool beside the running executable by reading /proc/self/exe, adding the
 * platform's executable suffix, and checking with stat that something exists at that path.
 */
#include "media/tools.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/platform.h"

namespace velmora::media {

Result<std::filesystem::path> resolve_tool_exe(std::string_view tool) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Failed to locate the app executable: " + os_error(ec.value()));
  if (!exe.has_parent_path()) return fail("The app executable has no parent directory");
  const std::filesystem::path path =
      exe.parent_path() / (std::string(tool) + std::string(kExeSuffix));
  struct stat st {};
  // stat follows links and accepts any file type, so a folder with that name also counts as found.
  if (::stat(path.c_str(), &st) == 0) return path;
  // The wording opens with FFmpeg for every tool, ffprobe included.
  return fail(fmt::format("FFmpeg is missing: {} not found at {}.{}", tool, path.string(),
                          " The installation is incomplete: reinstall the app."));
}

}  // namespace velmora::media
