/*
 * Ends start-up on failure and builds the application context on a thread of its own.
 * build_context_on_thread gives context_thread_main a ContextJob on the caller's stack, joins the
 * thread and only then reads the job, so the two never touch it at once and no lock is needed. A
 * thread error or an exception from the factory ends in fatal_exit.
 */
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/result.h"

namespace velmora::app {

namespace {

struct ContextJob {
  // Points at the caller's function, which outlives the thread because the caller joins before
  // returning.
  const std::function<shell::AppContext()>* create;
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);  // a naming failure changes nothing
  try {
    job->context = (*job->create)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

void fatal_exit(std::string_view message) {
  std::string line(message);
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  _exit(kFatalExitCode);
}

shell::AppContext build_context_on_thread(const std::function<shell::AppContext()>& create) {
  ContextJob job{&create, std::nullopt, {}};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
    // Only reached when init succeeded; rc keeps the code of the first call that failed, which the
    // message below reports.
    pthread_attr_destroy(&attr);
    if (rc == 0) pthread_join(thread, nullptr);
  }
  if (rc != 0) fatal_exit(fmt::format("unable to create thread with 8MiB stack: {}", os_error(rc)));
  // An empty context after a successful join means the factory threw, and failure holds its text.
  if (!job.context) {
    fatal_exit(fmt::format("the generated application context failed during its creation: {}",
                           job.failure));
  }
  return std::move(*job.context);
}

}  // namespace velmora::app
