/*
 * Tests the number helpers that ignore the locale: display formatting, whole-text parsing of
 * floats and integers, saturating float-to-integer casts, and UTF-8 checking and lossy repair.
 * format_f64 is the display form without a forced .0, while format_f64_json adds it as the JSON
 * writer does. The Italian locale test first shows that printf really uses a comma, so a pass
 * means the helpers ignore the locale, not that the locale had no effect.
 */
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json_write.h"
#include "italian_locale.h"

namespace velmora {
namespace {

// Whole doubles drop the fraction, and large and small values stay in plain notation: 1e21 prints
// all 22 digits and 1e-7 prints as 0.0000001. Non-finite values print as NaN, inf and -inf.
TEST(FormatF64, DisplayForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3"},         {1.5, "1.5"},           {-0.0, "-0"},     {0.1, "0.1"},
      {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {9000.0, "9000"},
      {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {-2.25, "-2.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text);
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f64_json(12.0), "12.0");
}

TEST(Numbers, ItalianLocaleChangesNothing) {
  testing::ItalianLocale italian;
  if (!italian.active()) GTEST_SKIP() << "no Italian locale can be had on this machine";
  // printf would now write "9000,5".
  char check[32];
  std::snprintf(check, sizeof check, "%.1f", 9000.5);
  // If the locale had not changed printf, the checks below would prove nothing.
  ASSERT_STREQ(check, "9000,5");
  EXPECT_EQ(format_f64(9000.5), "9000.5");
  EXPECT_EQ(format_f64_json(9000.5), "9000.5");
  EXPECT_EQ(dump_json(Json(0.25)), "0.25");
  EXPECT_EQ(parse_f64("9000.5"), 9000.5);
  EXPECT_EQ(parse_f64("9000,5"), std::nullopt);
  // Overflow yields infinity, not a failure.
  EXPECT_EQ(parse_f64("1e400"), INFINITY);
  EXPECT_EQ(parse_i64("-12"), -12);
}

// The whole text must be a number: spaces, trailing bytes, hex and a comma decimal point all fail.
// Floats accept a leading +, a bare leading or trailing dot, and inf or Infinity; underflow gives
// 0.0. Integers reject fractions and values out of range. parse_u64 refuses "-0" but accepts "+0".
TEST(ParseNumbers, WholeTextOnly) {
  struct F64 {
    const char* text;
    std::optional<double> value;
  };
  const F64 f64_cases[] = {
      {"1.5", 1.5},      {"-2", -2.0},      {"+3", 3.0},         {".5", 0.5},
      {"5.", 5.0},       {"1e3", 1000.0},   {"inf", INFINITY},   {"-Infinity", -INFINITY},
      {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0}, {"", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.5x", std::nullopt}, {"++1", std::nullopt},
      {"+-1", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& c : f64_cases) EXPECT_EQ(parse_f64(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));

  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64("+7"), 7);
  EXPECT_EQ(parse_i64("1.0"), std::nullopt);
  EXPECT_EQ(parse_i64(""), std::nullopt);
  EXPECT_EQ(parse_i64("-"), std::nullopt);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u64("-0"), std::nullopt);
  EXPECT_EQ(parse_u64("+0"), 0u);
  EXPECT_EQ(parse_u64("12a"), std::nullopt);
}

// NaN maps to 0, values beyond the target range clamp to its limit, and values in range truncate
// toward zero. So -2.9 gives -2 and 4294967295.9 gives UINT32_MAX. 2^63 as a double is above
// INT64_MAX and clamps to it.
TEST(SaturatingCast, ClampsAndTruncates) {
  EXPECT_EQ(saturating_cast<std::int64_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), INT64_MIN);
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-5.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(INFINITY), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), UINT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.9), UINT32_MAX);
  EXPECT_EQ(saturating_cast<std::int32_t>(2.7), 2);
  EXPECT_EQ(saturating_cast<std::uint8_t>(300.0), 255);
  EXPECT_EQ(saturating_cast<std::int16_t>(-40000.0), -32768);
}

// A sequence cut short counts as one maximal subpart and gets a single R. Overlong forms,
// surrogate encodings and values above U+10FFFF get one R per byte.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\u00e8\U0001F600", "\u00e8\U0001F600"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe2\x82", R},                        // truncated 3-byte sequence: one replacement
      {"\xe2\x82" "a", R + "a"},
      {"\xc0\xaf", R + R},                    // overlong: each byte
      {"\xed\xa0\x80", R + R + R},            // surrogate: each byte
      {"\xf4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xf0\x9f\x98", R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // Input counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace velmora
