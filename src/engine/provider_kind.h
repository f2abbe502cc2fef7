// The execution providers a detector session can run on, in their fixed
// order (the order is the kind's number wherever it is stored or compared).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::engine {

enum class ProviderKind : std::uint8_t {
  CoremlAne = 0,
  CoremlGpu = 1,
  CoremlCpu = 2,
  Directml = 3,
  Webgpu = 4,
  Cpu = 5,
};

inline constexpr std::array<ProviderKind, 6> kAllProviderKinds = {
    ProviderKind::CoremlAne, ProviderKind::CoremlGpu, ProviderKind::CoremlCpu,
    ProviderKind::Directml,  ProviderKind::Webgpu,    ProviderKind::Cpu};

// The name in files ("directml").
std::string_view serialized_name(ProviderKind kind);
// The name in log lines, notes, errors and command results ("DirectML (GPU)").
std::string_view display_name(ProviderKind kind);
// Exactly one of the six serialised names, byte for byte.
std::optional<ProviderKind> parse_provider_kind(std::string_view name);

}  // namespace velmora::engine
