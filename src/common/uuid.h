// Random (version 4) UUIDs from the kernel's random source.
#pragma once

#include <string>

namespace velmora {

// Lowercase hyphenated, e.g. "3f2b8c1e-5d7a-4e09-9b1c-0a2d4e6f8a1b".
std::string uuid_v4();

}  // namespace velmora
