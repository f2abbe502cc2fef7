#include "common/result.h"

#include <cstring>

#include <fmt/format.h>

namespace velmora {

std::string os_error(int code) {
  char buffer[256];
  // GNU strerror_r: thread-safe, answers a pointer that may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

}  // namespace velmora
