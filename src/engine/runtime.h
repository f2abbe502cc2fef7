// The process-wide ONNX Runtime environment, the optional WebGPU provider
// plugin and the capture of the runtime's own log records.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::shell {
class App;
}

namespace velmora::engine {

// One record of the runtime's logger, kept while a capture collects.
struct OrtLogRecord {
  std::string code_location;
  std::string message;
  std::uint8_t severity = 0;  // 0 verbose, 1 info, 2 warning, 3 error, 4 fatal
};

// Records the plugin folder (resource folder + the platform's plugin folder)
// once per process; later calls change nothing. Must run before the
// environment is first used, because the plugin is registered only then.
void init_provider_plugin_dir(const shell::App& app);
std::optional<std::filesystem::path> provider_plugin_dir();

// The environment, created on first use; the error text of a failed creation
// comes back on every call.
Result<OrtEnv*> ort_environment();

// Devices of the plugin whose provider name is "WebGpuExecutionProvider".
std::vector<const OrtEpDevice*> webgpu_ep_devices(OrtEnv* env);

// One line on the WebGPU plugin (creates the environment on first use).
std::string provider_plugin_status();

void start_ort_log_capture();
std::vector<OrtLogRecord> take_ort_log_capture();
// The logging function installed on the environment when diagnostics are on.
void ORT_API_CALL capture_ort_log_line(void* param, OrtLoggingLevel severity, const char* category,
                                       const char* logid, const char* code_location,
                                       const char* message);

// VELMORA_ORT_DIAG holds exactly "1".
bool ort_diagnostics_requested(const char* value);
// The level named by ORT_LOG ("verbose", "info", "warning", "fatal"; else error).
OrtLoggingLevel ort_log_level_from(const char* value);

}  // namespace velmora::engine
