/*
 * Tests the Linux platform constants, the user folder lookups and the conversion of file URLs to
 * local paths. The folder test compares against XDG_DATA_HOME only when it is set and non-empty,
 * and it expects the test executable to be in executable_dir().
 */
#include "common/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora {
namespace {

TEST(Platform, Values) {
  EXPECT_EQ(kExeSuffix, "");
  EXPECT_EQ(exe_name("ffmpeg"), "ffmpeg");
  EXPECT_EQ(kPlatformName, "linux");
  // kProviderPluginDir must equal the resources/ort-ep/ prefix joined to kProviderPluginSubdir.
  EXPECT_EQ(std::string("resources/ort-ep/") + std::string(kProviderPluginSubdir), kProviderPluginDir);
  EXPECT_EQ(kProviderPluginLibrary, "libonnxruntime_providers_webgpu.so");
  EXPECT_EQ(kAppIdentifier, "com.velmora.app");
}

TEST(Platform, FoldersFollowXdg) {
  // GLib reads the variables once per process; check against what it reports.
  auto data = user_data_dir();
  auto cache = user_cache_dir();
  ASSERT_TRUE(data && cache);
  EXPECT_EQ(data->filename(), "com.velmora.app");
  EXPECT_EQ(cache->filename(), "com.velmora.app");
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    EXPECT_EQ(data->parent_path(), std::filesystem::path(xdg));
  }
  auto exe = executable_dir();
  ASSERT_TRUE(exe);
  // common_tests is the file name this test binary is expected to have.
  EXPECT_TRUE(std::filesystem::exists(*exe / "common_tests"));
}

// Accepted: an empty host or localhost in any case, the single-slash form, and percent escapes,
// %2F included as a slash. The query and fragment are dropped, and malformed escapes stay literal.
// Rejected: any other host, other schemes, plain paths, relative file URLs and an escape that
// decodes to NUL.
TEST(Platform, FileUrlToPath) {
  struct Case {
    const char* url;
    const char* path;  // nullptr: an error
  };
  const Case cases[] = {
      {"file:///clips/Rally%20One.MP4", "/clips/Rally One.MP4"},
      {"file://localhost/a/b.mkv", "/a/b.mkv"},
      {"FILE://LocalHost/a", "/a"},
      {"file:/a/b", "/a/b"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///caf%C3%A9.mp4?x=1#t", "/caf\u00e9.mp4"},
      {"file:///odd%zz%4", "/odd%zz%4"},
      {"file://", "/"},
      {"file://server/share/a.mkv", nullptr},
      {"http://localhost/a.mp4", nullptr},
      {"/clips/a.mp4", nullptr},
      {"file:relative", nullptr},
      {"file:///a%00b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = file_url_to_path(c.url);
    if (c.path) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(r->string(), c.path) << c.url;
    } else {
      EXPECT_FALSE(r) << c.url;
    }
  }
  EXPECT_EQ(file_url_to_path("http://x/a").error(), "not a file URL: http://x/a");
  EXPECT_EQ(file_url_to_path("file://server/share/a.mkv").error(),
            "file URL names a host other than this machine: file://server/share/a.mkv");
}

}  // namespace
}  // namespace velmora
