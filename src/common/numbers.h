// Locale-free number formatting and parsing (std::to_chars / from_chars only:
// GTK sets a locale in which printf and strtod use a decimal comma), saturating
// casts, and UTF-8 checks.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Shortest round-trip form in plain decimal notation, as a message shows a
// number: 3.0 -> "3", 1.5 -> "1.5", 1e21 -> "1000000000000000000000",
// 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_f64(double value);
std::string format_f32(float value);

// The JSON writer's form: shortest round-trip, integral values with ".0",
// exponent form outside 1e-5 .. 1e16: 3.0 -> "3.0", 1e21 -> "1e21",
// 1.5e-7 -> "1.5e-7", -0.0 -> "-0.0". Non-finite -> "null".
std::string format_f64_json(double value);

// Whole-text parses; nullopt for empty text, trailing text or a bad number.
// parse_f64 takes an optional sign, decimal or exponent notation, "inf",
// "infinity" and "nan" (any case); out-of-range values become +-inf or 0.
std::optional<double> parse_f64(std::string_view text);
// Optional leading "+" (and "-" for signed), decimal digits only.
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Truncates toward zero and clamps to the integer's range; NaN -> 0.
template <std::integral Int>
Int saturating_cast(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // 2^bits as a double; every value at or above it saturates.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace velmora
