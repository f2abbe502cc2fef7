// The reader under a C library whose integer conversions leave errno set, as a
// signal handler that runs between the conversion and the lexer's errno check
// does. Its own executable: the replacement covers every call in the process.
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/json.h"

extern "C" {
unsigned long long __strtoull_internal(const char*, char**, int, int) noexcept;
long long __strtoll_internal(const char*, char**, int, int) noexcept;

unsigned long long strtoull(const char* __restrict text, char** __restrict end, int base) noexcept {
  unsigned long long value = __strtoull_internal(text, end, base, 0);
  errno = EINTR;
  return value;
}

long long strtoll(const char* __restrict text, char** __restrict end, int base) noexcept {
  long long value = __strtoll_internal(text, end, base, 0);
  errno = EINTR;
  return value;
}
}

namespace velmora {
namespace {

TEST(ParseJsonUnderErrno, IntegersStayIntegers) {
  struct Case {
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"47183", "integer `47183`"},
      {"-5", "integer `-5`"},
      {"0", "integer `0`"},
      {"-0", "floating point `-0.0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"3.5", "floating point `3.5`"},
  };
  for (const auto& c : cases) {
    errno = EINTR;
    auto v = parse_json(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(describe_json(*v), c.description) << c.text;
  }
  auto frame = parse_json(R"({"frameIndex":47183,"t":[1,2]})");
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE((*frame)["frameIndex"].is_number_integer());
  EXPECT_TRUE((*frame)["t"][1].is_number_integer());
}

}  // namespace
}  // namespace velmora
