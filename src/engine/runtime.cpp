/*
 * Creates one ONNX Runtime environment per process on first use and keeps the result, failure
 * included, in a static. With VELMORA_ORT_DIAG set to "1" the environment logs through
 * capture_ort_log_line, which keeps records only between start_ort_log_capture and
 * take_ort_log_capture; otherwise ORT_LOG picks the level. After creation the WebGPU plugin
 * library is registered from the folder recorded by init_provider_plugin_dir, so that folder must
 * be set first. provider_plugin_status and webgpu_ep_devices report on that registration.
 */
#include "engine/runtime.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "common/numbers.h"
#include "common/platform.h"
#include "common/sync.h"
#include "engine/ort_api.h"
#include "shell/app.h"

#ifndef VELMORA_DEV_SOURCE_DIR
#define VELMORA_DEV_SOURCE_DIR "."
#endif

namespace velmora::engine {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLogId = "velmora-analysis";
constexpr const char* kPluginRegistrationName = "webgpu";
constexpr std::string_view kWebGpuEpName = "WebGpuExecutionProvider";

// Write-once plugin folder.
std::mutex g_plugin_dir_mutex;
// Set at most once by init_provider_plugin_dir and read under the same mutex.
std::optional<fs::path> g_plugin_dir;

// A null env means creation failed and error holds the runtime's message.
struct Environment {
  OrtEnv* env = nullptr;
  std::string error;
  // Unset when the environment failed; otherwise registered or an error.
  std::optional<Status> webgpu;
};

// Empty while no capture is open and a vector while one collects. Every user skips its work when
// the lock reports failure.
PoisonMutex<std::optional<std::vector<OrtLogRecord>>>& log_capture() {
  static PoisonMutex<std::optional<std::vector<OrtLogRecord>>> capture;
  return capture;
}

// An error from status, such as a permission failure, counts as absent; any existing type, even a
// folder, counts as present.
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Each failure comes back as text in webgpu and leaves the environment itself usable.
Status register_webgpu_plugin(OrtEnv* env) {
  std::optional<fs::path> dir = provider_plugin_dir();
  if (!dir) return std::unexpected(std::string("no plugin directory"));
  fs::path library = *dir / platform::kProviderPluginLibrary;
  if (!has_metadata(library)) return std::unexpected(library.string() + " not found");
  if (auto err = ort_error(
          ort().RegisterExecutionProviderLibrary(env, kPluginRegistrationName, library.c_str()))) {
    return std::unexpected("registration failed: " + *err);
  }
  return {};
}

Environment init_onnx_runtime() {
  Environment out;
  const bool capture = ort_diagnostics_requested(std::getenv("VELMORA_ORT_DIAG"));
  OrtEnv* env = nullptr;
  std::optional<std::string> err;
  // The capture logger starts at verbose level; session diagnostics later raise and lower the
  // level around their own creation.
  if (capture) {
    err = ort_error(ort().CreateEnvWithCustomLogger(&capture_ort_log_line, nullptr,
                                                    ORT_LOGGING_LEVEL_VERBOSE, kLogId, &env));
  } else {
    err = ort_error(ort().CreateEnv(ort_log_level_from(std::getenv("ORT_LOG")), kLogId, &env));
  }
  // A telemetry failure releases the new environment and is treated like a failed creation.
  if (!err) {
    err = ort_error(ort().EnableTelemetryEvents(env));
    if (err) {
      ort().ReleaseEnv(env);
      env = nullptr;
    }
  }
  if (err) {
    out.error = *err;
    return out;
  }
  out.env = env;
  // Registration runs only after a successful creation, so webgpu stays unset whenever env is
  // null.
  out.webgpu = register_webgpu_plugin(env);
  return out;
}

// The static is initialised once, so a failed creation is never retried and its error is returned
// on every call.
const Environment& environment() {
  static const Environment env = init_onnx_runtime();
  return env;
}

// Invalid UTF-8 is replaced by a marker instead of being stored as is.
std::string decode_or_marker(const char* text) {
  std::string_view view(text);
  if (!is_valid_utf8(view)) return "<decode error>";
  return std::string(view);
}

}  // namespace

// Prefers the app's resource folder and falls back to the compiled-in development source folder.
// Only the first call's folder is kept.
void init_provider_plugin_dir(const shell::App& app) {
  fs::path relative = platform::kProviderPluginDir;
  Result<fs::path> resources = app.resource_dir();
  fs::path dir = resources ? *resources / relative : fs::path(VELMORA_DEV_SOURCE_DIR) / relative;
  std::lock_guard lock(g_plugin_dir_mutex);
  if (!g_plugin_dir) g_plugin_dir = std::move(dir);
}

std::optional<fs::path> provider_plugin_dir() {
  std::lock_guard lock(g_plugin_dir_mutex);
  return g_plugin_dir;
}

Result<OrtEnv*> ort_environment() {
  const Environment& env = environment();
  if (env.env == nullptr) return std::unexpected(env.error);
  return env.env;
}

// An empty list when the device query fails. Devices whose provider name is null or not UTF-8 are
// skipped.
std::vector<const OrtEpDevice*> webgpu_ep_devices(OrtEnv* env) {
  std::vector<const OrtEpDevice*> out;
  const OrtEpDevice* const* devices = nullptr;
  size_t count = 0;
  if (ort_error(ort().GetEpDevices(env, &devices, &count)) || devices == nullptr) return out;
  for (size_t i = 0; i < count; ++i) {
    const char* name = ort().EpDevice_EpName(devices[i]);
    if (name == nullptr || !is_valid_utf8(name)) continue;
    if (std::string_view(name) == kWebGpuEpName) out.push_back(devices[i]);
  }
  return out;
}

// Checks run in order: environment, registration, then devices. Two devices give "WebGPU plugin
// registered, 2 devices". The text is part of the provider cache key, so a change in devices or
// registration invalidates a stored choice.
std::string provider_plugin_status() {
  const Environment& env = environment();
  if (env.env == nullptr) return "ONNX Runtime unavailable (" + env.error + ")";
  if (!env.webgpu) return "WebGPU plugin not registered";
  if (!*env.webgpu) return "WebGPU plugin not available (" + env.webgpu->error() + ")";
  std::size_t n = webgpu_ep_devices(env.env).size();
  if (n == 0) return "WebGPU plugin registered, no compatible device";
  return fmt::format("WebGPU plugin registered, {} device{}", n, n == 1 ? "" : "s");
}

// Replaces any open capture with an empty one and drops what it held.
void start_ort_log_capture() {
  auto guard = log_capture().lock();
  if (!guard) return;
  **guard = std::vector<OrtLogRecord>{};
}

// Hands over the records and closes the capture, so records logged afterwards are dropped until
// the next start.
std::vector<OrtLogRecord> take_ort_log_capture() {
  auto guard = log_capture().lock();
  if (!guard) return {};
  std::optional<std::vector<OrtLogRecord>> taken = std::move(**guard);
  **guard = std::nullopt;
  return taken ? std::move(*taken) : std::vector<OrtLogRecord>{};
}

// A record with any null field is dropped, and so is any record arriving while no capture is open.
// Severity is kept as the logging level's number.
void ORT_API_CALL capture_ort_log_line(void*, OrtLoggingLevel severity, const char* category,
                                       const char* logid, const char* code_location,
                                       const char* message) {
  if (category == nullptr || logid == nullptr || code_location == nullptr || message == nullptr) {
    return;
  }
  OrtLogRecord record{decode_or_marker(code_location), decode_or_marker(message),
                      static_cast<std::uint8_t>(severity)};
  auto guard = log_capture().lock();
  if (!guard) return;
  if (**guard) (**guard)->push_back(std::move(record));
}

// Only the exact text "1" turns diagnostics on; "true" or "01" do not.
bool ort_diagnostics_requested(const char* value) {
  return value != nullptr && std::string_view(value) == "1";
}

// A null or unknown value, including "INFO" in capitals, gives the error level.
OrtLoggingLevel ort_log_level_from(const char* value) {
  std::string_view v = value ? value : "";
  if (v == "verbose") return ORT_LOGGING_LEVEL_VERBOSE;
  if (v == "info") return ORT_LOGGING_LEVEL_INFO;
  if (v == "warning") return ORT_LOGGING_LEVEL_WARNING;
  if (v == "fatal") return ORT_LOGGING_LEVEL_FATAL;
  return ORT_LOGGING_LEVEL_ERROR;
}

}  // namespace velmora::engine
