// The bodies of the commands "message", "open" and "save". Each reads its
// arguments, shows its dialog through the blocking calls and settles the call;
// run them off the main thread.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "dialogs/native_parent.h"
#include "shell/app.h"
#include "shell/invocation.h"

namespace velmora::dialogs {

// One accepted call, moved off the main thread.
struct DialogCall {
  std::string command;
  shell::Payload payload;
  std::shared_ptr<shell::App> app;
  NativeParent parent;  // the calling window
  shell::Responder responder;
};

void message_command(DialogCall& call);
void open_command(DialogCall& call);
void save_command(DialogCall& call);

// The title of a message dialog that names none.
std::string application_name();

}  // namespace velmora::dialogs
