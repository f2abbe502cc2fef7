// The one child-process launcher.
//
// Children start from an argument vector (never through a shell) with stdin on
// /dev/null, in a process group of their own, and get SIGKILL when the
// application goes away (PR_SET_PDEATHSIG, set from a launcher thread that lives
// as long as the process, so the child does not die with the thread that asked
// for it). Pipes are created O_CLOEXEC, so no child inherits another's pipes.
//
//   ProcessSpec launch{.program = "ffprobe", .args = {"-v", "error", path}};
//   Result<ProcessOutput> out = run_process(launch);   // error: the start failed
//   if (out && out->status.success()) use(lossy_utf8(out->stdout_bytes));
//
//   Result<ChildProcess> child = ChildProcess::spawn(launch, Stdio::Pipe, Stdio::Pipe);
//   read(child->stdout_fd(), ...);  child->kill();  child->wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velmora {

struct ProcessSpec {
  // A path, or a bare name looked up in PATH.
  std::string program;
  // The arguments after argv[0] (argv[0] is `program`).
  std::vector<std::string> args;
  // run_process: kill the child (and its process group) when it runs longer.
  std::optional<std::chrono::milliseconds> timeout;
  // Working folder of the child; the parent's when empty.
  std::optional<std::filesystem::path> working_dir;
  // Start from an empty environment instead of the parent's.
  bool clear_env = false;
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment.
  std::vector<std::string> env_remove;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string describe() const;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes; decode with lossy_utf8 before quoting
  std::string stderr_bytes;
  bool timed_out = false;    // killed because launch.timeout passed
};

// Runs the child to its end, capturing stdout and stderr together (poll), so a
// child that writes megabytes on both streams never blocks. Fails only when the
// child cannot be started (the text is the OS error, e.g. "No such file or
// directory (os error 2)") or waited for.
Result<ProcessOutput> run_process(const ProcessSpec& launch);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Reads up to `size` bytes (retrying on EINTR); 0 at end of stream.
Result<std::size_t> read_fd(int fd, char* buffer, std::size_t size);
// Reads until end of stream.
Result<std::string> read_fd_to_end(int fd);

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe whose read end the caller gets
  Inherit,  // the parent's own stream
};

// A running child for streaming. The destructor kills the child if it still
// runs and reaps it, so no child outlives its owner and no zombie stays.
// kill() and wait()/try_wait() may be called from different threads.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const ProcessSpec& launch, Stdio out = Stdio::Pipe,
                                    Stdio err = Stdio::Null);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const;
  // Read ends of the pipes (-1 when that stream is not a pipe or was taken).
  int stdout_fd() const;
  int stderr_fd() const;
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // SIGKILL to the child's process group; success when it already ended.
  Status kill();
  // Blocks until the child ends (once ended, answers the same status again).
  Result<ExitStatus> wait();
  // The status when the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`; nullopt when the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora
