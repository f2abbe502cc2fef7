// Start-up of the real executable under a display (Xvfb): it comes up and
// stays up, and a data folder that cannot be made ends it with exit code 101
// and exactly one line on standard error.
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

const std::string kVelmora = std::string(VELMORA_BIN_DIR) + "/velmora";

class StartupDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-display.sh";
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "cache");
  }

  ProcessSpec launch(const fs::path& data_home) const {
    ProcessSpec s;
    s.program = kVelmora;
    s.timeout = 60s;
    s.env = {{"XDG_DATA_HOME", data_home.string()},
             {"XDG_CACHE_HOME", (root_ / "cache").string()}};
    return s;
  }

  test_support::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

TEST_F(StartupDisplayTest, ComesUpAndStaysUp) {
  auto child = ChildProcess::spawn(launch(root_ / "data"), Stdio::Null, Stdio::Pipe);
  ASSERT_TRUE(child) << child.error();
  auto early = child->wait_for(3s);
  ASSERT_TRUE(early) << early.error();
  if (*early) {
    auto err = read_fd_to_end(child->stderr_fd());
    FAIL() << "ended at start: " << (*early)->describe() << "\n" << (err ? *err : "");
  }
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
}

TEST_F(StartupDisplayTest, DataFolderThatCannotBeMadeEndsWith101AndOneLine) {
  // XDG_DATA_HOME lies below a regular file: the data folder cannot be made.
  std::ofstream(root_ / "plain-file") << "x";
  auto out = run_process(launch(root_ / "plain-file" / "data"));
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(out->timed_out) << "the application started anyway";
  EXPECT_EQ(out->status.code, 101) << out->status.describe() << "\n" << out->stderr_bytes;
  auto lines = split_lines(out->stderr_bytes);
  ASSERT_EQ(lines.size(), 1u) << out->stderr_bytes;
  EXPECT_TRUE(lines[0].starts_with("Failed to open database: ")) << lines[0];
}

}  // namespace
}  // namespace velmora
