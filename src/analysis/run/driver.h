// The run driver: the body of one analysis run on its run thread. It reports
// the engine facts, chooses the provider, obtains a prepared engine, starts
// the decoder thread, runs the coordinator, gives the engine back to the
// pool after a clean run, joins the decoder and sends the closing message
// followed by "[ENGINE] run threads finished".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/run/coordinator.h"
#include "analysis/run/sampled_frame.h"
#include "analysis/run/sampler.h"
#include "analysis/run_request.h"
#include "analysis/run_state.h"
#include "common/json.h"
#include "engine/benchmark.h"
#include "engine/pool.h"

namespace velmora::analysis {

// What the run thread owns.
struct RunContext {
  RunRequest request;
  std::filesystem::path model_path;
  std::filesystem::path analysis_dir;
  std::optional<std::filesystem::path> ffmpeg_path;
  StopFlag stop_flag;
  InterruptReason interrupt_reason;
  std::shared_ptr<RunProgress> progress;
  EventSink sink;
  std::uint64_t run_id = 0;
};

// Starts the decoder thread with its own copy of the request; it sends at
// most one outcome and then ends.
using DecoderStarter =
    std::function<Result<std::thread>(DecoderInputs inputs, Sender<DecoderOutcome> outcome)>;

// The engine and decoder services a run uses; tests put fakes in.
struct RunServices {
  std::function<std::optional<std::string>()> adapter_label;
  std::function<std::string()> plugin_status;
  std::function<Result<engine::BenchmarkOutcome>(const std::filesystem::path& model,
                                                  const std::filesystem::path& dir,
                                                  const engine::BenchmarkCallbacks& callbacks)>
      choose_provider;
  // The diagnostics engine (VELMORA_ORT_DIAG=1): loaded fresh, never pooled.
  std::function<Result<engine::PreparedEngine>(const std::filesystem::path& model,
                                               const std::filesystem::path& dir,
                                               const engine::ProviderChoice& choice,
                                               std::uint64_t count)>
      load_diagnostic_engine;
  std::function<Result<engine::TakenEngine>(const std::filesystem::path& model,
                                            const std::filesystem::path& dir,
                                            const engine::ProviderChoice& choice,
                                            std::uint64_t count)>
      take_engine;
  std::function<void(engine::PreparedEngine)> return_engine;
  std::function<std::vector<std::string>()> take_diag_lines;
  std::function<bool()> diagnostics_requested;
  DecoderStarter start_decoder;
  RunnerFactory runners;
};

// The real engine, decoder and model runs.
RunServices default_run_services();

void run_analysis(RunContext ctx, const RunServices& services);

// Idle window in frames: max(1, round(idleWindowSec x targetFps)).
std::int64_t idle_window_frames(double idle_window_sec, double target_fps);
// Idle stride in frames: max(1, round(idleStride)), at most kMaxIdleStride.
inline constexpr std::int64_t kMaxIdleStride = 64;
std::int64_t idle_stride_frames(double idle_stride);

// What the closing message is chosen from.
struct RunEnding {
  Result<PipelineOutcome> pipeline;
  DecoderOutcome decoder;
  std::optional<std::string> thread_failure;  // a run thread that died
  std::optional<std::string> interrupt_reason;
  std::string summary_line;  // "[ENGINE] provider ..., adapter ..., n inference sessions"
  std::vector<std::string> diag_lines;
};

// The closing messages: an optional summary log, then exactly one closing
// message ("[ENGINE] run threads finished" is not among them).
std::vector<Json> closing_messages(const RunEnding& ending);

}  // namespace velmora::analysis
