/*
 * Trims Unicode White_Space from both ends of UTF-8 text without copying it. decode_at reads one
 * code point and its byte length, is_white_space classifies it, and trim_unicode_space walks
 * inward from each end until a non-space code point is met.
 */
#include "engine/text.h"

#include <array>
#include <cstdint>

namespace velmora::engine {
namespace {

// Covers the ASCII tab-to-carriage-return range, space, U+2000..U+200A, and the single code points
// in kOthers.
bool is_white_space(char32_t c) {
  // Only eight of the sixteen slots are filled. The remaining zero slots are skipped by the o != 0
  // test.
  static constexpr std::array<char32_t, 16> kOthers = {
      0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  for (char32_t o : kOthers) {
    if (o != 0 && o == c) return true;
  }
  return false;
}

// Decodes the code point at `pos` (valid UTF-8 assumed; a bad byte counts as
// one non-space character).
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = static_cast<std::uint8_t>(s[pos]);
  // The lead byte gives the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
  // continuation byte or any other lead byte counts as 1.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence that would run past the end is read as a single byte.
  if (pos + n > s.size()) n = 1;
  len = n;
  if (n == 1) return b;
  // The mask keeps the lead byte's payload bits. For E3 80 80, n = 3 keeps 0x3, and two 6-bit
  // shifts give 0x3000.
  char32_t c = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<std::uint8_t>(s[pos + i]) & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Walks backward one code point at a time and never passes begin.
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    char32_t c = decode_at(text, start, len);
    // If the decoded length does not end exactly at end, the bytes are malformed and trimming
    // stops there.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velmora::engine
