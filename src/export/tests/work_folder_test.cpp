// Working folders: removed when their export ends, and at a later start when
// the process that held them was killed, never while an export holds them.
#include "export/work_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace velmora::video_export {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(WorkFolder, LivesAsLongAsItsExport) {
  TempDir dir;
  fs::path path;
  {
    // The folder is created directly under the base, with a 36-character name that the sweep later
    // recognises.
    auto folder = WorkFolder::create(dir.path());
    ASSERT_TRUE(folder) << folder.error();
    path = folder->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(path.filename().string().size(), 36u);
    std::ofstream(path / "seg_0000.mp4") << "x";
    // A start of another instance meanwhile leaves it alone.
    EXPECT_EQ(remove_abandoned_work_folders(dir.path()), 0u);
    EXPECT_TRUE(fs::exists(path / "seg_0000.mp4"));
  }
  // Leaving the scope destroys the WorkFolder, which removes the folder together with the file
  // written into it.
  EXPECT_FALSE(fs::exists(path));
}

TEST(WorkFolder, FolderOfAKilledExportIsRemovedAtTheNextStart) {
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child creates the folder, sends its path through the pipe and blocks in pause(); _exit is
  // used so the child never runs the test framework's exit handlers.
  if (child == 0) {
    // The export, killed while it runs.
    close(pipe_fds[0]);
    auto folder = WorkFolder::create(dir.path());
    std::string path = folder ? folder->path().string() : std::string();
    if (write(pipe_fds[1], path.data(), path.size()) < 0) _exit(1);
    close(pipe_fds[1]);
    for (;;) pause();
  }
  // The parent must close its own write end, or read() would never see end-of-file after the child
  // closes its copy.
  close(pipe_fds[1]);
  std::string path;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) path.append(buffer, n);
  close(pipe_fds[0]);
  ASSERT_FALSE(path.empty());
  std::ofstream(fs::path(path) / "seg_0000.mp4") << "x";

  // While the child is alive, the sweep leaves its folder in place.
  EXPECT_EQ(remove_abandoned_work_folders(dir.path()), 0u);
  EXPECT_TRUE(fs::exists(path));

  kill(child, SIGKILL);
  int status = 0;
  // waitpid reaps the killed child, so its pid no longer belongs to a live process when the sweep
  // runs.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(remove_abandoned_work_folders(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST(WorkFolder, SweepKeepsWhatIsNotAWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "keep");
  std::ofstream(dir.path() / "0b6d2f3e-1c4a-4f5e-9a7b-2c3d4e5f6a7b") << "a file";
  fs::create_directories(dir.path() / "0b6d2f3e-1c4a-4f5e-9a7b-2c3d4e5f6a7c" / "sub");
  // Only the directory with a work-folder name is removed; the same name as a plain file and the
  // folder "keep" stay, and a missing base counts 0 without throwing.
  EXPECT_EQ(remove_abandoned_work_folders(dir.path()), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "keep"));
  EXPECT_TRUE(fs::exists(dir.path() / "0b6d2f3e-1c4a-4f5e-9a7b-2c3d4e5f6a7b"));
  EXPECT_FALSE(fs::exists(dir.path() / "0b6d2f3e-1c4a-4f5e-9a7b-2c3d4e5f6a7c"));
  EXPECT_EQ(remove_abandoned_work_folders(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace velmora::video_export
