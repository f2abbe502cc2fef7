#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(SplitLines, LineBreaksAndCarriageReturns) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n\n", {"a", "", "b", ""}},
      {"\r\n\r\n", {"", ""}},
      // Only a "\r" right before the break (or at the very end) goes.
      {"a\rb\r\r\nc\r", {"a\rb\r", "c"}},
      {" x \n", {" x "}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << '"' << c.text << '"';
}

TEST(Trim, AsciiWhiteSpaceAtEitherEnd) {
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \t\n\v\f\r"), "");
  EXPECT_EQ(trim("\t a b \r\n"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space goes
}

}  // namespace
}  // namespace velmora
