// A small W3C WebDriver client for end-to-end tests: it starts Debian's
// WebKitWebDriver on a free loopback port and drives the real application
// through it (the driver starts the executable with "--automation"; the app
// then hands the driver its window's web view with the page already loaded).
//
// Adding an e2e case: write a TEST in a new file of tests/e2e/ (list it in
// tests/e2e/CMakeLists.txt), start a session with start_app_session(), and use
// execute_async() to run scripts in the page; invoke() of e2e_support.h calls
// one command, for example
//
//   auto driver = start_app_session();
//   ASSERT_TRUE(driver) << driver.error();
//   Json answer = invoke(**driver, "get_projects", Json::object());  // {"ok": [...]}
//
// Every call has a bounded wait. Each test process runs under its own Xvfb
// display with a throwaway HOME and XDG folders (scripts/with-display.sh), so
// the app starts with an empty data folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/result.h"

namespace velmora::e2e {

// How long one asynchronous page script may run (exports, analysis runs).
inline constexpr long kScriptTimeoutSeconds = 240;

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free port and waits until it is ready.
  static Result<std::unique_ptr<WebDriver>> start(std::chrono::seconds timeout = std::chrono::seconds(20));
  ~WebDriver();  // deletes the session and stops the driver

  // Starts `binary` with `args` as the session's browser.
  Status new_session(const std::string& binary, const std::vector<std::string>& args);
  Status delete_session();

  Status navigate(const std::string& url);
  Result<std::string> url();
  Result<std::string> title();
  // Runs a script in the page; its last argument is the callback that ends it.
  Result<Json> execute_async(const std::string& script, const Json& args = Json::array());
  Result<Json> execute(const std::string& script, const Json& args = Json::array());
  // The window's picture as PNG bytes.
  Result<std::string> screenshot();

  // The process the session started as its browser (the app), or -1.
  pid_t browser_pid() const;
  // Raw protocol call: method, path below the session ("" for none), body.
  Result<Json> command(const std::string& method, const std::string& path, const Json& body = Json());

 private:
  WebDriver() = default;
  Result<Json> request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                       long timeout_seconds = 60);

  std::optional<ChildProcess> driver_;
  std::string base_;
  std::string session_;
};

// The executable under test: bin/velmora when it is built, else the shell's
// own test program.
std::string app_binary();

// A driver with a session of the app already started.
Result<std::unique_ptr<WebDriver>> start_app_session();

}  // namespace velmora::e2e
