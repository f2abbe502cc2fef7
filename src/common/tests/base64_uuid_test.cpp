/*
 * Checks base64 encoding and strict decoding against fixed text pairs and exact error texts, and
 * checks that uuid_v4 yields lowercase version-4 identifiers without repeats. Two helpers turn a
 * decode Result into a plain string so the test tables compare with one EXPECT_EQ: one gives the
 * error text, the other the decoded bytes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/base64.h"
#include "common/uuid.h"

namespace velmora {
namespace {

// Answers "<ok>" on success, so an input that wrongly decodes shows up as a mismatch against its
// expected error text.
std::string decode_error(std::string_view text) {
  auto r = base64_decode(text);
  return r ? std::string("<ok>") : r.error();
}

// On failure it records the input and error, then still returns an empty string so the caller's
// comparison runs and reports too.
std::string decoded(std::string_view text) {
  auto r = base64_decode(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? std::string(r->begin(), r->end()) : std::string();
}

TEST(Base64, RoundTrip) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Inputs of length 0, 1, 2 and 3 bytes cover each remainder mod 3: one byte ("A") needs two
  // padding signs, two bytes need one, three need none.
  const Case cases[] = {
      {"", ""},          {"A", "QQ=="},       {"AB", "QUI="},      {"ABC", "QUJD"},
      {"ABCD", "QUJDRA=="}, {"\xff\xfe\xfd", "//79"}, {std::string("\0\0", 2), "AAA="},
      {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(decoded(c.text), c.bytes);
  }
  std::string all;
  // i * 7 wraps modulo 256 when cast to char, and since 7 is odd the first 256 values hit every
  // byte once; 768 bytes divide by 3, so the text has no padding.
  for (int i = 0; i < 256 * 3; ++i) all.push_back(static_cast<char>(i * 7));
  EXPECT_EQ(decoded(base64_encode(all)), all);
}

TEST(Base64, StrictDecodingErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Offsets are zero-based positions in the input. "QQ==" decodes but "QR==" does not: the second
  // symbol's four unused low bits must be zero.
  const Case cases[] = {
      {"QQ", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QUJDRA==QQ==", "Invalid symbol 61, offset 6."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"QU-D", "Invalid symbol 45, offset 2."},
      {"QU_D", "Invalid symbol 95, offset 2."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"Q!JD\n", "Invalid symbol 10, offset 4."},  // a stray final byte is checked first
      {"QUJD QUJD", "Invalid symbol 32, offset 4."},
      {"data:image/png;base64,iVBORw0KGgo=", "Invalid symbol 58, offset 4."},
      {"\xc3\xa9QUJ", "Invalid symbol 195, offset 0."},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), c.error) << c.text;
}

TEST(Uuid, VersionFourLowercaseAndUnique) {
  // The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the
  // variant); uppercase hex fails the match.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 1000 entries after 1000 inserts means no identifier repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velmora
