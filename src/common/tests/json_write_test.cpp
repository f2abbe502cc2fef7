/*
 * Tests the JSON writer: the text for doubles and integers, escaping, the repair of invalid UTF-8,
 * key order, pretty output, and that written doubles read back unchanged. f32_value is covered as
 * the way to write a float in its own shortest form.
 */
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json.h"

namespace velmora {
namespace {

// Doubles print in shortest round-trip form and always carry a .0 or an exponent. Plain notation
// is used up to 1e15 and for 1e-5; exponent form is used from 1e16 and for 1.5e-7. NaN and both
// infinities become null.
TEST(DumpJson, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {83.25, "83.25"},
      {12.0, "12.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e300, "1.5e300"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {0.3333333333333333, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_json(Json(c.value)), c.text) << c.text;
}

TEST(DumpJson, IntegersKeepTheirKind) {
  Json v = Json::array({Json(std::uint64_t{18446744073709551615u}), Json(std::int64_t{-5}), Json(0)});
  EXPECT_EQ(dump_json(v), "[18446744073709551615,-5,0]");
}

// Each invalid sequence in a key or a value becomes one replacement sequence, so the output is
// valid UTF-8 and nothing throws. The lone \xc3 before "(" and the cut-off \xe2\x82 each yield
// one.
TEST(DumpJson, InvalidUtf8IsReplacedNeverThrown) {
  Json v = Json::object();
  v[std::string("k\xff")] = std::string("a\xc3(b\xe2\x82");
  std::string out;
  ASSERT_NO_THROW(out = dump_json(v));
  EXPECT_EQ(out, "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\"}");
  ASSERT_NO_THROW(dump_json_pretty(v));
}

TEST(DumpJson, Escapes) {
  Json v = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\u00e8\U0001F600");
  EXPECT_EQ(dump_json(v), "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\u00e8\U0001F600\"");
}

// Objects built by assignment keep their insertion order. sort_keys reorders every nested object
// by key bytes, including objects inside arrays.
TEST(DumpJson, RecordsKeepDeclaredOrderSortKeysOrdersMaps) {
  Json record;
  record["zeta"] = 1;
  record["alpha"] = Json::object({{"b", 1}, {"a", 2}});
  record["Beta"] = Json::array({Json::object({{"y", 1}, {"x", 2}})});
  EXPECT_EQ(dump_json(record), R"({"zeta":1,"alpha":{"b":1,"a":2},"Beta":[{"y":1,"x":2}]})");
  EXPECT_EQ(dump_json(sort_keys(record)), R"({"Beta":[{"x":2,"y":1}],"alpha":{"a":2,"b":1},"zeta":1})");
  // Byte order: upper case before lower case, and a multi-byte key after ASCII.
  Json bytes;
  bytes["\u00e8"] = 1;
  bytes["z"] = 2;
  bytes["A"] = 3;
  EXPECT_EQ(dump_json(sort_keys(bytes)), "{\"A\":3,\"z\":2,\"\u00e8\":1}");
}

TEST(DumpJson, Pretty) {
  Json v = Json::object({{"a", Json::array({1, 2})}, {"b", Json::object()}, {"c", Json::array()}});
  EXPECT_EQ(dump_json_pretty(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
  EXPECT_EQ(dump_json_pretty(Json(2.0)), "2.0");
}

TEST(DumpJson, RoundTripsThroughTheReader) {
  // EXPECT_EQ compares the doubles exactly, so the written text must read back to the very same
  // value.
  for (double d : {0.1, 1.0 / 3.0, 123456.789e-20, 2.5e20, -7.0}) {
    auto back = parse_json(dump_json(Json(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), d);
  }
}

// Widening 0.1f to double keeps the float's binary value, which then prints with 17 digits.
// f32_value yields a double whose shortest text matches the float's own shortest text.
TEST(F32Value, ShortestFormOfTheFloat) {
  EXPECT_EQ(dump_json(Json(f32_value(0.1f))), "0.1");
  EXPECT_EQ(dump_json(Json(static_cast<double>(0.1f))), "0.10000000149011612");
  EXPECT_EQ(dump_json(Json(f32_value(0.3f))), "0.3");
  EXPECT_EQ(dump_json(Json(f32_value(16777216.0f))), "16777216.0");
  EXPECT_EQ(dump_json(Json(f32_value(std::numeric_limits<float>::infinity()))), "null");
  // The smallest normal float survives the trip through f32_value and back.
  EXPECT_EQ(static_cast<float>(f32_value(1.17549435e-38f)), 1.17549435e-38f);
}

}  // namespace
}  // namespace velmora
