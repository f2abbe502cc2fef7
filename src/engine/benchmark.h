// Choosing the execution provider and the session count by benchmark against
// the CPU reference, and the reference scores of the synthetic test frame.
#pragma once

#include <barrier>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "engine/provider_cache.h"
#include "engine/session.h"

namespace velmora::engine {

struct ReferenceScore {
  std::uint64_t query = 0;
  float score = 0;
  bool operator==(const ReferenceScore&) const = default;
};

struct BenchmarkCallbacks {
  std::function<void()> on_start;                   // a fresh benchmark begins
  std::function<void(std::string)> on_log;          // one "[ENGINE] ..." line
  std::function<void(std::uint32_t)> on_progress;   // finished steps
};

struct BenchmarkOutcome {
  ProviderChoice choice;
  bool cached = false;  // read from "ep-cache.json"; no callback was called
};

using CreateSessionFn = std::function<Result<EngineSession>(
    const std::filesystem::path& model, ProviderKind kind, const std::filesystem::path& folder,
    bool diagnostics)>;

// webgpu (only with a WebGPU device), directml, cpu.
std::vector<ProviderKind> benchmark_candidates();

// Where sessions come from: the providers to try and how a session of one is
// made. Tests hand in fakes (a CPU session of another model as "directml").
struct SessionFactory {
  std::function<std::vector<ProviderKind>()> candidates = benchmark_candidates;
  CreateSessionFn create = create_session;
};

// Starts one session-trial thread; an error text when it cannot start.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;
Result<std::thread> start_benchmark_thread(std::function<void()> body);

// The synthetic 1x3x512x512 frame: grey 114 with a band of grey 70 on rows
// 112..399 and a disc of grey 245 (radius 4) around column 300, row 260.
std::vector<float> make_test_frame();

// Highest logistic of the first width-1 logits of row q (0 when width < 2);
// none when the row lies beyond the logits.
std::optional<float> query_score(std::span<const float> logits, std::size_t width, std::size_t q);
std::vector<ReferenceScore> query_scores(std::span<const float> logits, std::size_t width,
                                         std::size_t first, std::size_t end);
// Queries that both outputs describe: the smaller of the boxes' and the
// logits' row counts (the boxes' count when width is 0).
std::size_t query_count(const ModelOutputs& outputs);
// Largest score difference over the reference's ten best queries, the
// candidate read with the reference's width; infinite when the candidate's
// logits are too short for a compared row.
float max_score_difference(const ModelOutputs& reference, const ModelOutputs& candidate);

// A candidate agrees with the reference when the difference is finite and at
// most 0.1.
bool scores_agree(float difference);

// Runs ten inferences on its own session once the barrier releases it.
Status benchmark_worker(std::barrier<>& start, EngineSession& session, std::span<const float> frame);

// The stored choice when its key matches, else a fresh benchmark whose
// choice is written to "ep-cache.json". Whole calls are serialised.
Result<BenchmarkOutcome> benchmark_providers(const std::filesystem::path& model,
                                             const std::filesystem::path& analysis_dir,
                                             const BenchmarkCallbacks& callbacks,
                                             const SessionFactory& factory = {},
                                             const ThreadStarter& start_thread = start_benchmark_thread);

// The k best CPU reference scores of the test frame, highest first.
Result<std::vector<ReferenceScore>> cpu_reference_scores(const std::filesystem::path& model,
                                                         const std::filesystem::path& analysis_dir,
                                                         std::size_t k,
                                                         const CreateSessionFn& create = create_session);

}  // namespace velmora::engine
