// A minimal program around the shell for the shell's own end-to-end checks:
// the embedded front end, and an "echo" command that answers its arguments.
#include <cstdio>

#include "shell/shell.h"

using namespace velmora;
using namespace velmora::shell;

int main(int argc, char** argv) {
  ShellBuilder builder;
  builder.options(parse_shell_options(argc, argv)).invoke_handler([](Invocation invocation) {
    if (invocation.command != "echo") return false;
    invocation.responder.resolve(std::get<Json>(invocation.payload));
    return true;
  });
  AppContext context;
  context.assets = &embedded_assets();
  auto code = builder.run(std::move(context));
  if (!code) {
    std::fprintf(stderr, "running the application failed: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}
