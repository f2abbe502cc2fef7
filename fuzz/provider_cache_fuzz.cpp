// The stored provider choice ("ep-cache.json"): what reads writes back to a
// text that reads to the same choice and writes the same text again.
#include "engine/provider_cache.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<engine::ProviderChoice> choice = engine::read_provider_choice(fuzz::as_text(data, size));
  if (!choice) {
    FUZZ_CHECK(!choice.error().empty());
    return 0;
  }
  const std::string written = engine::write_provider_choice(*choice);
  Result<engine::ProviderChoice> again = engine::read_provider_choice(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *choice);
  FUZZ_CHECK(engine::write_provider_choice(*again) == written);
  return 0;
}
