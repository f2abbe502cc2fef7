// The application's commands: name, where each runs, and the function that
// reads its arguments (through Call) and does its work. The table is filled by
// one function per group (src/app/commands/*.cpp) and fixed once built.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/reply.h"

namespace velmora::app {

enum class Runs {
  in_call,  // inside the dispatcher's call, on the main thread
  task,     // as a task on the blocking pool; the dispatcher returns at once
};

using CommandFn = std::function<Reply(Call&)>;

struct CommandEntry {
  std::string name;
  Runs runs = Runs::in_call;
  CommandFn fn;
  // Tasks: put before the description of a task that failed (threw or could
  // not be started), e.g. "Export task join error: "; empty for none.
  std::string join_error_prefix;
};

class CommandTable {
 public:
  // Adding a name twice is a programming error: throws std::logic_error.
  void add(std::string name, CommandFn fn);
  void add_task(std::string name, CommandFn fn, std::string join_error_prefix = {});

  // Exact, case-sensitive match; null for any other name.
  const CommandEntry* find(std::string_view name) const;
  // In the order they were added.
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void insert(CommandEntry entry);
  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Every command of the application, built on first use.
const CommandTable& command_table();

// The answer of a command whose subsystem is not part of this build yet:
// "Command <name> is not available yet". Takes the arguments already read so
// that a waiting entry reads exactly what the real one will.
Reply not_available(const Call& call);
template <class... Args>
Reply not_available(const Call& call, const Args&...) {
  return not_available(call);
}

}  // namespace velmora::app
