// Named threads with a catch-all at their entry.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"

namespace velmora {

// Starts `fn` on a new thread named `name` (Linux keeps 15 bytes: longer names
// are shortened at a character boundary; a naming failure is ignored). An
// exception escaping `fn` is logged (target "app_lib") and ends only that thread.
// Fails with the OS error when the thread cannot be created.
Result<std::thread> spawn_named(std::string name, std::function<void()> fn);

// Same with a stack of at least `stack_size` bytes.
Result<std::thread> spawn_named(std::string name, std::function<void()> fn,
                                std::size_t stack_size);

// The name as the OS keeps it: at most 15 bytes, cut at a UTF-8 boundary.
std::string thread_os_name(std::string_view name);

// Runs `fn` with the catch-all of a thread entry; answers false when it threw.
bool run_guarded(std::string_view thread_name, const std::function<void()>& fn);

}  // namespace velmora
