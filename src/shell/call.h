// Reading one command call's arguments: a small fluent reader over the
// invocation, used by the application's commands and the plugins' alike.
//
//   Reply get_project(Call& c) {
//     auto st = c.state<store::DbState>();
//     auto id = c.text("id");
//     if (c.failed()) return c.rejection();
//     return reply(store::get_project(*st, id), store::write_project);
//   }
//
// Arguments are read in the command's declared order, one call per argument.
// The first failing argument is the one reported; every read after it does
// nothing and returns an empty value, so a handler reads all its arguments
// and checks failed() once before it uses any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/app.h"
#include "shell/invocation.h"

namespace velmora::shell {

// Readers of the payload kinds, for lists and records:
//   c.optional_list("selectedIndices", kind::unsigned_integer)
namespace kind {
inline constexpr auto text = [](const Json& v) { return read_string(v); };
inline constexpr auto number = [](const Json& v) { return read_f64(v); };
inline constexpr auto integer = [](const Json& v) { return read_i64(v); };
inline constexpr auto unsigned_integer = [](const Json& v) { return read_u64(v); };
inline constexpr auto boolean = [](const Json& v) { return read_bool(v); };
inline constexpr auto json = [](const Json& v) -> Result<Json> { return v; };
}  // namespace kind

// The value type of a reader `Result<T>(const Json&)`.
template <class Read>
using read_value_t = typename std::invoke_result_t<Read&, const Json&>::value_type;

class Call {
 public:
  explicit Call(const Invocation& invocation)
      : command_(invocation.command),
        payload_(invocation.payload),
        app_(invocation.app),
        window_(invocation.window),
        resolve_channel_(invocation.resolve_channel) {}
  // A call without a window or channels (a plugin's call moved off the main
  // thread).
  Call(const std::string& command, const Payload& payload, std::shared_ptr<App> app)
      : command_(command), payload_(payload), app_(std::move(app)) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& command() const { return command_; }

  // --- injected arguments (never read from the payload) -------------------

  // Shared state registered with App::manage<T>(); null when a previous
  // argument failed or when the state is not registered (which fails the
  // call with a text naming `key` and the command).
  template <class T>
  std::shared_ptr<T> state(std::string_view key = "state") {
    if (failed()) return nullptr;
    std::shared_ptr<T> value = app_ ? app_->state<T>() : nullptr;
    if (!value) fail(state_missing_text(key));
    return value;
  }
  std::shared_ptr<App> app();
  std::shared_ptr<Window> window();

  // --- payload arguments ----------------------------------------------------

  std::string text(std::string_view key);
  double number(std::string_view key);
  int64_t integer(std::string_view key);
  uint64_t unsigned_integer(std::string_view key);
  bool boolean(std::string_view key);
  Json json(std::string_view key);  // any value, null included; only absence fails

  // Absent or null: none.
  std::optional<std::string> optional_text(std::string_view key);
  std::optional<double> optional_number(std::string_view key);
  std::optional<int64_t> optional_integer(std::string_view key);
  std::optional<uint64_t> optional_unsigned_integer(std::string_view key);
  std::optional<bool> optional_boolean(std::string_view key);

  // A value read by its own reader, `Result<T>(const Json&)`; the reader's
  // error text is wrapped like any other argument error.
  template <class Read>
  read_value_t<Read> record(std::string_view key, Read&& read) {
    using T = read_value_t<Read>;
    const Json* v = lookup(key, false);
    if (!v) return T{};
    return take(key, read(*v));
  }
  template <class Read>
  std::optional<read_value_t<Read>> optional_record(std::string_view key, Read&& read) {
    const Json* v = lookup(key, true);
    if (!v || v->is_null()) return std::nullopt;
    auto value = take(key, read(*v));
    if (failed()) return std::nullopt;
    return value;
  }

  // A JSON array whose elements are read by `read_element`; the first bad
  // element fails the argument with that element's text.
  template <class Read>
  std::vector<read_value_t<Read>> list(std::string_view key, Read&& read_element) {
    const Json* v = lookup(key, false);
    if (!v) return {};
    return take(key, read_list(*v, read_element));
  }
  template <class Read>
  std::optional<std::vector<read_value_t<Read>>> optional_list(std::string_view key,
                                                               Read&& read_element) {
    const Json* v = lookup(key, true);
    if (!v || v->is_null()) return std::nullopt;
    auto value = take(key, read_list(*v, read_element));
    if (failed()) return std::nullopt;
    return value;
  }

  // A page-created message channel: read as text (wrapped errors), then
  // resolved by the shell; a reference the shell does not accept fails with
  // the shell's own text, unwrapped.
  std::shared_ptr<MessageChannel> channel(std::string_view key);

  // --- outcome --------------------------------------------------------------

  bool failed() const { return error_.has_value(); }
  // The first failure's text (empty when none).
  const std::string& error() const;
  // The first failure as a rejecting reply.
  Result<Json> rejection() const { return std::unexpected(error()); }

  // The texts of the reader, for readers written outside this class.
  static std::string wrap(std::string_view key, std::string_view command, std::string_view inner);
  static std::string missing_key_text(std::string_view command, std::string_view key);
  static std::string bytes_payload_text(std::string_view command, std::string_view key);

 private:
  // The value of `key`, or null: after an earlier failure, when the argument
  // fails (bytes payload; absent and required), or when it is absent and
  // optional.
  const Json* lookup(std::string_view key, bool optional);
  void fail(std::string text);
  std::string state_missing_text(std::string_view key) const;

  template <class T>
  T take(std::string_view key, Result<T> result) {
    if (result) return std::move(*result);
    fail(wrap(key, command(), result.error()));
    return T{};
  }

  template <class Read>
  static Result<std::vector<read_value_t<Read>>> read_list(const Json& v, Read& read_element) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<read_value_t<Read>> out;
    out.reserve(v.size());
    for (const Json& element : v) {
      auto item = read_element(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }

  const std::string& command_;
  const Payload& payload_;
  std::shared_ptr<App> app_;
  std::shared_ptr<Window> window_;
  std::function<std::expected<std::shared_ptr<MessageChannel>, std::string>(std::string_view)> resolve_channel_;
  std::optional<std::string> error_;
};

}  // namespace velmora::shell

