// Base64 with the standard alphabet and "=" padding; decoding is strict and
// canonical. Decoding errors:
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet or a misplaced "="
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol carries non-zero unused bits
//   "Invalid padding"                               padding missing or not making a group of four
//   "Invalid input length: {length}"                a single symbol after the last group of four
// (byte values and offsets in decimal, offsets zero-based).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora
