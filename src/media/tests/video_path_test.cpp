// Which video paths may reach ffprobe and ffmpeg.
#include "media/video_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace velmora::media {
namespace {

// Paths that ffmpeg could read as an option, a protocol URL or a relative name all fail, as do a
// folder and a missing file.
TEST(VideoPath, OnlyAnAbsolutePathToAnExistingFilePasses) {
  test_support::TempDir dir;
  const auto file = dir.path() / "clip.mp4";
  std::ofstream(file) << "x";
  const auto link = dir.path() / "link.mp4";
  // The link has to pass, because is_regular_file follows it to clip.mp4.
  std::filesystem::create_symlink(file, link);
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {file.string(), true},
      {link.string(), true},
      {"", false},
      {"clip.mp4", false},
      {"-i", false},
      {"-f lavfi", false},
      {"concat:" + file.string() + "|" + file.string(), false},
      {"http://127.0.0.1/clip.mp4", false},
      {"file:" + file.string(), false},
      {dir.path().string(), false},
      {(dir.path() / "missing.mp4").string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = check_video_path(c.path);
    EXPECT_EQ(got.has_value(), c.ok);
    // Every refusal carries the same text with the path appended, the empty path included.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error(),
                "The project's video must be an absolute path to an existing file: " + c.path);
    }
  }
}

}  // namespace
}  // namespace velmora::media
