// The stored provider choice ("ep-cache.json"), its cache key, the GPU
// adapter identity and the key of the front end's engine selection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "engine/provider_kind.h"

namespace velmora::shell {
class App;
}

namespace velmora::engine {

inline constexpr const char* kProviderCacheFile = "ep-cache.json";

struct AdapterInfo {
  std::string name;
  std::string driver_version;
};

struct BenchmarkEntry {
  ProviderKind provider = ProviderKind::Cpu;
  std::optional<double> ms;  // none: skipped
  std::string note;          // "" when measured, else the failure text
  bool operator==(const BenchmarkEntry&) const = default;
};

struct SessionEntry {
  std::uint64_t sessions = 0;
  double inferences_per_sec = 0;
  bool operator==(const SessionEntry&) const = default;
};

struct ProviderChoice {
  std::string key;
  ProviderKind provider = ProviderKind::Cpu;
  std::uint64_t sessions = 1;
  std::optional<std::string> adapter;
  std::vector<BenchmarkEntry> benchmark;
  std::vector<SessionEntry> session_benchmark;
  bool operator==(const ProviderChoice&) const = default;
};

// Record forms of the file, members in declared order.
Json provider_choice_json(const ProviderChoice& choice);
// The file's text: two-space indent, no newline after the last brace.
std::string write_provider_choice(const ProviderChoice& choice);
// The accepted form: strict types, any member order, unknown members skipped,
// a known member twice refused.
Result<ProviderChoice> read_provider_choice(std::string_view text);

// No GPU adapter query exists on this platform: always none.
std::optional<AdapterInfo> gpu_adapter_info();
std::optional<std::string> gpu_adapter_label();

// "v2|build info|platform|arch|adapter|plugin status|model size|model mtime".
std::string provider_cache_key(const std::filesystem::path& model,
                               const std::optional<std::string>& adapter_label);

// The stored choice when the file reads and its key matches the key now.
std::optional<ProviderChoice> load_provider_cache(const std::filesystem::path& model,
                                                  const std::filesystem::path& analysis_dir);
void remove_provider_cache(const std::filesystem::path& analysis_dir);

// Ties the front end's engine selection to this machine, model and version.
std::string engine_selection_key(const shell::App& app);

}  // namespace velmora::engine
