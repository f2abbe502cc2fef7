// A service of the shell: a name, scripts added to every page, a handler for
// the commands "plugin:<name>|<command>" and a setup step that runs once on
// the main thread before the window is created.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "shell/invocation.h"

namespace velmora::shell {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string name() const = 0;

  // Script texts injected into every page of the app origin, at document
  // start, after the bridge (window.__velmora exists).
  virtual std::vector<std::string> page_scripts() const { return {}; }

  // Runs once, on the main thread, before the window is created. An error
  // text ends the start-up (exit code 101).
  virtual Status setup(App& app) { return {}; }

  // A call of "plugin:<name>|<command>"; invocation.command holds the
  // command part only. Called on the main thread. Return false when the
  // command is unknown (the shell then rejects the call with "Command "
  // + the full name + " not found"); return true after settling the call
  // or after taking its responder to settle it later.
  virtual bool handle(Invocation& invocation) { return false; }
};

// A plugin from its name, scripts, handler and setup.
struct PluginDefinition {
  std::string name;
  std::vector<std::string> page_scripts;
  std::function<bool(Invocation&)> handler;
  std::function<Status(App&)> setup;
};
std::unique_ptr<Plugin> make_plugin(PluginDefinition definition);

}  // namespace velmora::shell
