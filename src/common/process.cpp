#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/sanitizers.h"

extern char** environ;

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// ---- what the child does between clone and exec -----------------------------

// Everything the child needs, prepared by the parent: the child usually shares the
// parent's memory until exec (CLONE_VM | CLONE_VFORK) and only makes system calls.
struct ChildArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int fds[3] = {-1, -1, -1};  // source for 0, 1, 2; -1: keep the parent's
  pid_t parent = 0;
  int error = 0;  // errno of the failed step, written by the child
  int error_fd = -1;  // when >= 0 the child also writes that errno here
};

// Writes from the parent's record, never from a local: nothing on the child's
// borrowed stack may have its address taken (sanitizers mark such frames, and a
// child that never returns would leave the marks behind).
[[noreturn]] void child_failed(ChildArgs* a, int error) {
  a->error = error;
  if (a->error_fd >= 0) (void)!write(a->error_fd, &a->error, sizeof a->error);
  _exit(127);
}

int child_main(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  // Caught signals get their default action before they are unblocked: a
  // handler must never run in this half-born child that shares the parent's memory.
  for (int sig = 1; sig < _NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, nullptr);
    }
  }
  // A group of its own, so a kill also reaches what the child starts.
  setpgid(0, 0);
  // Die with the application. The parent may have gone before this line.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != a->parent) child_failed(a, ESRCH);
  for (int target = 0; target < 3; ++target) {
    int src = a->fds[target];
    if (src < 0) continue;
    if (dup2(src, target) < 0) child_failed(a, errno);
  }
  if (a->cwd != nullptr && chdir(a->cwd) != 0) child_failed(a, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(a->path, a->argv, a->envp);
  child_failed(a, errno);
}

#ifdef VELMORA_THREAD_SANITIZER
// ThreadSanitizer treats every clone as a fork and resets its own state in the
// child, which with a shared address space is the parent's state too. Under it,
// children are forked, and the failed step's errno comes back through a pipe
// that exec closes.
pid_t start_child(ChildArgs& args, int& error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  args.error_fd = report[1];
  pid_t pid = fork();
  if (pid == 0) child_main(&args);
  error = errno;
  close(report[1]);
  args.error_fd = -1;
  if (pid > 0) {
    int child_error = 0;
    ssize_t n;
    while ((n = read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_error)) args.error = child_error;
  }
  close(report[0]);
  return pid;
}
#else
// The child shares the parent's memory and the parent waits until it has called
// execve or exited, so nothing is copied and `args.error` is seen directly.
pid_t start_child(ChildArgs& args, int& error) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    error = errno;
    return -1;
  }
  pid_t pid = clone(child_main, static_cast<char*>(stack) + kStack,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  error = errno;
  forget_stack_marks(stack, kStack);
  munmap(stack, kStack);
  return pid;
}
#endif

// ---- the launcher thread -----------------------------------------------------

// PR_SET_PDEATHSIG fires when the *thread* that created the child ends. Children
// are therefore created by one thread that lives as long as the process, never by
// a short-lived worker (whose end would kill a child still in use).
class Launcher {
 public:
  static Launcher& instance() {
    // Leaked on purpose: the thread runs until the process ends.
    static Launcher* launcher = new Launcher();
    return *launcher;
  }

  // Answers the child's pid, or the errno of the failed start.
  std::expected<pid_t, int> spawn(ChildArgs& args) {
    if (start_error_ != 0) return std::unexpected(start_error_);
    Job job{&args};
    std::future<void> done = job.done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    cv_.notify_one();
    done.wait();
    if (job.pid < 0) return std::unexpected(job.error);
    return job.pid;
  }

 private:
  struct Job {
    ChildArgs* args;
    pid_t pid = -1;
    int error = 0;
    std::promise<void> done;
  };

  Launcher() {
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
      start_error_ = e.code().value() ? e.code().value() : EAGAIN;
    }
  }

  void run() {
    (void)pthread_setname_np(pthread_self(), "proc-launcher");
    // No signal handler runs on this thread, so none can run in a child between
    // clone and exec either.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      job->args->parent = getpid();
      job->args->error = 0;
      // Returns once the child has called execve or exited.
      int start_error = 0;
      pid_t pid = start_child(*job->args, start_error);
      if (pid < 0) {
        job->error = start_error;
      } else if (job->args->error != 0) {
        // The child failed before exec; reap it.
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        job->error = job->args->error;
      } else {
        job->pid = pid;
      }
      job->done.set_value();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  int start_error_ = 0;
};

// ---- preparing a start -------------------------------------------------------

// Owns the strings behind argv and envp.
struct CStrings {
  std::vector<std::string> items;
  std::vector<char*> pointers;
  char* const* finish() {
    pointers.clear();
    for (auto& s : items) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

std::vector<std::string> build_env(const ProcessSpec& launch) {
  std::vector<std::string> env;
  if (!launch.clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto erase = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
  };
  for (const auto& name : launch.env_remove) erase(name);
  for (const auto& [name, value] : launch.env) {
    erase(name);
    env.push_back(name + "=" + value);
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", else the first match in PATH
// (the child's PATH when the launch sets one).
std::expected<std::string, int> resolve_program(const ProcessSpec& launch) {
  if (launch.program.empty()) return std::unexpected(ENOENT);
  if (launch.program.find('/') != std::string::npos) return launch.program;
  std::string path_var;
  bool from_spec = false;
  for (const auto& [name, value] : launch.env)
    if (name == "PATH") {
      path_var = value;
      from_spec = true;
    }
  if (!from_spec) {
    const char* p = ::getenv("PATH");
    path_var = p ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + launch.program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(ENOENT);
}

// Moves a descriptor above the standard ones, so the child's dup2 calls never
// overwrite a source they still need.
Result<UniqueFd> above_std(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  return UniqueFd(moved);
}

Result<UniqueFd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return above_std(UniqueFd(fd));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  UniqueFd r(fds[0]), w(fds[1]);
  auto rr = above_std(std::move(r));
  if (!rr) return fail(rr.error());
  auto ww = above_std(std::move(w));
  if (!ww) return fail(ww.error());
  return Pipe{std::move(*rr), std::move(*ww)};
}

struct Started {
  pid_t pid;
  UniqueFd out;
  UniqueFd err;
};

Result<Started> start_child(const ProcessSpec& launch, Stdio out_mode, Stdio err_mode) {
  auto program = resolve_program(launch);
  if (!program) return fail(os_error(program.error()));

  CStrings argv, envp;
  argv.items.push_back(launch.program);
  for (const auto& a : launch.args) argv.items.push_back(a);
  envp.items = build_env(launch);
  std::string cwd = launch.working_dir ? launch.working_dir->string() : std::string();

  auto in = open_null(O_RDONLY);
  if (!in) return fail(in.error());
  UniqueFd null_out;
  if (out_mode == Stdio::Null || err_mode == Stdio::Null) {
    auto n = open_null(O_WRONLY);
    if (!n) return fail(n.error());
    null_out = std::move(*n);
  }
  Pipe out_pipe, err_pipe;
  if (out_mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    out_pipe = std::move(*p);
  }
  if (err_mode == Stdio::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    err_pipe = std::move(*p);
  }
  auto source = [&](Stdio mode, const Pipe& pipe) {
    switch (mode) {
      case Stdio::Null: return null_out.get();
      case Stdio::Pipe: return pipe.write.get();
      case Stdio::Inherit: return -1;
    }
    return -1;
  };

  ChildArgs args;
  args.path = program->c_str();
  args.argv = argv.finish();
  args.envp = envp.finish();
  args.cwd = launch.working_dir ? cwd.c_str() : nullptr;
  args.fds[0] = in->get();
  args.fds[1] = source(out_mode, out_pipe);
  args.fds[2] = source(err_mode, err_pipe);

  auto pid = Launcher::instance().spawn(args);
  if (!pid) return fail(os_error(pid.error()));
  // The write ends now live in the child only, so reads see the end when it exits.
  return Started{*pid, std::move(out_pipe.read), std::move(err_pipe.read)};
}

ExitStatus status_from_wait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

Result<ExitStatus> reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status_from_wait(status);
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error(errno));
  }
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

// ---- public pieces -----------------------------------------------------------

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
    return fmt::format("signal: {}", *signal);
  }
  return "unknown status";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::size_t> read_fd(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(os_error(errno));
  }
}

Result<std::string> read_fd_to_end(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = read_fd(fd, buffer, sizeof buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

Result<ProcessOutput> run_process(const ProcessSpec& launch) {
  auto started = start_child(launch, Stdio::Pipe, Stdio::Pipe);
  if (!started) return fail(started.error());
  const pid_t pid = started->pid;
  UniqueFd fds[2] = {std::move(started->out), std::move(started->err)};
  ProcessOutput output;
  std::string* sinks[2] = {&output.stdout_bytes, &output.stderr_bytes};

  std::optional<Clock::time_point> deadline;
  if (launch.timeout) deadline = Clock::now() + *launch.timeout;
  // After a kill, what the child left in the pipes is still read, but a
  // grandchild that keeps a pipe open must not hold us for long.
  constexpr auto kDrainAfterKill = std::chrono::seconds(2);

  char buffer[65536];
  while (fds[0] || fds[1]) {
    pollfd pfds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]) continue;
      pfds[count] = {fds[i].get(), POLLIN, 0};
      which[count++] = i;
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1 << 30)));
    }
    int ready = ::poll(pfds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      kill_group(pid);
      (void)reap(pid);
      return fail(os_error(e));
    }
    if (ready == 0) {
      if (!output.timed_out) {
        output.timed_out = true;
        kill_group(pid);
        deadline = Clock::now() + kDrainAfterKill;
        continue;
      }
      break;  // drained as far as we wait
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (pfds[k].revents == 0) continue;
      UniqueFd& fd = fds[which[k]];
      auto n = read_fd(fd.get(), buffer, sizeof buffer);
      if (!n || *n == 0) {
        fd.reset();
        continue;
      }
      sinks[which[k]]->append(buffer, *n);
    }
  }
  fds[0].reset();
  fds[1].reset();
  auto status = reap(pid);
  if (!status) return fail(status.error());
  output.status = *status;
  return output;
}

// ---- ChildProcess ------------------------------------------------------------

struct ChildProcess::State {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set once reaped
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  state_->out.reset();
  state_->err.reset();
  bool running;
  {
    std::lock_guard lock(state_->mutex);
    running = !state_->status.has_value();
  }
  if (running) {
    (void)kill();
    (void)wait();
  }
}

Result<ChildProcess> ChildProcess::spawn(const ProcessSpec& launch, Stdio out, Stdio err) {
  auto started = start_child(launch, out, err);
  if (!started) return fail(started.error());
  auto state = std::make_unique<State>();
  state->pid = started->pid;
  state->out = std::move(started->out);
  state->err = std::move(started->err);
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }
int ChildProcess::stdout_fd() const { return state_ ? state_->out.get() : -1; }
int ChildProcess::stderr_fd() const { return state_ ? state_->err.get() : -1; }
UniqueFd ChildProcess::take_stdout() { return state_ ? std::move(state_->out) : UniqueFd(); }
UniqueFd ChildProcess::take_stderr() { return state_ ? std::move(state_->err) : UniqueFd(); }

Status ChildProcess::kill() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  // Not reaped yet, so the pid (and its group id) cannot belong to anyone else.
  if (state_->status) return {};
  kill_group(state_->pid);
  return {};
}

Result<ExitStatus> ChildProcess::wait() {
  if (!state_) return fail("no child process");
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait without reaping, so kill() from another thread never hits a reused pid.
  siginfo_t info;
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECHILD) break;  // reaped meanwhile by another waiter
    return fail(os_error(errno));
  }
  std::lock_guard lock(state_->mutex);
  if (state_->status) return *state_->status;
  auto status = reap(state_->pid);
  if (!status) return fail(status.error());
  state_->status = *status;
  return *status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!state_) return fail("no child process");
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(state_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>();
  state_->status = status_from_wait(status);
  return state_->status;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return fail("no child process");
  {
    auto now = try_wait();
    if (!now || *now) return now;
  }
  const auto deadline = Clock::now() + timeout;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, state_->pid, 0));
  if (pidfd >= 0) {
    UniqueFd guard(pidfd);
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{pidfd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        auto status = wait();
        if (!status) return fail(status.error());
        return std::optional<ExitStatus>(*status);
      }
      return try_wait();
    }
  }
  // Kernels without pidfd: check at short intervals.
  for (;;) {
    auto now = try_wait();
    if (!now || *now) return now;
    if (Clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velmora
