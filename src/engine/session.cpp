/*
 * Loads the bundled detector model into runtime sessions and runs inferences on them.
 * create_session builds session options, optionally turns on diagnostics (verbose log capture and
 * profiling), appends the chosen provider and loads the model, reading its input and output names.
 * run_inference wraps the caller's input as a tensor, runs the session, sorts the float outputs
 * into logits and boxes by shape, and counts down the profiled inferences until profiling ends.
 * Diagnostic text collects in a process-wide list through push_diag_line until take_diag_lines
 * empties it.
 */
#include "engine/session.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <mutex>

#include "common/sync.h"
#include "engine/diag_report.h"
#include "engine/runtime.h"
#include "shell/app.h"

namespace velmora::engine {
namespace fs = std::filesystem;
namespace {

constexpr const char* kModelRelativePath = "resources/model/velmora-rally.onnx";
constexpr const char* kVerboseLogName = "ort-verbose.log";
constexpr const char* kProfilePrefix = "ort-profile";

// Lines pushed while the lock reports failure are dropped.
PoisonMutex<std::vector<std::string>>& diag_lines() {
  static PoisonMutex<std::vector<std::string>> lines;
  return lines;
}

// The runtime's log level and the capture are process-wide, so two diagnostic
// creations at once would capture each other's records and race on the one
// "ort-verbose.log"; they take turns instead.
std::mutex& diagnostic_creation_mutex() {
  static std::mutex m;
  return m;
}

// Any status error counts as absent; any existing type counts as present.
bool has_metadata(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Created once and shared by every input tensor this file makes.
const OrtMemoryInfo* cpu_memory_info() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* out = nullptr;
    (void)ort_error(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &out));
    return out;
  }();
  return info;
}

// Names returned by a session are allocated with this allocator and must be freed with the same
// one, as take_allocated_name does.
OrtAllocator* default_allocator() {
  OrtAllocator* allocator = nullptr;
  (void)ort_error(ort().GetAllocatorWithDefaultOptions(&allocator));
  return allocator;
}

// `call` fills `name` with a string of `allocator`; copied out and freed.
template <class Call>
Result<std::string> take_allocated_name(Call call, OrtAllocator* allocator) {
  char* name = nullptr;
  if (auto err = ort_error(call(&name))) return std::unexpected(*err);
  std::string out = name ? name : "";
  if (name) (void)ort_error(ort().AllocatorFree(allocator, name));
  return out;
}

// Adds what the provider needs to the options; an error text refuses it.
Status append_provider(OrtSessionOptions* options, OrtEnv* env, ProviderKind kind) {
  switch (kind) {
    // The options are changed first, but this case always returns an error on this build, so a
    // DirectML choice never loads a session.
    case ProviderKind::Directml: {
      if (auto err = ort_error(ort().SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL))) {
        return std::unexpected(*err);
      }
      if (auto err = ort_error(ort().DisableMemPattern(options))) return std::unexpected(*err);
      if (auto err = ort_error(ort().SetSessionExecutionMode(options, ORT_SEQUENTIAL))) {
        return std::unexpected(*err);
      }
      // The Linux runtime has no DirectML provider interface.
      return std::unexpected(std::string("DirectML is not supported in this build of ONNX Runtime"));
    }
    // Only the first WebGPU device is passed (a count of 1), with NHWC as the preferred layout.
    case ProviderKind::Webgpu: {
      std::vector<const OrtEpDevice*> devices = webgpu_ep_devices(env);
      if (devices.empty()) return std::unexpected(std::string("no WebGPU device"));
      const char* keys[] = {"preferredLayout"};
      const char* values[] = {"NHWC"};
      if (auto err = ort_error(ort().SessionOptionsAppendExecutionProvider_V2(
              options, env, devices.data(), 1, keys, values, 1))) {
        return std::unexpected(*err);
      }
      return {};
    }
    case ProviderKind::Cpu:
      return {};
    case ProviderKind::CoremlAne:
    case ProviderKind::CoremlGpu:
    case ProviderKind::CoremlCpu:
      return std::unexpected(std::string(display_name(kind)) + " is not available on this platform");
  }
  // Reached only for a value outside the six enumerators.
  return std::unexpected(std::string("unknown execution provider"));
}

// The file check comes before CreateSession, so a missing model gives a readable message. Only
// input 0 is named, and a model with no inputs is refused. Every output name is kept in order,
// because infer requests all of them.
Result<EngineSession> load_session(const fs::path& model, OrtEnv* env, OrtSessionOptions* options) {
  if (!has_metadata(model)) {
    return std::unexpected(fmt::format("File at `{}` does not exist", model.string()));
  }
  OrtSession* raw = nullptr;
  if (auto err = ort_error(ort().CreateSession(env, model.c_str(), options, &raw))) {
    return std::unexpected(*err);
  }
  EngineSession out;
  // Owned at once, so each later early return releases the session.
  out.session.reset(raw);
  size_t inputs = 0;
  if (auto err = ort_error(ort().SessionGetInputCount(raw, &inputs))) return std::unexpected(*err);
  if (inputs == 0) return std::unexpected(std::string("model has no input"));
  OrtAllocator* allocator = default_allocator();
  auto input = take_allocated_name(
      [&](char** name) { return ort().SessionGetInputName(raw, 0, allocator, name); }, allocator);
  if (!input) return std::unexpected(input.error());
  out.input_name = std::move(*input);
  size_t outputs = 0;
  if (auto err = ort_error(ort().SessionGetOutputCount(raw, &outputs))) return std::unexpected(*err);
  for (size_t i = 0; i < outputs; ++i) {
    auto output = take_allocated_name(
        [&](char** name) { return ort().SessionGetOutputName(raw, i, allocator, name); }, allocator);
    if (!output) return std::unexpected(output.error());
    out.output_names.push_back(std::move(*output));
  }
  return out;
}

// Lowers the environment-wide level back to warning, takes the captured records and writes them
// over any earlier "ort-verbose.log". A summary line and the lines of placement_report then go to
// the diagnostic list. Runs after a failed creation too, so the log of a failed load is kept.
void finish_diagnostics(OrtEnv* env, ProviderKind kind, const fs::path& folder) {
  (void)ort_error(ort().UpdateEnvWithCustomLogLevel(env, ORT_LOGGING_LEVEL_WARNING));
  std::vector<OrtLogRecord> records = take_ort_log_capture();
  fs::path log_path = folder / kVerboseLogName;
  {
    std::ofstream file(log_path, std::ios::binary | std::ios::trunc);
    std::string text = format_ort_log_lines(records);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  push_diag_line(fmt::format("[DIAG] {} session: {} ORT log lines written to {}", display_name(kind),
                             records.size(), log_path.string()));
  for (std::string& line : placement_report(records)) push_diag_line(std::move(line));
}

struct ValueInfo {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  size_t count = 0;
};

// The shape info is released on every path after it was obtained; each step runs only if the
// previous one succeeded.
Result<ValueInfo> tensor_info(const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = ort_error(ort().GetTensorTypeAndShape(value, &info))) return std::unexpected(*err);
  ValueInfo out;
  size_t rank = 0;
  std::optional<std::string> err = ort_error(ort().GetTensorElementType(info, &out.type));
  if (!err) err = ort_error(ort().GetDimensionsCount(info, &rank));
  if (!err) {
    out.dims.resize(rank);
    err = ort_error(ort().GetDimensions(info, out.dims.data(), rank));
  }
  if (!err) err = ort_error(ort().GetTensorShapeElementCount(info, &out.count));
  ort().ReleaseTensorTypeAndShapeInfo(info);
  if (err) return std::unexpected(*err);
  return out;
}

Result<ModelOutputs> infer(EngineSession& session, std::span<const float> input,
                           OrtRunOptions* run_options) {
  // The input must be exactly 3 × 512 × 512 = 786,432 floats in channel-first order, matching
  // kShape.
  if (input.size() != kModelInputValues) {
    return std::unexpected(fmt::format("model input must hold {} values; got {}", kModelInputValues,
                                       input.size()));
  }
  static constexpr std::array<int64_t, 4> kShape = {1, 3, kModelInputSide, kModelInputSide};
  OrtValue* raw_input = nullptr;
  // The runtime only reads an input tensor, so it wraps the caller's memory.
  if (auto err = ort_error(ort().CreateTensorWithDataAsOrtValue(
          cpu_memory_info(), const_cast<float*>(input.data()), input.size_bytes(), kShape.data(),
          kShape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw_input))) {
    return std::unexpected(*err);
  }
  // Owns only the tensor wrapper; the floats stay the caller's, so the span must stay valid until
  // Run returns.
  OrtValuePtr input_value(raw_input);

  const size_t n_out = session.output_names.size();
  // Up to eight output names and values use stack arrays; more fall back to vectors.
  std::array<const char*, 8> small_names{};
  std::vector<const char*> big_names;
  const char** names = small_names.data();
  if (n_out > small_names.size()) {
    big_names.resize(n_out);
    names = big_names.data();
  }
  for (size_t i = 0; i < n_out; ++i) names[i] = session.output_names[i].c_str();
  std::array<OrtValue*, 8> small_outs{};
  std::vector<OrtValue*> big_outs;
  OrtValue** outs = small_outs.data();
  if (n_out > small_outs.size()) {
    big_outs.assign(n_out, nullptr);
    outs = big_outs.data();
  }
  const char* input_name = session.input_name.c_str();
  const OrtValue* inputs[] = {input_value.get()};
  // run_options may be null, in which case the run cannot be cancelled.
  if (auto err = ort_error(ort().Run(session.session.get(), run_options, &input_name, inputs, 1, names,
                                     n_out, outs))) {
    return std::unexpected(*err);
  }
  std::vector<OrtValuePtr> owned;
  owned.reserve(n_out);
  // Each output is owned right after Run, so every later early return releases all of them.
  for (size_t i = 0; i < n_out; ++i) owned.emplace_back(outs[i]);

  ModelOutputs result;
  bool have_logits = false;
  bool have_boxes = false;
  for (size_t i = 0; i < n_out; ++i) {
    Result<ValueInfo> info = tensor_info(owned[i].get());
    if (!info) return std::unexpected(info.error());
    if (info->type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return std::unexpected(
          fmt::format("model output `{}` is not a tensor of 32-bit floats", session.output_names[i]));
    }
    float* data = nullptr;
    if (auto err = ort_error(ort().GetTensorMutableData(owned[i].get(), reinterpret_cast<void**>(&data)))) {
      return std::unexpected(*err);
    }
    std::vector<int64_t>& dims = info->dims;
    // A leading batch of 1 is dropped, so [1, 300, 4] becomes [300, 4]. Outputs not of rank 2
    // after that are skipped. A second dimension of 4 means boxes; any other width means logits,
    // e.g. [1, 300, 80] gives width 80. A later output of the same kind overwrites an earlier one.
    if (dims.size() == 3 && dims[0] == 1) dims.erase(dims.begin());
    if (dims.size() != 2) continue;
    if (dims[1] == 4) {
      result.boxes.assign(data, data + info->count);
      have_boxes = true;
    } else {
      result.logits.assign(data, data + info->count);
      result.width = static_cast<std::size_t>(dims[1]);
      have_logits = true;
    }
  }
  // Both kinds are required; a model missing either fails every inference.
  if (!have_logits || !have_boxes) {
    return std::unexpected(std::string(
        "Unexpected model outputs: expected logits [numQueries, W] and boxes [numQueries, 4]"));
  }
  return result;
}

// Acts only while profiling. After kProfiledInferences calls, or on the first call if the
// countdown is already 0, it ends profiling once and reports the profile file name or the error as
// a diagnostic line.
void count_down_profile(EngineSession& session) {
  if (!session.profiling) return;
  if (session.profile_countdown > 0) --session.profile_countdown;
  if (session.profile_countdown > 0) return;
  session.profiling = false;
  OrtAllocator* allocator = default_allocator();
  auto name = take_allocated_name(
      [&](char** file) { return ort().SessionEndProfiling(session.session.get(), allocator, file); },
      allocator);
  if (name) {
    push_diag_line(fmt::format("[DIAG] ORT profile of {} inferences written to {}",
                               kProfiledInferences, *name));
  } else {
    push_diag_line("[DIAG] ORT profile not written: " + name.error());
  }
}

}  // namespace

// Only existence is checked at the fixed path below the resource folder; a failing resource folder
// passes its own error on.
Result<fs::path> model_path(const shell::App& app) {
  Result<fs::path> resources = app.resource_dir();
  if (!resources) return std::unexpected(resources.error());
  fs::path path = *resources / kModelRelativePath;
  if (!has_metadata(path)) return std::unexpected("bundled model not found at " + path.string());
  return path;
}

Result<EngineSession> create_session(const fs::path& model, ProviderKind kind, const fs::path& folder,
                                     bool diagnostics) {
  Result<OrtEnv*> env = ort_environment();
  if (!env) return std::unexpected(env.error());
  OrtSessionOptions* raw_options = nullptr;
  if (auto err = ort_error(ort().CreateSessionOptions(&raw_options))) return std::unexpected(*err);
  OrtSessionOptionsPtr options(raw_options);
  (void)ort_error(ort().SessionOptionsSetEpSelectionPolicy(
      options.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));

  // Locked only for a diagnostic creation and held until the function returns, covering
  // configuration, the load and finish_diagnostics.
  std::unique_lock<std::mutex> diagnostic_turn;
  auto configure = [&]() -> Status {
    if (diagnostics) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      start_ort_log_capture();
      if (auto err = ort_error(ort().UpdateEnvWithCustomLogLevel(*env, ORT_LOGGING_LEVEL_VERBOSE))) {
        return std::unexpected(*err);
      }
      if (auto err = ort_error(ort().SetSessionLogSeverityLevel(options.get(), 0))) {
        return std::unexpected(*err);
      }
      fs::path prefix = folder / kProfilePrefix;
      if (auto err = ort_error(ort().EnableProfiling(options.get(), prefix.c_str()))) {
        return std::unexpected(*err);
      }
    }
    return append_provider(options.get(), *env, kind);
  };

  // Taken before configure, because configure opens the shared capture and raises the
  // environment-wide log level.
  if (diagnostics) diagnostic_turn = std::unique_lock(diagnostic_creation_mutex());
  Result<EngineSession> session = [&]() -> Result<EngineSession> {
    if (Status configured = configure(); !configured) return std::unexpected(configured.error());
    return load_session(model, *env, options.get());
  }();
  options.reset();
  // Runs even when the session failed, restoring the log level and closing the capture in both
  // cases.
  if (diagnostics) finish_diagnostics(*env, kind, folder);
  if (!session) return session;
  // Profiling is on only for a diagnostic session; the countdown is set either way but is read
  // only while profiling.
  session->profiling = diagnostics;
  session->profile_countdown = kProfiledInferences;
  return session;
}

// A failed creation leaves options_ null; cancel then does nothing and runs go without options.
RunCancel::RunCancel() {
  if (ort_error(ort().CreateRunOptions(&options_))) options_ = nullptr;
}

RunCancel::~RunCancel() {
  if (options_) ort().ReleaseRunOptions(options_);
}

// Sets the terminate flag on the run options, which asks any run using them to stop.
void RunCancel::cancel() {
  if (options_) (void)ort_error(ort().RunOptionsSetTerminate(options_));
}

// The profile countdown advances even when the inference failed.
Result<ModelOutputs> run_inference(EngineSession& session, std::span<const float> input,
                                   const RunCancel* cancel) {
  Result<ModelOutputs> outputs = infer(session, input, cancel ? cancel->options() : nullptr);
  count_down_profile(session);
  return outputs;
}

void push_diag_line(std::string line) {
  auto guard = diag_lines().lock();
  if (!guard) return;
  (*guard)->push_back(std::move(line));
}

// Swaps the collected lines out, leaving the shared list empty for the next diagnostic session.
std::vector<std::string> take_diag_lines() {
  auto guard = diag_lines().lock();
  if (!guard) return {};
  std::vector<std::string> out;
  out.swap(**guard);
  return out;
}

}  // namespace velmora::engine
