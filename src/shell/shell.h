// The shell: one frameless window with one web view showing the embedded
// front end at the app origin, the page bridge (commands, events, channels),
// custom URI schemes, plugins, and the GTK event loop.
//
//   ShellBuilder builder;
//   builder.plugin(make_opener_plugin(true))
//          .register_uri_scheme("velvideo", handler)
//          .setup([](App& app) -> Status { ... })
//          .invoke_handler([](Invocation inv) { return dispatch(std::move(inv)); });
//   int code = builder.run(std::move(context));   // returns when the window closes
//
// Page API (script of every app-origin page):
//   window.__velmora.invoke(cmd, args) -> Promise (rejects with a plain string)
//   window.__velmora.listen(event, handler) -> unlisten function
//   new window.__velmora.Channel(onmessage)  (as a command argument it becomes
//     its reference string; onmessage gets each message parsed, in order)
//   window.__velmora.videoSrc(path) -> URL of a local video file
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/invocation.h"
#include "shell/plugin.h"
#include "shell/scheme.h"

namespace velmora::shell {

class Window;

// The scheme of the app origin: pages load from "velmora://localhost/".
inline constexpr const char* kAppScheme = "velmora";
inline constexpr const char* kAppOrigin = "velmora://localhost";

struct Identity {
  std::string product_name = "Velmora";
  std::string version = "0.1.0";
  std::string identifier = "com.velmora.app";
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;  // empty: the shell's default (the product name)
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 680;
  bool decorations = false;
  bool resizable = true;
  bool centered = true;
  bool devtools = true;
};

// The built-in configuration handed to the shell (window, policy, assets).
struct AppContext {
  Identity identity;
  WindowConfig window;
  // Policy sent with every page; "http://velvideo.localhost" in it is replaced
  // by the loopback video origin when one is set (ShellBuilder::video_source).
  std::string content_security_policy;
  // Script hashes ("'sha256-...'") added to script-src of every page.
  std::vector<std::string> script_hashes;
  const AssetTable* assets = nullptr;
};

// The front end's policy (333 characters), with "http://velvideo.localhost"
// standing for the loopback video origin.
extern const char* const kDefaultContentSecurityPolicy;

// The loopback origin serving local videos, and the page function that turns a
// path into its URL, e.g. "(p) => 'http://127.0.0.1:4312/<token>/' +
// encodeURIComponent(p)". Asked once, after the setup hook, before the page loads.
struct VideoSource {
  std::string origin;         // "http://127.0.0.1:PORT"
  std::string src_function;   // a JavaScript function expression
};

// The command handler: false for an unknown name (the shell then rejects the
// call with "Command " + name + " not found").
using InvokeHandler = std::function<bool(Invocation)>;
using SetupHook = std::function<Status(App&)>;

// Decides whether window "main" may close when the window manager or a
// command (Window::close) asks. Called on the main thread; the window closes
// when the guard calls `close` (main thread, then or later; calls after the
// first do nothing). A guard that does not call it keeps the window open.
using CloseGuard = std::function<void(App& app, Window& window, std::function<void()> close)>;

struct ShellOptions {
  // Started by WebKitWebDriver (--automation): the web view is handed to the
  // driver's session.
  bool automation = false;
};

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;

  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // Any scheme but the app scheme; requests are handed over on the main thread.
  ShellBuilder& register_uri_scheme(std::string name, SchemeHandler handler);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& video_source(std::function<VideoSource()> provider);
  ShellBuilder& options(ShellOptions options);
  // Folders of the application handle; by default the XDG data and cache
  // folders named by the identifier and the executable's folder.
  ShellBuilder& paths(AppPaths paths);
  // Called on the main thread once the page has finished its first load
  // (tests and the e2e harness use it).
  ShellBuilder& on_page_loaded(std::function<void(App&)> hook);
  // Called on the main thread when the event loop has ended, before the web
  // view, the page and the application handle are torn down: work that
  // still sends to the page is ended here.
  ShellBuilder& on_quit(std::function<void()> hook);
  // Without a guard the window closes as soon as it is asked to.
  ShellBuilder& close_guard(CloseGuard guard);

  // Initialises GTK, creates the application handle, runs each plugin's
  // setup, creates window "main" and its web view, runs the setup hook, loads
  // the page and runs the event loop until the window is closed. Returns the
  // loop's exit code, or an error text when the window or web view could not
  // be created or a setup step failed.
  Result<int> run(AppContext context);

  struct Config;  // what the builder collected; opaque

 private:
  std::unique_ptr<Config> config_;
};

// Parses --automation from the process arguments.
ShellOptions parse_shell_options(int argc, char** argv);

// Ends the event loop of the running shell (any thread); the exit code is
// what run() returns.
void request_exit(int code = 0);

}  // namespace velmora::shell
