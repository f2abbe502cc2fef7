/*
 * Implements the WebDriver client. start picks a free loopback port, launches WebKitWebDriver on
 * it and polls /status until the driver reports ready. Every protocol call goes through request,
 * which performs one blocking curl exchange and unwraps the W3C "value" member, turning an error
 * object into a failure. command puts the session path in front, so new_session must succeed
 * before navigate, url, title, execute and screenshot. The destructor deletes any open session
 * before killing and reaping the driver process.
 */
#include "webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/base64.h"
#include "common/json_write.h"

namespace velmora::e2e {

namespace {

// Binding to port 0 (sin_port stays zero in the value-initialised address) lets the kernel choose
// an unused loopback port. getsockname reads it back in network order, and the socket is closed
// before the number is returned.
Result<int> free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket failed"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  if (!ok) return std::unexpected(std::string("no free port"));
  return ntohs(address.sin_port);
}

// curl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA. Returning
// the full byte count tells curl the chunk was taken; any other value would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::unique_ptr<WebDriver>> WebDriver::start(std::chrono::seconds timeout) {
  auto port = free_port();
  if (!port) return std::unexpected(port.error());
  // Plain new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<WebDriver> driver(new WebDriver());
  ProcessSpec launch{.program = "WebKitWebDriver", .args = {"--port=" + std::to_string(*port), "--host=127.0.0.1"}};
  // The driver's screenshots need the compositing mode that plain Xvfb test
  // runs turn off.
  launch.env_remove = {"WEBKIT_DISABLE_COMPOSITING_MODE"};
  auto child = ChildProcess::spawn(launch, Stdio::Null, Stdio::Inherit);
  if (!child) return std::unexpected("cannot start WebKitWebDriver: " + child.error());
  // Stored before polling so that on a timeout the returned error destroys the driver object,
  // whose destructor kills and reaps the child.
  driver->driver_.emplace(std::move(*child));
  driver->base_ = "http://127.0.0.1:" + std::to_string(*port);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A short 2 s limit per probe; while the driver is not yet listening the request fails and the
    // loop retries every 100 ms until the deadline.
    auto status = driver->request("GET", "/status", std::nullopt, 2);
    if (status && status->contains("ready") && (*status)["ready"] == true) return driver;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(std::string("WebKitWebDriver did not become ready"));
}

WebDriver::~WebDriver() {
  // The session is deleted first because the DELETE request needs the driver process still
  // running; failures are ignored here.
  if (!session_.empty()) (void)delete_session();
  if (driver_) {
    (void)driver_->kill();
    (void)driver_->wait_for(std::chrono::seconds(10));
  }
}

// A fresh easy handle per call; the headers list and the payload string must outlive
// curl_easy_perform, since curl does not copy POSTFIELDS. CURLOPT_CUSTOMREQUEST keeps the given
// verb even when a body is set, and NOSIGNAL stops curl from using signals for its timeout.
Result<Json> WebDriver::request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                                long timeout_seconds) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("curl_easy_init failed"));
  std::string url = base_ + path;
  std::string answer;
  std::string payload = body ? dump_json(*body) : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::unexpected(method + " " + path + ": " + curl_easy_strerror(code));
  auto json = parse_json(answer);
  // Reply text in messages is cut to 300 characters.
  if (!json) return std::unexpected(method + " " + path + ": not JSON: " + answer.substr(0, 300));
  if (!json->contains("value")) return std::unexpected(method + " " + path + ": no value in " + answer.substr(0, 300));
  Json value = (*json)["value"];
  // A W3C error reply is a value object with "error" and usually "message"; both go into the
  // failure text.
  if (value.is_object() && value.contains("error")) {
    return std::unexpected(method + " " + path + ": " + dump_json(value["error"]) + " " +
                           (value.contains("message") ? dump_json(value["message"]) : std::string()));
  }
  return value;
}

// Scans numeric /proc entries for a process whose parent is the driver and returns the first match
// in directory order; the error_code overload makes an unreadable /proc give -1 instead of
// throwing.
pid_t WebDriver::browser_pid() const {
  if (!driver_) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command name may hold blanks.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    // name holds only digits here, so std::stol cannot fail on its format.
    if (parent == driver_->pid()) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

Result<Json> WebDriver::command(const std::string& method, const std::string& path, const Json& body) {
  if (session_.empty()) return std::unexpected(std::string("no session"));
  std::optional<Json> payload;
  // Only POST sends a body, and a null body becomes {} because the protocol expects a JSON object;
  // GET and DELETE send none.
  if (method == "POST") payload = body.is_null() ? Json::object() : body;
  return request(method, "/session/" + session_ + path, payload);
}

Status WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args) {
  Json options = Json::object();
  options["binary"] = binary;
  options["args"] = args;
  Json always = Json::object();
  always["webkitgtk:browserOptions"] = options;
  // Exports and analysis runs take far longer than the 30 s default on a
  // loaded two-core machine; a hang still ends in a bounded time.
  always["timeouts"] = Json{{"script", kScriptTimeoutSeconds * 1000}};
  Json caps = Json::object();
  caps["alwaysMatch"] = always;
  Json body = Json::object();
  body["capabilities"] = caps;
  // 60 s leaves room for the driver to launch the app before replying.
  auto value = request("POST", "/session", body, 60);
  if (!value) return std::unexpected(value.error());
  if (!value->contains("sessionId")) return std::unexpected("no session id in " + dump_json(*value));
  session_ = (*value)["sessionId"].get<std::string>();
  return {};
}

Status WebDriver::delete_session() {
  if (session_.empty()) return {};
  auto value = request("DELETE", "/session/" + session_, std::nullopt, 30);
  // Cleared even when the DELETE fails, so the destructor does not send it again.
  session_.clear();
  if (!value) return std::unexpected(value.error());
  return {};
}

Status WebDriver::navigate(const std::string& url) {
  Json body = Json::object();
  body["url"] = url;
  auto value = command("POST", "/url", body);
  if (!value) return std::unexpected(value.error());
  return {};
}

Result<std::string> WebDriver::url() {
  auto value = command("GET", "/url");
  if (!value) return std::unexpected(value.error());
  return value->get<std::string>();
}

Result<std::string> WebDriver::title() {
  auto value = command("GET", "/title");
  if (!value) return std::unexpected(value.error());
  return value->get<std::string>();
}

Result<Json> WebDriver::execute_async(const std::string& script, const Json& args) {
  Json body = Json::object();
  body["script"] = script;
  body["args"] = args;
  if (session_.empty()) return std::unexpected(std::string("no session"));
  // Calls request directly to pass a longer curl limit, 240 + 30 = 270 s, so the driver's own
  // script-timeout error arrives before curl gives up.
  return request("POST", "/session/" + session_ + "/execute/async", body, kScriptTimeoutSeconds + 30);
}

Result<Json> WebDriver::execute(const std::string& script, const Json& args) {
  Json body = Json::object();
  body["script"] = script;
  body["args"] = args;
  return command("POST", "/execute/sync", body);
}

Result<std::string> WebDriver::screenshot() {
  auto value = command("GET", "/screenshot");
  if (!value) return std::unexpected(value.error());
  // The screenshot value is a base64 string; the decoded bytes are returned unchanged in a
  // std::string.
  auto bytes = base64_decode(value->get<std::string>());
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::string app_binary() {
  // VELMORA_BIN_DIR is a macro that must be defined at compile time.
  std::filesystem::path bin = VELMORA_BIN_DIR;
  if (std::filesystem::exists(bin / "velmora")) return (bin / "velmora").string();
  return (bin / "velmora_shell_test_app").string();
}

Result<std::unique_ptr<WebDriver>> start_app_session() {
  auto driver = WebDriver::start();
  if (!driver) return std::unexpected(driver.error());
  // On failure the returned error drops the driver, whose destructor stops WebKitWebDriver.
  if (auto session = (*driver)->new_session(app_binary(), {"--automation"}); !session) {
    return std::unexpected(session.error());
  }
  return std::move(*driver);
}

}  // namespace velmora::e2e
