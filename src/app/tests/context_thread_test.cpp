// Start-up steps that end the process: the context thread (its stack, its
// name, its failures in a child process) and the fatal exit.
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <string>

#include "app/context.h"
#include "app/startup.h"
#include "common/json.h"
#include "shell/invocation.h"

namespace velmora::app {
namespace {

// The lambda runs on the thread that build_context_on_thread starts. It records that thread's
// stack size and name, and whether it differs from the caller, then builds the context from the
// embedded assets. The context it returns must come back unchanged.
TEST(ContextThread, RunsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  std::size_t stack_size = 0;
  std::string name;
  pthread_t caller = pthread_self();
  bool other_thread = false;
  shell::AppContext context = build_context_on_thread([&] {
    pthread_attr_t attr;
    // If pthread_getattr_np fails, stack_size stays 0 and the EXPECT_GE check below fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    other_thread = !pthread_equal(pthread_self(), caller);
    return create_context(shell::embedded_assets());
  });
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack_size, kContextStackSize);
  EXPECT_EQ(name, kContextThreadName);
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.identity.identifier, "com.velmora.app");
  EXPECT_EQ(context.content_security_policy, shell::kDefaultContentSecurityPolicy);
  EXPECT_EQ(context.assets, &shell::embedded_assets());
}

using ContextThreadDeathTest = ::testing::Test;

// The "threadsafe" style re-runs the test binary for the child. The newline inside the exception
// text must come out as a space, so stderr holds exactly one line, which the ^ and $ anchors
// enforce.
TEST_F(ContextThreadDeathTest, AFailedCreationEndsWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_thread([]() -> shell::AppContext {
                throw std::runtime_error("bad table\nsecond line");
              }),
              ::testing::ExitedWithCode(kFatalExitCode),
              "^the generated application context failed during its creation: bad table second "
              "line\n$");
}

TEST_F(ContextThreadDeathTest, FatalExitWritesExactlyOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each of the two control characters in "\r\n" becomes its own space, so "a\r\nb" prints as "a
  // b" with two spaces.
  EXPECT_EXIT(fatal_exit("error while running the application: a\r\nb"),
              ::testing::ExitedWithCode(kFatalExitCode),
              "^error while running the application: a  b\n$");
}

}  // namespace
}  // namespace velmora::app
