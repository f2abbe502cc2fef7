// Access to the ONNX Runtime C API table and small owners for its handles.
#pragma once

#include <onnxruntime_c_api.h>

#include <memory>
#include <optional>
#include <string>

namespace velmora::engine {

// The C API of the linked runtime (version ORT_API_VERSION).
const OrtApi& ort();

// The message of a failed call (status released), or nothing on success.
// Errors travel as the runtime's message alone, without its code.
std::optional<std::string> ort_error(OrtStatus* status);

struct OrtValueDeleter {
  void operator()(OrtValue* v) const { ort().ReleaseValue(v); }
};
struct OrtSessionDeleter {
  void operator()(OrtSession* s) const { ort().ReleaseSession(s); }
};
struct OrtSessionOptionsDeleter {
  void operator()(OrtSessionOptions* o) const { ort().ReleaseSessionOptions(o); }
};
using OrtValuePtr = std::unique_ptr<OrtValue, OrtValueDeleter>;
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtSessionDeleter>;
using OrtSessionOptionsPtr = std::unique_ptr<OrtSessionOptions, OrtSessionOptionsDeleter>;

}  // namespace velmora::engine
