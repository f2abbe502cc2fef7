// Requests of a custom URI scheme and the responder that answers them. The
// handler is called on the main thread; the responder may be used from any
// thread, at most once. A responder dropped without an answer answers 500.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::shell {

class App;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;  // "GET", ...
  std::string uri;     // the whole URI, e.g. "velvideo://localhost/%2Fhome%2Fa.mp4"
  Headers headers;
  std::string body;    // bytes

  // The URI's path without query or fragment; "/" when it has none.
  std::string path() const;
  // The first value of a header, its name matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;   // sent in this order
  std::string body;  // bytes
};

class SchemeResponder {
 public:
  using Send = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Send send);
  SchemeResponder(SchemeResponder&&) noexcept;
  SchemeResponder& operator=(SchemeResponder&&) noexcept;
  ~SchemeResponder();

  // Any thread; the first call answers, later calls do nothing.
  void respond(SchemeResponse response);
  bool answered() const { return !send_; }

 private:
  Send send_;
};

// The handler gets the application handle, the request and the responder.
using SchemeHandler = std::function<void(App& app, SchemeRequest request, SchemeResponder responder)>;

}  // namespace velmora::shell
