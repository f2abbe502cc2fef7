/*
 * Fetches the runtime's C API table once into a static and turns a returned status into its
 * message, releasing the status.
 */
#include "engine/ort_api.h"

namespace velmora::engine {

const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

std::optional<std::string> ort_error(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  std::string message = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return message;
}

}  // namespace velmora::engine
