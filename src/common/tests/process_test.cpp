#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/numbers.h"
#include "common/sanitizers.h"
#include "common/thread.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(std::string script, std::optional<std::chrono::milliseconds> timeout = 20s) {
  // The shell here is the program under test, started from an argument vector.
  return ProcessSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}, .timeout = timeout};
}

TEST(RunProcess, MegabytesOnBothStreamsDoNotDeadlock) {
  // 8 MiB on each stream, interleaved: a reader that drains one pipe at a time
  // blocks the child on the other pipe's 64 KiB buffer.
  auto out = run_process(sh("head -c 8388608 /dev/zero | tr '\\0' o & head -c 8388608 /dev/zero | tr '\\0' e >&2; wait"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes.size(), 8388608u);
  EXPECT_EQ(out->stderr_bytes.size(), 8388608u);
  EXPECT_EQ(out->stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(out->stderr_bytes.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    const char* description;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"kill -9 $$", std::nullopt, SIGKILL, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    auto out = run_process(sh(c.script));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->status.code, c.code) << c.script;
    EXPECT_EQ(out->status.signal, c.signal) << c.script;
    EXPECT_EQ(out->status.describe(), c.description);
    EXPECT_EQ(out->status.success(), c.code == 0);
  }
}

TEST(RunProcess, TimeoutKillsTheChildAndWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open; it is in the child's group and dies too.
  auto out = run_process(sh("echo started; sleep 30 & sleep 30", 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  EXPECT_EQ(out->stdout_bytes, "started\n");
  EXPECT_LT(took, 5s);
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  const std::string tricky = "a b; echo injected $(id) `x` 'q' \"d\" * \\";
  ProcessSpec launch{.program = "printf", .args = {"%s|", tricky, ""}, .timeout = 10s};
  auto out = run_process(launch);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, tricky + "||");
}

TEST(RunProcess, StdinIsNullEnvironmentAndWorkingFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("velmora-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ProcessSpec launch = sh("cat; echo \"[$VELMORA_A][${VELMORA_B-unset}][$HOME_X]\"; pwd");
  launch.env = {{"VELMORA_A", "x y"}, {"HOME_X", "1"}};
  launch.env_remove = {"VELMORA_B"};
  launch.working_dir = dir;
  ::setenv("VELMORA_B", "present", 1);
  auto out = run_process(launch);
  ::unsetenv("VELMORA_B");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "[x y][unset][1]\n" + std::filesystem::canonical(dir).string() + "\n");

  ProcessSpec clear{.program = "/usr/bin/env", .clear_env = true, .env = {{"ONLY", "1"}}};
  auto bare = run_process(clear);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->stdout_bytes, "ONLY=1\n");
  std::filesystem::remove_all(dir);
}

TEST(RunProcess, StartFailuresAreOsErrors) {
  auto missing = run_process(ProcessSpec{.program = "/nonexistent/velmora-tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto not_in_path = run_process(ProcessSpec{.program = "velmora-no-such-tool-xyz"});
  ASSERT_FALSE(not_in_path);
  EXPECT_EQ(not_in_path.error(), "No such file or directory (os error 2)");
  auto plain = std::filesystem::temp_directory_path() / ("velmora-plain-" + std::to_string(getpid()));
  { std::FILE* f = std::fopen(plain.c_str(), "w"); std::fputs("data", f); std::fclose(f); }
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_exec = run_process(ProcessSpec{.program = plain.string()});
  std::filesystem::remove(plain);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error(), "Permission denied (os error 13)");
  auto bad_dir = run_process(ProcessSpec{.program = "/bin/true", .working_dir = "/nonexistent-dir"});
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error(), "No such file or directory (os error 2)");
}

TEST(RunProcess, InvalidUtf8OutputIsDecodedLossily) {
  auto out = run_process(sh("printf 'a\\377b'"));
  ASSERT_TRUE(out);
  EXPECT_EQ(lossy_utf8(out->stdout_bytes), "a\xEF\xBF\xBD" "b");
}

TEST(RunProcess, ChildrenOfAFinishedThreadLive) {
  // The parent-death signal follows the creating thread: a child started from a
  // thread that ends right away must still run to its end.
  std::optional<ChildProcess> child;
  auto t = spawn_named("short-lived", [&] {
    auto c = ChildProcess::spawn(sh("sleep 0.3; echo done"), Stdio::Pipe, Stdio::Null);
    if (c) child.emplace(std::move(*c));
  });
  ASSERT_TRUE(t);
  t->join();
  ASSERT_TRUE(child.has_value());
  auto text = read_fd_to_end(child->stdout_fd());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "done\n");
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 0);
}

TEST(ChildProcess, StreamsKillsAndWaits) {
  auto child = ChildProcess::spawn(sh("echo first; exec sleep 30"), Stdio::Pipe, Stdio::Pipe);
  ASSERT_TRUE(child) << child.error();
  char buf[16];
  auto n = read_fd(child->stdout_fd(), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first\n");
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  auto still = child->wait_for(50ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());

  // kill() from another thread while this one waits.
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    (void)child->kill();
  });
  auto status = child->wait_for(10s);
  killer.join();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_TRUE(child->kill());  // after the end: nothing to do, no failure
  auto again = child->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGKILL);
}

TEST(ChildProcess, StderrModes) {
  auto piped = ChildProcess::spawn(sh("echo out; echo err >&2"), Stdio::Pipe, Stdio::Pipe);
  ASSERT_TRUE(piped);
  EXPECT_EQ(*read_fd_to_end(piped->stdout_fd()), "out\n");
  EXPECT_EQ(*read_fd_to_end(piped->stderr_fd()), "err\n");
  EXPECT_TRUE(piped->wait()->success());

  auto nulled = ChildProcess::spawn(sh("echo err >&2; echo out"), Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(nulled);
  EXPECT_EQ(nulled->stderr_fd(), -1);
  EXPECT_EQ(*read_fd_to_end(nulled->stdout_fd()), "out\n");
  EXPECT_TRUE(nulled->wait()->success());
}

TEST(ChildProcess, DroppingTheHandleKillsAndReapsTheChild) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn(sh("exec sleep 30"), Stdio::Null, Stdio::Null);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Reaped: no such child any more (neither running nor a zombie).
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, DiesWithTheApplication) {
  // A middle process starts a long child through the launcher and is then
  // killed; the child must go with it. The middle process is this test binary
  // re-run in a mode that only starts the child and prints its pid.
  const char* self = "/proc/self/exe";
  char path[4096];
  ssize_t len = ::readlink(self, path, sizeof path - 1);
  ASSERT_GT(len, 0);
  path[len] = '\0';
  auto middle = ChildProcess::spawn(
      ProcessSpec{.program = path,
                  .env = {{"VELMORA_PROCESS_HELPER", "1"}}},
      Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(middle) << middle.error();
  std::string text;
  char buf[256];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (text.find('\n', text.find("PID=")) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto n = read_fd(middle->stdout_fd(), buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  auto at = text.find("PID=");
  ASSERT_NE(at, std::string::npos) << text;
  pid_t grandchild = static_cast<pid_t>(*parse_i64(text.substr(at + 4, text.find('\n', at) - at - 4)));
  ASSERT_EQ(::kill(grandchild, 0), 0);
  ASSERT_TRUE(middle->kill());
  ASSERT_TRUE(middle->wait_for(10s).value().has_value());
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Reparented to init (or a subreaper) and reaped there, or at least dead.
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) {
      char stat_path[64];
      std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", grandchild);
      FILE* f = std::fopen(stat_path, "r");
      if (f) {
        char state = 0;
        if (std::fscanf(f, "%*d %*s %c", &state) == 1 && state == 'Z') gone = true;
        std::fclose(f);
      }
    }
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// Helper mode of this binary for DiesWithTheApplication: start a long child,
// print its pid and wait to be killed. Runs before GoogleTest sees the process.
const bool kHelperMode = [] {
  if (!::getenv("VELMORA_PROCESS_HELPER")) return false;
  auto child = ChildProcess::spawn(ProcessSpec{.program = "sleep", .args = {"60"}}, Stdio::Null, Stdio::Null);
  if (!child) std::_Exit(3);
  std::printf("PID=%d\n", child->pid());
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
  std::_Exit(0);
}();

#ifdef VELMORA_ADDRESS_SANITIZER
// A child runs on a borrowed stack and never returns from its frames; the
// redzones they marked must not stay on memory mapped there afterwards (they
// showed up as reads of a stack's redzone inside WebKit's message buffers).
TEST(ChildProcess, LeavesNoStackMarksOnTheMemoryItUsed) {
  constexpr std::size_t kSize = 256 * 1024;
  for (int round = 0; round < 20; ++round) {
    ProcessSpec launch{.program = "/bin/true"};
    if (round % 2 == 1) launch.working_dir = "/nonexistent-dir";  // fails before exec
    (void)run_process(launch);
    void* mapped = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    EXPECT_EQ(__asan_region_is_poisoned(mapped, kSize), nullptr) << "round " << round;
    munmap(mapped, kSize);
  }
}
#endif

}  // namespace
}  // namespace velmora
