/*
 * Implements the argument reader's non-template half. Every accessor first checks failed(),
 * records only the first error through fail(), and returns an empty value afterwards. Payload
 * reads go through lookup(), which finds a member of the JSON object and decides between failing
 * and returning null.
 */
#include "shell/call.h"

#include <fmt/format.h>

namespace velmora::shell {

namespace {

// A repeated key counts once, with its last value, as if the payload had been
// read into a map.
const Json* find_member(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) found = &it.value();
  }
  return found;
}

}  // namespace

std::string Call::wrap(std::string_view key, std::string_view command, std::string_view inner) {
  return wrap_arg_error(key, command, inner);
}

std::string Call::missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string Call::bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string Call::state_missing_text(std::string_view key) const {
  return fmt::format(
      "state not registered for key `{}` of command `{}`: the shared state has not been "
      "registered with the shell",
      key, command());
}

const std::string& Call::error() const {
  // A static empty string lets error() return a reference even when nothing failed.
  static const std::string none;
  return error_ ? *error_ : none;
}

void Call::fail(std::string text) {
  // Later failures are dropped, so error() names the first failing argument.
  if (!error_) error_ = std::move(text);
}

std::shared_ptr<App> Call::app() {
  if (failed()) return nullptr;
  // A call built without an application handle fails here and returns null.
  if (!app_) fail(fmt::format("command {} was called without an application handle", command()));
  return app_;
}

std::shared_ptr<Window> Call::window() {
  if (failed()) return nullptr;
  if (!window_) {
    fail(fmt::format("command {}: the calling web view is not a window's own web view", command()));
  }
  return window_;
}

const Json* Call::lookup(std::string_view key, bool optional) {
  if (failed()) return nullptr;
  // A bytes payload fails every key, optional ones included.
  if (std::holds_alternative<std::string>(payload_)) {
    fail(wrap(key, command(), bytes_payload_text(command(), key)));
    return nullptr;
  }
  const Json& payload = std::get<Json>(payload_);
  // A JSON payload that is not an object has no members: a required key then fails as missing, and
  // an optional one reads as absent.
  const Json* value = payload.is_object() ? find_member(payload, key) : nullptr;
  if (!value && !optional) fail(wrap(key, command(), missing_key_text(command(), key)));
  return value;
}

// Each scalar goes through record with its kind reader, so a wrong type fails with the reader's
// text wrapped with key and command.
std::string Call::text(std::string_view key) { return record(key, kind::text); }
double Call::number(std::string_view key) { return record(key, kind::number); }
int64_t Call::integer(std::string_view key) { return record(key, kind::integer); }
uint64_t Call::unsigned_integer(std::string_view key) { return record(key, kind::unsigned_integer); }
bool Call::boolean(std::string_view key) { return record(key, kind::boolean); }

Json Call::json(std::string_view key) {
  const Json* v = lookup(key, false);
  // A present null is returned as is; only absence or an earlier failure gives the default Json.
  return v ? *v : Json();
}

std::optional<std::string> Call::optional_text(std::string_view key) {
  return optional_record(key, kind::text);
}
std::optional<double> Call::optional_number(std::string_view key) {
  return optional_record(key, kind::number);
}
std::optional<int64_t> Call::optional_integer(std::string_view key) {
  return optional_record(key, kind::integer);
}
std::optional<uint64_t> Call::optional_unsigned_integer(std::string_view key) {
  return optional_record(key, kind::unsigned_integer);
}
std::optional<bool> Call::optional_boolean(std::string_view key) {
  return optional_record(key, kind::boolean);
}

std::shared_ptr<MessageChannel> Call::channel(std::string_view key) {
  // Read through text(), so an absent or non-string value fails with the wrapped text before any
  // resolving.
  std::string reference = text(key);
  if (failed()) return nullptr;
  if (!resolve_channel_) {
    fail(fmt::format("invalid channel reference `{}`: this call cannot carry channels", reference));
    return nullptr;
  }
  auto resolved = resolve_channel_(reference);
  if (!resolved) {
    // The resolver's own text is kept, not wrapped.
    fail(std::move(resolved.error()));
    return nullptr;
  }
  return *resolved;
}

}  // namespace velmora::shell
