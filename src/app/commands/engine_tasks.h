// The engine commands (they join the engine with the analysis folder and
// the run registry): engine information, the front end's engine selection,
// the benchmark with its progress events and the engine preparation, with the
// resolution steps of the three that run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/benchmark.h"
#include "engine/session.h"

namespace velmora::shell {
class App;
}

namespace velmora::app {

inline constexpr const char* kEngineSelectionFile = "engine-selection.json";
inline constexpr const char* kEngineTestProgressEvent = "engine-test-progress";

struct EngineInfo {
  bool available = false;
  std::string platform;
  std::optional<std::string> cached_provider;
  std::optional<std::string> reason;
  bool background_slower = false;
};

struct EngineSelection {
  Json record;  // null when the file is missing, unreadable or not JSON
  std::string key;
  bool key_matches = false;
};

struct BenchmarkResult {
  std::string provider;  // display name
  std::uint64_t sessions = 0;
  double throughput = 0;
  bool benchmarked = false;
  std::vector<engine::ReferenceScore> reference;
};

// Records in their declared key order.
Json engine_info_json(const EngineInfo& info);
Json engine_selection_json(const EngineSelection& selection);
Json benchmark_result_json(const BenchmarkResult& result);
Json engine_test_progress_json(std::uint32_t done, std::uint32_t total);
Json reference_score_json(const engine::ReferenceScore& score);
std::string serialize_engine_info(const EngineInfo& info);
std::string serialize_engine_selection(const EngineSelection& selection);
std::string serialize_benchmark_result(const BenchmarkResult& result);

// "DirectML (GPU), 2 sessions" / "CPU, 1 session".
std::string cached_provider_text(const engine::ProviderChoice& choice);

EngineInfo analysis_engine_info(const shell::App& app);
Status analysis_engine_selection_set(const shell::App& app, Json record);
EngineSelection engine_selection_get_task(const shell::App& app,
                                          const std::filesystem::path& selection_file);
void emit_engine_test_progress(const shell::App& app, std::uint32_t done, std::uint32_t total);
Result<BenchmarkResult> analysis_benchmark_task(const shell::App& app, const std::filesystem::path& model,
                                                const std::filesystem::path& analysis_dir,
                                                const engine::SessionFactory& factory = {});
void analysis_prepare_task(const std::filesystem::path& model, const std::filesystem::path& analysis_dir,
                           const engine::CreateSessionFn& create = engine::create_session);

// The three asynchronous commands as the blocking-pool task runs them: their
// resolution steps, then the work. Each answers the reply's JSON value or
// the rejection text.
Result<Json> analysis_engine_selection_get_command(const shell::App& app);
Result<Json> analysis_benchmark_command(const shell::App& app, const engine::SessionFactory& factory = {});
// Answers null at once while an analysis run is registered.
Result<Json> analysis_prepare_command(const shell::App& app);

}  // namespace velmora::app
