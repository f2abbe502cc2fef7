// Reading one command call: a small fluent reader over the invocation.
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

namespace velmora::app {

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

// What a command answers: a JSON value resolves the call, an error text
// rejects it unchanged.
using Reply = Result<Json>;

// The value type of a reader `Result<T>(const Json&)`.
template <class Read>
using read_value_t = typename std::invoke_result_t<Read&, const Json&>::value_type;

class Call {
 public:
  explicit Call(shell::Invocation& invocation) : inv_(invocation) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& command() const { return inv_.command; }

  // --- injected arguments (never read from the payload) -------------------

  // Shared state registered with App::manage<T>(); null when a previous
  // argument failed or when the state is not registered (which fails the
  // call with a text naming `key` and the command).
  template <class T>
  std::shared_ptr<T> state(std::string_view key = "state") {
    if (failed()) return nullptr;
    std::shared_ptr<T> value = inv_.app ? inv_.app->state<T>() : nullptr;
    if (!value) fail(state_missing_text(key));
    return value;
  }
  std::shared_ptr<shell::App> app();
  std::shared_ptr<shell::Window> window();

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
  std::shared_ptr<shell::MessageChannel> channel(std::string_view key);

  // --- outcome --------------------------------------------------------------

  bool failed() const { return error_.has_value(); }
  // The first failure's text (empty when none).
  const std::string& error() const;
  // The first failure as a rejecting reply.
  Reply rejection() const { return std::unexpected(error()); }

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

  shell::Invocation& inv_;
  std::optional<std::string> error_;
};

// --- replies ------------------------------------------------------------------

// A command that returns nothing: null.
inline Reply reply() { return Json(nullptr); }
inline Reply reply(const Status& status) {
  if (!status) return std::unexpected(status.error());
  return Json(nullptr);
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// A value as JSON: none as null, lists as arrays, records through `write`.
template <class T, class Write>
Json to_reply_json(const T& value, Write& write) {
  if constexpr (is_optional<T>::value) {
    if (!value) return Json(nullptr);
    return to_reply_json(*value, write);
  } else if constexpr (is_vector<T>::value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(to_reply_json(item, write));
    return array;
  } else {
    return write(value);
  }
}

struct PlainJson {
  template <class T>
  Json operator()(const T& value) const {
    return Json(value);
  }
};
}  // namespace detail

// A value that converts to JSON by itself (numbers, texts, Json, and
// optionals and lists of those).
template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Status>)
Reply reply(const T& value) {
  detail::PlainJson plain;
  return detail::to_reply_json(value, plain);
}
// A value or an error text.
template <class T>
Reply reply(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    detail::PlainJson plain;
    return detail::to_reply_json(*result, plain);
  }
}
// A record (or an optional or list of records) written by `write`, which
// returns the record's JSON with its keys in declared order.
template <class T, class Write>
Reply reply(const Result<T>& result, Write write) {
  if (!result) return std::unexpected(result.error());
  return detail::to_reply_json(*result, write);
}
template <class T, class Write>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Status>)
Reply reply_with(const T& value, Write write) {
  return detail::to_reply_json(value, write);
}

}  // namespace velmora::app
