// JSON writing with the system's rules: compact, records in their declared
// member order (ordered_json keeps insertion order), non-finite doubles as null,
// doubles in the shortest form that reads back ("3.0", "0.1", "1e21", "-0.0"),
// strings with only the necessary escapes (non-ASCII written as it is), and
// never an exception: invalid UTF-8 in a string is replaced by U+FFFD.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace velmora {

// An optional member's value: null when absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Compact: {"a":1,"b":[true,null]}
std::string dump_json(const Json& value);

// Two-space indent, "key": value, empty containers as [] and {}.
std::string dump_json_pretty(const Json& value);

// For general maps whose keys must come out in ascending byte order: sorts the
// members of every object (recursively, stable for equal keys).
Json sort_keys(Json value);

// The double whose shortest form is the float's own shortest form, so a 32-bit
// float is written as it reads: f32_value(0.1f) == 0.1 (not 0.10000000149011612).
double f32_value(float value);

}  // namespace velmora
