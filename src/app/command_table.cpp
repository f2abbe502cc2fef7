/*
 * Stores the application's commands in a vector, in the order they were added, with a
 * name-to-position map for lookup. add and add_task differ only in the Runs value and join prefix
 * they store, and both go through insert, which refuses a repeated name. command_table() builds
 * the one shared table on first use by running each group's add function in a fixed order, then
 * hands out only a const reference. not_available builds the rejection text for entries that are
 * still waiting.
 */
#include "app/command_table.h"

#include <stdexcept>

#include <fmt/format.h>

#include "app/commands/groups.h"

namespace velmora::app {

void CommandTable::add(std::string name, CommandFn fn) {
  // Entries that run in the call carry an empty join_error_prefix.
  insert(CommandEntry{std::move(name), Runs::in_call, std::move(fn), {}});
}

void CommandTable::add_task(std::string name, CommandFn fn, std::string join_error_prefix) {
  insert(CommandEntry{std::move(name), Runs::task, std::move(fn), std::move(join_error_prefix)});
}

void CommandTable::insert(CommandEntry entry) {
  // The check runs before either container changes, so a duplicate name leaves both the index and
  // the entries untouched.
  if (index_.contains(entry.name)) {
    throw std::logic_error(fmt::format("command {} added twice", entry.name));
  }
  // The position is the size before push_back: the third entry added gets position 2.
  index_.emplace(entry.name, entries_.size());
  entries_.push_back(std::move(entry));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  // The pointer refers into entries_, so a later add could move the entry. The table from
  // command_table() is const, so its pointers stay valid.
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.name);
  return out;
}

const CommandTable& command_table() {
  // This is a function-local static, so it is built once even under concurrent first calls. If a
  // group adds a name twice, the logic_error leaves command_table() and the next call tries to
  // build it again. The order of the group calls sets the order of names().
  static const CommandTable table = [] {
    CommandTable t;
    add_projects_commands(t);
    add_files_commands(t);
    add_frames_commands(t);
    add_edits_commands(t);
    add_engine_commands(t);
    add_analysis_commands(t);
    add_export_commands(t);
    add_window_commands(t);
    return t;
  }();
  return table;
}

Reply not_available(const Call& call) {
  return std::unexpected(fmt::format("Command {} is not available yet", call.command()));
}

}  // namespace velmora::app
