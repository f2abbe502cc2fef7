/*
 * Checks that each ProviderKind keeps its fixed number, serialized name and display name, and that
 * parsing the serialized names works in both directions. It also checks that parsing accepts
 * nothing but the exact lower-case names.
 */
#include <gtest/gtest.h>

#include "engine/provider_kind.h"

namespace velmora::engine {
namespace {

TEST(ProviderKind, NamesInTheirFixedOrder) {
  struct Row {
    ProviderKind kind;
    int number;
    const char* serialized;
    const char* display;
  };
  const Row rows[] = {
      {ProviderKind::CoremlAne, 0, "coreml-ane", "CoreML (Neural Engine)"},
      {ProviderKind::CoremlGpu, 1, "coreml-gpu", "CoreML (GPU)"},
      {ProviderKind::CoremlCpu, 2, "coreml-cpu", "CoreML (CPU)"},
      {ProviderKind::Directml, 3, "directml", "DirectML (GPU)"},
      {ProviderKind::Webgpu, 4, "webgpu", "WebGPU (GPU, plugin)"},
      {ProviderKind::Cpu, 5, "cpu", "CPU"},
  };
  // Each row also round-trips: parsing the serialized text must give back the same kind.
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<int>(r.kind), r.number);
    EXPECT_EQ(serialized_name(r.kind), r.serialized);
    EXPECT_EQ(display_name(r.kind), r.display);
    EXPECT_EQ(parse_provider_kind(r.serialized), r.kind);
  }
}

TEST(ProviderKind, ReadsOnlyTheExactSerialisedNames) {
  // Case variants, surrounding spaces or newlines, the empty string and an unknown abbreviation
  // must all parse to nothing.
  for (const char* text : {"DirectML", "CPU", "Cpu", " cpu", "cpu ", "webgpu\n", "", "dml"}) {
    EXPECT_EQ(parse_provider_kind(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velmora::engine
