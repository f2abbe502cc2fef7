/*
 * Maps each provider kind to its file name and display name through a table indexed by the enum's
 * number, so the rows must stay in enum order and match its six values.
 */
#include "engine/provider_kind.h"

namespace velmora::engine {
namespace {

struct KindNames {
  std::string_view serialized;
  std::string_view display;
};

constexpr std::array<KindNames, 6> kNames = {{
    {"coreml-ane", "CoreML (Neural Engine)"},
    {"coreml-gpu", "CoreML (GPU)"},
    {"coreml-cpu", "CoreML (CPU)"},
    {"directml", "DirectML (GPU)"},
    {"webgpu", "WebGPU (GPU, plugin)"},
    {"cpu", "CPU"},
}};

}  // namespace

std::string_view serialized_name(ProviderKind kind) {
  return kNames[static_cast<std::size_t>(kind)].serialized;
}

std::string_view display_name(ProviderKind kind) {
  return kNames[static_cast<std::size_t>(kind)].display;
}

// A linear search over the six kinds with exact comparison, so "CPU" or " cpu" gives nothing.
std::optional<ProviderKind> parse_provider_kind(std::string_view name) {
  for (ProviderKind kind : kAllProviderKinds) {
    if (serialized_name(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace velmora::engine
