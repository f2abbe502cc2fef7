/*
 * Restarts the application by reading its own argument list from /proc and executing
 * /proc/self/exe with it, replacing the process in place. The restart command calls this and can
 * only answer when it fails.
 */
#include "shell/services/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::shell {

namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }
  bool handle(Invocation& invocation) override {
    if (invocation.command != "restart") return false;
    auto status = restart_process();  // returns only on failure
    invocation.responder.reject(status.error());
    return true;
  }
};

}  // namespace

Status restart_process() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The arguments are NUL-separated with a trailing NUL: "app\0--x\0" gives {"app", "--x"}, and
  // the last NUL adds no empty argument.
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) return std::unexpected(std::string("cannot read the process arguments"));
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  // execv needs the array to end with a null pointer.
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  return std::unexpected(std::string("cannot restart: ") + std::strerror(errno));
}

std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace velmora::shell
