// Start-up of the real executable in a child process: a fatal failure ends it
// with exit code 101 and exactly one line on standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built executable in a child process, with home, data, cache, config and runtime
// variables all pointing into a fresh temp directory. It checks that starting with no display ends
// with exit code 101 and a single newline-terminated line on standard error. launch supplies the
// shared environment, and the test removes the display variables from it.
const std::string kVelmora = std::string(VELMORA_BIN_DIR) + "/velmora";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"home", "data", "cache", "config", "run"}) {
      fs::create_directories(root_ / dir);
    }
    // The runtime directory is limited to its owner, as the XDG base directory rules expect.
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }

  ProcessSpec launch() const {
    ProcessSpec s;
    s.program = kVelmora;
    // The timeout turns a hang into timed_out rather than a stuck test.
    s.timeout = 60s;
    // The in-memory GSettings backend keeps the child away from real user settings.
    s.env = {{"HOME", (root_ / "home").string()},
             {"XDG_DATA_HOME", (root_ / "data").string()},
             {"XDG_CACHE_HOME", (root_ / "cache").string()},
             {"XDG_CONFIG_HOME", (root_ / "config").string()},
             {"XDG_RUNTIME_DIR", (root_ / "run").string()},
             {"GSETTINGS_BACKEND", "memory"},
             {"NO_AT_BRIDGE", "1"}};
    return s;
  }

  test_support::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

TEST_F(StartupTest, NoDisplayEndsWithOneLineAndExitCode101) {
  ProcessSpec s = launch();
  // Removing every display variable leaves GTK nothing to connect to.
  s.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"};
  auto out = run_process(s);
  ASSERT_TRUE(out) << out.error();
  // The process must have ended by itself, not been stopped at the timeout.
  ASSERT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 101) << out->status.describe() << "\n" << out->stderr_bytes;
  auto lines = split_lines(out->stderr_bytes);
  ASSERT_EQ(lines.size(), 1u) << out->stderr_bytes;
  EXPECT_TRUE(lines[0].starts_with("error while running the application: ")) << lines[0];
  EXPECT_TRUE(out->stderr_bytes.ends_with("\n"));
}

}  // namespace
}  // namespace velmora
