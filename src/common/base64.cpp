#include "common/base64.h"

#include <array>

#include <fmt/format.h>

namespace velmora {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The checks run in a fixed order so that a text with several faults always
// reports the same one: a stray final byte first, then every complete group
// but the last in order, then the final group with its padding.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;

  if (rem == 1) {
    const unsigned char last = in[len - 1];
    if (last != kPad && kTable[last] == kInvalid) return fail(invalid_symbol(len - 1, last));
  }
  // Every complete group except the last one, which may hold padding.
  std::size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t m = kTable[in[i + k]];
      if (m == kInvalid) return fail(invalid_symbol(i + k, in[i + k]));
      n = (n << 6) | m;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }

  // The final group.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = body; k < len; ++k) {
    const unsigned char b = in[k];
    const std::size_t index = k - body;
    if (b == kPad) {
      // Padding may only follow two or three symbols.
      if (index < 2) return fail(invalid_symbol(k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding: report the first padding byte.
    if (padding > 0) return fail(invalid_symbol(first_padding, kPad));
    const std::uint8_t m = kTable[b];
    if (m == kInvalid) return fail(invalid_symbol(k, b));
    last_symbol = b;
    morsels[count++] = m;
  }
  if (len > 0 && count < 2) return fail(fmt::format("Invalid input length: {}", body + count));
  if ((padding + count) % 4 != 0) return fail("Invalid padding");

  const std::size_t bytes = count * 6 / 8;
  const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits of the last symbol beyond the data must be zero (canonical form).
  const std::uint32_t unused = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if ((n & unused) != 0)
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  for (std::size_t k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace velmora
