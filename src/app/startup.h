// The pieces of start-up that end the process on failure, apart so that tests
// can run each in a child process.
#pragma once

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace velmora::app {

inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "create-context";

// Writes the message as exactly one line on standard error (line breaks in it
// become blanks) and ends the process at once with exit code 101, without
// tearing down anything half-started.
[[noreturn]] void fatal_exit(std::string_view message);

// Runs `create` on a thread of its own with an 8 MiB stack, waits for it and
// returns what it built. A thread that cannot be started, or a `create` that
// throws, is fatal.
shell::AppContext build_context_on_thread(const std::function<shell::AppContext()>& create);

}  // namespace velmora::app
