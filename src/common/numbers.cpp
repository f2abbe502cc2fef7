/*
 * Formats and parses numbers through to_chars and from_chars, and checks UTF-8. Both double
 * formatters start from decompose, which turns to_chars' shortest scientific text into a digit
 * string and a decimal-point position. plain_decimal lays that out without an exponent for
 * messages, while format_f64_json chooses between plain and exponent layouts. The parsers add
 * whole-text and sign rules around from_chars, and utf8_step measures one sequence at a time for
 * both lossy_utf8 and is_valid_utf8.
 */
#include "common/numbers.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace velmora {
namespace {

// The shortest round-trip digits of a finite value and the position of the
// decimal point relative to them: value = 0.DIGITS x 10^point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// Example: 1.5e-7 prints as "1.5e-07", giving digits "15" and exponent -7, so point is -6 (0.15 x
// 10^-6). Zero prints "0e+00", giving digits "0" and point 1. A failed to_chars leaves the text
// empty, which gives no digits and point 1.
template <class F>
Decimal decompose(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars rejects a leading '+', so the plus in "e+21" is dropped first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  d.point = exponent + 1;
  return d;
}

// Example layouts: digits "1" with point -6 gives "0." plus six zeros plus "1"; digits "15" with
// point 1 gives "1.5"; digits "1" with point 22 gives "1" plus 21 zeros.
std::string plain_decimal(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  }
  return out;
}

template <class F>
std::string format_display(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return plain_decimal(decompose(value));
}

// Created once on first use and kept for the life of the process. strtod_l parses with it, so the
// process locale's decimal comma has no effect.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

std::string format_f64(double value) { return format_display(value); }
std::string format_f32(float value) { return format_display(value); }

std::string format_f64_json(double value) {
  if (!std::isfinite(value)) return "null";
  Decimal d = decompose(value);
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  std::string out;
  if (d.negative) out.push_back('-');
  // Integral values with at most 16 digits before the point: 3.0 has digits "3" and kk 1, giving
  // "3.0". 1e16 has kk 17 and falls through to exponent form, giving "1e16".
  if (n <= kk && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    // The exponent is kk-1: 1.5e-7 has digits "15" and kk -6, giving "1.5e-7".
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

std::optional<double> parse_f64(std::string_view text) {
  std::string_view body = text;
  // One leading '+' is removed because from_chars refuses it; a second sign after it, as in "+-1",
  // is rejected.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  // Checked before the error code: a failed parse leaves ptr at the start of the text, so any text
  // that is not a number is rejected here.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone when out of range; the C locale's strtod
    // answers +-inf or the nearest (sub)normal.
    std::string copy(body);
    char* end = nullptr;
    value = strtod_l(copy.c_str(), &end, c_locale());
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

namespace {
// A single leading '+' is dropped and a second one is refused. For unsigned types, a leading '-'
// is refused before parsing.
template <class Int>
std::optional<Int> parse_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  if constexpr (std::is_unsigned_v<Int>) {
    if (text.front() == '-') return std::nullopt;
  }
  Int value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_int<std::int64_t>(text); }
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_int<std::uint64_t>(text); }

namespace {

// Length of the valid UTF-8 sequence at `i`, or the length of its maximal
// invalid subpart as a negative number.
int utf8_step(std::string_view s, std::size_t i) {
  // The first byte sets how many continuation bytes follow. lo and hi narrow only the second
  // byte's range, after E0, ED, F0 and F4, which excludes overlong forms, surrogates and code
  // points above the Unicode range.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF never start a sequence and form a one-byte
    // invalid subpart.
    return -1;
  }
  std::size_t k = i + 1;
  // The returned negative length counts the bytes accepted so far: E0 followed by 0x80 gives -1,
  // and E2 82 at the end of the input gives -2.
  for (int j = 0; j < need; ++j, ++k) {
    if (k >= s.size()) return -static_cast<int>(k - i);
    const unsigned char c = byte(k);
    const unsigned char first_lo = j == 0 ? lo : 0x80;
    const unsigned char first_hi = j == 0 ? hi : 0xBF;
    if (c < first_lo || c > first_hi) return -static_cast<int>(k - i);
  }
  return need + 1;
}

}  // namespace

// Each negative step consumes its invalid subpart and emits one replacement sequence. A step is
// never zero, so the loop always advances.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int step = utf8_step(bytes, i);
    if (step > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(step)));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    int step = utf8_step(bytes, i);
    if (step < 0) return false;
    i += static_cast<std::size_t>(step);
  }
  return true;
}

}  // namespace velmora
