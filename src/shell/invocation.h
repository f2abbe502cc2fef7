// One command call from a page, and the responder that settles it exactly once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/json.h"

namespace velmora::shell {

class App;
class Window;

// Settles a page's call exactly once. A responder dropped without an answer
// rejects the call, so a page never waits forever on a forgotten call.
class Responder {
 public:
  // resolve: the JSON text of the value; reject: a JSON value (a string for
  // every command of this application).
  using Settle = std::function<void(bool ok, std::string json_text)>;
  // The rejection of a responder dropped without an answer.
  static constexpr const char* kDroppedText = "the command ended without an answer";
  Responder() = default;
  explicit Responder(Settle settle);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  void resolve_json_text(std::string json_text);
  void resolve(const Json& value);
  void reject(const Json& value);
  void reject(std::string_view text);
  void reject(const char* text) { reject(std::string_view(text)); }
  void reject(const std::string& text) { reject(std::string_view(text)); }
  bool settled() const;

 private:
  Settle settle_;
  bool done_ = true;
};

// Payload of a call: normally JSON; a raw byte body is possible but no
// command of this application accepts one.
using Payload = std::variant<Json, std::string /* raw bytes */>;

// A page-created message channel, resolved from its reference string.
class MessageChannel {
 public:
  using Send = std::function<bool(const Json& message)>;
  explicit MessageChannel(Send send);
  // Queues one message for the page; false when the page is gone.
  bool send(const Json& message) const;

 private:
  Send send_;
};

struct Invocation {
  std::string command;
  Payload payload;
  std::shared_ptr<App> app;
  std::shared_ptr<Window> window;  // may be null (tests without a window)
  Responder responder;
  // Resolves a channel reference sent by the calling page; an error text
  // quotes the value and names the expected form.
  std::function<std::expected<std::shared_ptr<MessageChannel>, std::string>(std::string_view)>
      resolve_channel;
};

}  // namespace velmora::shell
