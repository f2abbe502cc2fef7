// Strict JSON reading with serde-style error texts.
//
// parse_json accepts exactly one JSON value (RFC 8259) surrounded by optional
// whitespace: a byte-order mark or trailing text is an error, and objects keep
// their members in source order INCLUDING repeated keys, so that readers can
// reject a key given twice. Integer literals that fit u64 (non-negative) or i64
// (negative) are integers; everything else (fraction, exponent, out of 64-bit
// range, "-0") is a floating point number. Nesting deeper than 128 levels is
// refused.
//
// Describing and reading values uses the texts that the front end and the
// journal files expect:
//   describe_json(5)      -> "integer `5`"
//   describe_json(3.0)    -> "floating point `3.0`"
//   describe_json("a\n")  -> "string \"a\\n\""
//   read_i64(1.5)         -> "invalid type: floating point `1.5`, expected i64"
//
// Records are read with RecordReader:
//
//   RecordReader r(value, "struct RunRequest");
//   std::string video_path;
//   std::optional<double> fps;
//   r.field("videoPath", video_path);                 // read_string
//   r.field("fps", fps);                              // null or absent -> nullopt
//   r.field("rois", [&](const Json& v) -> Status {    // any reader of your own
//     ...
//   });
//   if (Status st = r.run(); !st) return fail(st.error());
//   if (!r.seen("videoPath")) return fail(missing_field("videoPath"));
//
// run() fails with invalid_type(value, expected) unless the value is an object
// (check is_array() first when a record may also come as a sequence), then visits
// the members in ascending byte order of key (equal keys in source order), calls
// the reader of each registered key, fails with duplicate_field at the second
// occurrence of a registered key, skips unregistered keys and returns the first
// failure. Missing fields are checked by the caller, in its own order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora {

using Json = nlohmann::ordered_json;

// Strict parse; the error text is serde-like, e.g.
// "trailing characters at line 1 column 5", "EOF while parsing a value at line 1 column 0",
// "expected value at line 1 column 1".
Result<Json> parse_json(std::string_view text);

// The text in double quotes with debug escapes (\" \\ \n \r \t \0, other control
// characters as \u{1b}): "a\"b" -> "\"a\\\"b\"".
std::string debug_quote(std::string_view text);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe_json(const Json& value);

// The description of a unit variant given where a payload is needed.
inline constexpr std::string_view kUnitVariant = "unit variant";

// "invalid type: {describe}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);
// Same with a description of one's own (for example kUnitVariant).
std::string invalid_type_described(std::string_view description, std::string_view expected);
// "invalid value: {describe}, expected {expected}"
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_value_described(std::string_view description, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// "unknown variant `{value}`, expected {expected_list_text}"; the list text is
// built by the caller, e.g. "one of `a`, `b`" or "`a` or `b`" (see variant_list).
std::string unknown_variant(std::string_view value, std::string_view expected_list_text);
// serde's way of listing variants: none -> "there are no variants",
// one -> "`a`", two -> "`a` or `b`", more -> "one of `a`, `b`, `c`".
std::string variant_list(const std::vector<std::string_view>& variants);
// "invalid args `{key}` for command `{command}`: {inner}"
std::string wrap_arg_error(std::string_view key, std::string_view command, std::string_view inner);

// Scalar readers. `expected` replaces the type's own expectation text.
Result<std::string> read_string(const Json& v, std::string_view expected = "a string");
Result<bool> read_bool(const Json& v, std::string_view expected = "a boolean");
Result<double> read_f64(const Json& v, std::string_view expected = "f64");  // any number
Result<float> read_f32(const Json& v, std::string_view expected = "f32");   // any number, narrowed
Result<std::int64_t> read_i64(const Json& v, std::string_view expected = "i64");
Result<std::uint64_t> read_u64(const Json& v, std::string_view expected = "u64");
Result<std::int32_t> read_i32(const Json& v, std::string_view expected = "i32");
Result<std::uint32_t> read_u32(const Json& v, std::string_view expected = "u32");
Result<std::uint16_t> read_u16(const Json& v, std::string_view expected = "u16");
Result<std::uint8_t> read_u8(const Json& v, std::string_view expected = "u8");
Result<std::size_t> read_usize(const Json& v, std::string_view expected = "usize");

class RecordReader {
 public:
  using FieldReader = std::function<Status(const Json&)>;

  // `expected` is the record's expectation text, e.g. "struct RunRequest".
  // The value must outlive the reader.
  RecordReader(const Json& value, std::string expected);

  bool is_object() const { return value_.is_object(); }
  bool is_array() const { return value_.is_array(); }
  const Json& value() const { return value_; }
  const std::string& expected() const { return expected_; }

  // Registers a key with a reader of its own.
  RecordReader& field(std::string_view key, FieldReader reader);
  // Registers a key that is read into `out` with the matching scalar reader.
  // std::optional targets take null as empty; Json targets take any value.
  RecordReader& field(std::string_view key, std::string& out);
  RecordReader& field(std::string_view key, bool& out);
  RecordReader& field(std::string_view key, double& out);
  RecordReader& field(std::string_view key, float& out);
  RecordReader& field(std::string_view key, std::int64_t& out);
  RecordReader& field(std::string_view key, std::uint64_t& out);
  RecordReader& field(std::string_view key, std::int32_t& out);
  RecordReader& field(std::string_view key, std::uint32_t& out);
  RecordReader& field(std::string_view key, Json& out);
  RecordReader& field(std::string_view key, std::optional<std::string>& out);
  RecordReader& field(std::string_view key, std::optional<bool>& out);
  RecordReader& field(std::string_view key, std::optional<double>& out);
  RecordReader& field(std::string_view key, std::optional<float>& out);
  RecordReader& field(std::string_view key, std::optional<std::int64_t>& out);
  RecordReader& field(std::string_view key, std::optional<std::uint64_t>& out);
  RecordReader& field(std::string_view key, std::optional<std::int32_t>& out);
  RecordReader& field(std::string_view key, std::optional<std::uint32_t>& out);

  // Visits the members (see the top of this file). Call once.
  Status run();

  // After run(): whether the registered key was present.
  bool seen(std::string_view key) const;

 private:
  struct Field {
    std::string key;
    FieldReader reader;
    bool seen = false;
  };
  const Json& value_;
  std::string expected_;
  std::vector<Field> fields_;
};

// The reader RecordReader::field(key, out) registers for `out`, for records
// whose fields are also read elsewhere (for example from their array form):
// the matching scalar reader's text on failure; std::optional targets take
// null as empty; Json targets take any value.
RecordReader::FieldReader field_reader(std::string& out);
RecordReader::FieldReader field_reader(bool& out);
RecordReader::FieldReader field_reader(double& out);
RecordReader::FieldReader field_reader(float& out);
RecordReader::FieldReader field_reader(std::int64_t& out);
RecordReader::FieldReader field_reader(std::uint64_t& out);
RecordReader::FieldReader field_reader(std::int32_t& out);
RecordReader::FieldReader field_reader(std::uint32_t& out);
RecordReader::FieldReader field_reader(Json& out);
RecordReader::FieldReader field_reader(std::optional<std::string>& out);
RecordReader::FieldReader field_reader(std::optional<bool>& out);
RecordReader::FieldReader field_reader(std::optional<double>& out);
RecordReader::FieldReader field_reader(std::optional<float>& out);
RecordReader::FieldReader field_reader(std::optional<std::int64_t>& out);
RecordReader::FieldReader field_reader(std::optional<std::uint64_t>& out);
RecordReader::FieldReader field_reader(std::optional<std::int32_t>& out);
RecordReader::FieldReader field_reader(std::optional<std::uint32_t>& out);

}  // namespace velmora
