// The one door of the front end's commands.
#pragma once

#include "shell/invocation.h"

namespace velmora::app {
class CommandTable;
}

namespace velmora::app {

// True when the name is one of the application's commands: the call has then
// been settled, or will be by the task started for it. False for any other
// name: the invocation is released unsettled and the shell answers
// "Command <name> not found".
bool dispatch_command(shell::Invocation invocation);

// The same over a table of one's own (tests).
bool dispatch_command(const CommandTable& table, shell::Invocation invocation);

}  // namespace velmora::app
