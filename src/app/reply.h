// What a command answers and how its value becomes the reply; the arguments
// are read through shell::Call.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/call.h"

namespace velmora::app {

using shell::Call;
namespace kind = shell::kind;

// What a command answers: a JSON value resolves the call, an error text
// rejects it unchanged.
using Reply = Result<Json>;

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
