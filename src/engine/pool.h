// The prepared-engine pool: one slot that keeps a loaded engine (one to
// three sessions of one provider) between runs, so the next run with the
// same model, choice and count does not load again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/benchmark.h"
#include "engine/provider_cache.h"
#include "engine/session.h"

namespace velmora::engine {

struct PreparedEngine {
  std::string pool_key;
  std::vector<EngineSession> sessions;
  std::vector<std::string> notes;
  ProviderKind provider = ProviderKind::Cpu;
};

struct SessionCount {
  std::uint64_t count = 1;
  std::optional<std::string> note;
};

struct TakenEngine {
  PreparedEngine engine;
  std::optional<std::chrono::steady_clock::duration> load_time;  // none: reused
};

// VELMORA_SESSIONS as a count of 1 to 3, when it holds an unsigned number.
std::optional<std::uint64_t> sessions_env_override();
std::optional<std::uint64_t> parse_sessions_override(const char* value);
SessionCount session_count(const ProviderChoice& choice);

// "model path|choice key|provider display name|count".
std::string pool_key(const std::filesystem::path& model, const ProviderChoice& choice,
                     std::uint64_t count);

Result<PreparedEngine> load_engine(const std::filesystem::path& model,
                                   const std::filesystem::path& analysis_dir,
                                   const ProviderChoice& choice, std::uint64_t count, bool diagnostics,
                                   const CreateSessionFn& create = create_session);
Result<TakenEngine> take_prepared_engine(const std::filesystem::path& model,
                                         const std::filesystem::path& analysis_dir,
                                         const ProviderChoice& choice, std::uint64_t count,
                                         const CreateSessionFn& create = create_session);
void return_prepared_engine(PreparedEngine engine);
void prepare_engine(const std::filesystem::path& model, const std::filesystem::path& analysis_dir,
                    const ProviderChoice& choice, const CreateSessionFn& create = create_session);

}  // namespace velmora::engine
