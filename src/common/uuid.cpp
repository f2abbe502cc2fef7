/*
 * Makes a random version-4 UUID. It fills 16 bytes from getrandom, retrying after EINTR and short
 * reads; on any other error it fills the remaining bytes from std::random_device. It then forces
 * the version and variant bits and prints the bytes as lowercase hex in 8-4-4-4-12 groups.
 */
#include "common/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace velmora {

std::string uuid_v4() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom is always there on supported kernels; keep going regardless.
      std::random_device rd;
      // rd() yields an unsigned int; only its low byte is kept for each position.
      for (std::size_t i = got; i < sizeof b; ++i) b[i] = static_cast<std::uint8_t>(rd());
      got = sizeof b;
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

}  // namespace velmora
