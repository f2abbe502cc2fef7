// Finding ffmpeg and ffprobe beside the running executable.
#include "media/tools.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

// The folder resolve_tool_exe looks in, found the same way it finds it.
fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(ToolExecutables, ResolvesBesideTheExecutable) {
  struct Case {
    std::string tool;
    bool found;
  };
  // The name includes the process id, so that parallel runs do not clash.
  const std::string dir_tool = "velmora-tool-dir-" + std::to_string(::getpid());
  const fs::path dir = exe_dir() / dir_tool;
  fs::create_directory(dir);
  const std::vector<Case> cases = {
      {"ffmpeg", true},
      {"ffprobe", true},
      {dir_tool, true},  // a folder with the file's name counts as found
      {"ffprobe-absent", false},
  };
  // The found cases pass only when ffmpeg and ffprobe sit beside the test executable.
  for (const Case& c : cases) {
    auto r = resolve_tool_exe(c.tool);
    if (c.found) {
      ASSERT_TRUE(r) << c.tool << ": " << r.error();
      EXPECT_EQ(*r, exe_dir() / c.tool);
    } else {
      ASSERT_FALSE(r) << c.tool;
      // The message opens with FFmpeg even for the ffprobe-absent tool.
      EXPECT_EQ(r.error(), "FFmpeg is missing: " + c.tool + " not found at " +
                               (exe_dir() / c.tool).string() +
                               ". The installation is incomplete: reinstall the app.");
    }
  }
  fs::remove(dir);
  EXPECT_FALSE(resolve_tool_exe(dir_tool));  // nothing is cached
}

}  // namespace
}  // namespace velmora::media
