/*
 * Tests the JSON reader, the error-text helpers and the typed readers that turn parsed values into
 * C++ scalars and records. parse_ok and parse_err wrap parse_json so that a case with the wrong
 * outcome records a failed expectation but still returns something the next comparison can use.
 * describe_json supplies the kind-and-value text that both the number tests and the error messages
 * reuse. RecordReader binds object keys to callbacks or variables before run() walks the object.
 * The locale test borrows ItalianLocale to show that number handling ignores the decimal comma.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json_write.h"
#include "italian_locale.h"

namespace velmora {
namespace {

// Returns the parsed value, or a default Json when parsing failed, so the caller's later
// comparisons still run after the expectation has already been marked as failed.
Json parse_ok(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : Json();
}

// Returns the error text, or the marker "<parsed>" when the text unexpectedly parsed, so an
// equality check against the expected message fails visibly instead of reading an absent error.
std::string parse_err(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("<parsed>") : r.error();
}

// Objects keep every member, repeated keys included, in the order they appear in the text, and the
// writer emits all three again in that order.
TEST(ParseJson, KeepsRepeatedKeysInSourceOrder) {
  Json v = parse_ok(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.is_object());
  // Reaches the object's underlying container so members can be indexed by position, which shows
  // both "b" entries.
  const auto& members = static_cast<const Json::object_t::Container&>(v.get_ref<const Json::object_t&>());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[2].second, 3);
  EXPECT_EQ(dump_json(v), R"({"b":1,"a":2,"b":3})");
}

// An integer literal stays an integer when it fits u64 (non-negative) or i64 (negative). A
// fraction, an exponent, a negative zero or a value outside those ranges makes a double. For
// example, 18446744073709551616 is one past the u64 maximum and becomes the double printed as
// 18446744073709552000.0.
TEST(ParseJson, NumberKinds) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"3.0", "floating point `3.0`"},
      {"1.5", "floating point `1.5`"},
      {"1e2", "floating point `100.0`"},
      {"-0", "floating point `-0.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0", "integer `0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.1", "floating point `0.1`"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json(parse_ok(c.text)), c.description) << c.text;
}

// Each case pins the exact message and position. A bad byte is reported at its own 1-based column.
// An EOF reports the column of the last byte read, so empty text gives column 0 and three spaces
// give column 3. A trailing comma is reported at the closing bracket, as "[1,]" at column 4 shows.
// A leading byte-order mark, comments, NaN and stray NUL bytes are all rejected rather than
// skipped.
TEST(ParseJson, RejectsWhatAStrictReaderRejects) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1234x", "trailing characters at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"[1 true]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1,\n 2,\n ]", "trailing comma at line 3 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"// c\n1", "expected value at line 1 column 1"},
      // A raw NUL outside a string is a stray byte, not the end of the text.
      {std::string("1\0garbage", 9), "trailing characters at line 1 column 2"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.error) << c.text;
}

// 127 nested arrays parse. The error is raised at the 128th bracket, column 128, even though the
// text has 100000 levels.
TEST(ParseJson, RefusesNestingBeyondTheLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(parse_err(deep), "recursion limit exceeded at line 1 column 128");
}

// With a decimal comma in force, parsing and dumping still use a dot, and "1,5" stops at the comma
// as trailing characters. The test is skipped when no such locale can be set up.
TEST(ParseJson, NumbersDoNotDependOnTheLocale) {
  testing::ItalianLocale italian;
  if (!italian.active()) GTEST_SKIP() << "no Italian locale can be had on this machine";
  Json v = parse_ok("[1.5, 2.25e1, 9000.0]");
  EXPECT_EQ(dump_json(v), "[1.5,22.5,9000.0]");
  EXPECT_EQ(describe_json(v[0]), "floating point `1.5`");
  EXPECT_EQ(parse_err("1,5"), "trailing characters at line 1 column 2");
}

TEST(DescribeJson, Kinds) {
  struct Case {
    Json value;
    const char* description;
  };
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json("a"), "string \"a\""},
      {Json("q\"b\\\n\t\r\x1b\x7f\u00e8"), "string \"q\\\"b\\\\\\n\\t\\r\\u{1b}\\u{7f}\u00e8\""},
      {Json(std::string("a\0b", 3)), "string \"a\\0b\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
      {Json(3.0), "floating point `3.0`"},
      {Json(-2.5), "floating point `-2.5`"},
      {Json(std::nan("")), "floating point `NaN`"},
      {Json(INFINITY), "floating point `inf`"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_json(c.value), c.description);
}

// Each helper fills a fixed template. variant_list words the choices by count: a single choice is
// quoted alone, two are joined by "or", three or more get "one of" with commas, and none gives
// "there are no variants".
TEST(ErrorTexts, Templates) {
  EXPECT_EQ(invalid_type(Json(5), "a string"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(invalid_value(Json(-1), "u64"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length(3, "a pair"), "invalid length 3, expected a pair");
  EXPECT_EQ(missing_field("videoPath"), "missing field `videoPath`");
  EXPECT_EQ(duplicate_field("videoPath"), "duplicate field `videoPath`");
  EXPECT_EQ(unknown_variant("x", variant_list({"a", "b"})), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(variant_list({"a"}), "`a`");
  EXPECT_EQ(variant_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
  EXPECT_EQ(variant_list({}), "there are no variants");
  EXPECT_EQ(wrap_arg_error("runId", "analysis_stop", "missing field `x`"),
            "invalid args `runId` for command `analysis_stop`: missing field `x`");
  EXPECT_EQ(invalid_type_described(kUnitVariant, "struct X"), "invalid type: unit variant, expected struct X");
}

// The readers check the kind before the range. Any double, even 12.0, is a type error for an
// integer reader, while an integer outside the target range is a value error. The f64 and f32
// readers accept integers. An optional second argument replaces the expected-type wording.
TEST(ScalarReaders, SerdeTexts) {
  auto err = [](const auto& r) { return r ? std::string("<ok>") : r.error(); };
  // 2^63 parses as an integer but is one past INT64_MAX, so read_i64 reports a value error, not a
  // type error.
  Json two63 = parse_ok("9223372036854775808");
  EXPECT_EQ(err(read_i64(two63)), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(err(read_i64(parse_ok("1.5"))), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(err(read_i64(parse_ok("12.0"))), "invalid type: floating point `12.0`, expected i64");
  EXPECT_EQ(err(read_u64(parse_ok("-1"))), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err(read_u64(parse_ok("1.5"))), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(err(read_u32(parse_ok("4294967296"))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(err(read_u32(parse_ok("-1"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(err(read_i32(parse_ok("2147483648"))), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(err(read_string(Json(nullptr))), "invalid type: null, expected a string");
  EXPECT_EQ(err(read_bool(Json(1))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(err(read_f64(Json("1"))), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(err(read_f32(Json::array())), "invalid type: sequence, expected f32");
  EXPECT_EQ(err(read_u64(Json::object(), "a run id")), "invalid type: map, expected a run id");

  EXPECT_EQ(*read_i64(parse_ok("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(*read_i64(parse_ok("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(*read_u64(parse_ok("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(*read_u32(parse_ok("4294967295")), UINT32_MAX);
  EXPECT_EQ(*read_f64(parse_ok("12")), 12.0);
  EXPECT_EQ(*read_f64(parse_ok("-3")), -3.0);
  // 0.1 parsed as a double and narrowed must equal the float literal 0.1f exactly.
  EXPECT_EQ(*read_f32(parse_ok("0.1")), 0.1f);
  EXPECT_EQ(*read_string(Json("x")), "x");
  EXPECT_EQ(*read_bool(Json(false)), false);
}

TEST(RecordReader, VisitsKeysInByteOrderAndReportsTheFirstFailure) {
  // "Z" (0x5A) sorts before "a" (0x61): its failure is the one reported, although
  // it comes last in the text.
  Json v = parse_ok(R"({"a": "not a number", "Z": true})");
  std::vector<std::string> visited;
  RecordReader r(v, "struct T");
  r.field("a", [&](const Json& x) -> Status {
    visited.push_back("a");
    // This r shadows the outer reader inside the callback.
    auto r = read_u64(x);
    if (!r) return fail(r.error());
    return {};
  });
  r.field("Z", [&](const Json& x) -> Status {
    visited.push_back("Z");
    auto r = read_u64(x);
    if (!r) return fail(r.error());
    return {};
  });
  // run() takes the fields in byte order of their keys and returns the first failure, so the
  // callback for "a" never runs.
  Status st = r.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "invalid type: boolean `true`, expected u64");
  EXPECT_EQ(visited, std::vector<std::string>{"Z"});
}

// A registered key seen twice fails with duplicate_field. Unknown keys are skipped whatever their
// value's shape, even when they repeat.
TEST(RecordReader, DuplicateKnownKeyIsRejectedUnknownKeysSkipped) {
  Json v = parse_ok(R"({"extra": {"anything": [1]}, "videoPath": "a", "videoPath": "b"})");
  std::string path;
  RecordReader r(v, "struct RunRequest");
  r.field("videoPath", path);
  Status st = r.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "duplicate field `videoPath`");
  // The first "videoPath" value was already bound when the second one raised the error.
  EXPECT_EQ(path, "a");

  Json dup_unknown = parse_ok(R"({"x": 1, "x": 2, "videoPath": "a"})");
  RecordReader r2(dup_unknown, "struct RunRequest");
  r2.field("videoPath", path);
  EXPECT_TRUE(r2.run());
}

// The binding overloads for strings, optionals, integers, floats and bools write into the
// variables during run(). A JSON null resets an optional (fps started at 1.0), and an absent key
// leaves it as it was. seen() is true only for registered keys that occurred in the object, null
// values included.
TEST(RecordReader, BoundFieldsOptionalsAndSeen) {
  Json v = parse_ok(R"({"name": "x", "fps": null, "count": 3, "scale": 0.5, "flag": true})");
  std::string name;
  std::optional<double> fps = 1.0;
  std::uint32_t count = 0;
  float scale = 0;
  bool flag = false;
  std::optional<std::int64_t> absent;
  RecordReader r(v, "struct Opts");
  // field returns the reader, so the bindings chain.
  r.field("name", name).field("fps", fps).field("count", count).field("scale", scale).field("flag", flag).field("absent", absent);
  ASSERT_TRUE(r.run());
  EXPECT_EQ(name, "x");
  EXPECT_FALSE(fps.has_value());
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(scale, 0.5f);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(r.seen("fps"));
  EXPECT_FALSE(r.seen("absent"));
  EXPECT_FALSE(r.seen("unregistered"));
}

// run() on any value that is not an object fails with invalid_type, and the record's description
// fills the expected part.
TEST(RecordReader, NonObjects) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct RunRequest"},
      {"\"x\"", "invalid type: string \"x\", expected struct RunRequest"},
      {"[1]", "invalid type: sequence, expected struct RunRequest"},
      {"2", "invalid type: integer `2`, expected struct RunRequest"},
  };
  for (const auto& c : cases) {
    Json v = parse_ok(c.text);
    RecordReader r(v, "struct RunRequest");
    Status st = r.run();
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error(), c.error);
  }
  Json arr = parse_ok("[]");
  // is_array is true for an empty array, and run() is not needed for it.
  EXPECT_TRUE(RecordReader(arr, "struct X").is_array());
}

}  // namespace
}  // namespace velmora
