// Loading the detector into an inference session and running one inference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/model_input.h"
#include "engine/ort_api.h"
#include "engine/provider_kind.h"

namespace velmora::shell {
class App;
}

namespace velmora::engine {

inline constexpr std::uint32_t kProfiledInferences = 100;

// One loaded session; moved, never copied. Dropping it releases the session.
struct EngineSession {
  OrtSessionPtr session;
  std::string input_name;
  std::vector<std::string> output_names;  // model order, asked for on every run
  bool profiling = false;
  std::uint32_t profile_countdown = kProfiledInferences;
};

// The logits [Q, width] and boxes [Q, 4] of one inference, row after row.
struct ModelOutputs {
  std::vector<float> logits;
  std::vector<float> boxes;
  std::size_t width = 0;
};

// resources/model/velmora-rally.onnx under the resource folder.
Result<std::filesystem::path> model_path(const shell::App& app);

// Loads the model for one provider. With diagnostics the runtime's log of the
// creation goes to "ort-verbose.log" in `folder`, a placement report to the
// diagnostic lines, and the session profiles its first 100 inferences.
Result<EngineSession> create_session(const std::filesystem::path& model, ProviderKind kind,
                                     const std::filesystem::path& folder, bool diagnostics);

// Lets another thread end the runs of one session early: after cancel(), a
// run under way with these options and every later one fail at once.
class RunCancel {
 public:
  RunCancel();
  ~RunCancel();
  RunCancel(const RunCancel&) = delete;
  RunCancel& operator=(const RunCancel&) = delete;
  // Any thread; a later call changes nothing.
  void cancel();
  OrtRunOptions* options() const { return options_; }

 private:
  OrtRunOptions* options_ = nullptr;  // none when the runtime could not make them
};

// Runs the model on one 1x3x512x512 input. The input is read in place, never
// copied; it must hold kModelInputValues values.
Result<ModelOutputs> run_inference(EngineSession& session, std::span<const float> input,
                                   const RunCancel* cancel = nullptr);

void push_diag_line(std::string line);
std::vector<std::string> take_diag_lines();

}  // namespace velmora::engine
