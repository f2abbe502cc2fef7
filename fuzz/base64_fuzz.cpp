// Base64: decoding is canonical, so what decodes encodes back to the same
// text, and every byte string survives encoding and decoding.
#include "common/base64.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto decoded = base64_decode(text);
  if (decoded) {
    FUZZ_CHECK(base64_encode(std::span<const std::uint8_t>(*decoded)) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
  const std::string encoded = base64_encode(std::span<const std::uint8_t>(data, size));
  auto back = base64_decode(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->size() == size && std::equal(back->begin(), back->end(), data));
  return 0;
}
