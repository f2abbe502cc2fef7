/*
 * Reads and writes the stored provider choice as JSON and builds the key that decides whether a
 * stored choice still applies. The writer emits members in a fixed order. The reader registers one
 * handler per member with RecordReader, runs it, and only then checks required members, so a type
 * error is reported before a missing one. The key joins the runtime's build info, platform,
 * architecture, adapter label, plugin status and the model file's size and modification time.
 * load_provider_cache returns a choice only when its stored key equals the key computed now, and
 * engine_selection_key reuses that key with the app version added.
 */
#include "engine/provider_cache.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/json_write.h"
#include "common/numbers.h"
#include "common/platform.h"
#include "engine/ort_api.h"
#include "engine/runtime.h"
#include "engine/session.h"
#include "shell/app.h"

#ifndef VELMORA_APP_VERSION
#define VELMORA_APP_VERSION "0.1.0"
#endif

namespace velmora::engine {
namespace fs = std::filesystem;
namespace {

constexpr const char* kArch = "x86_64";

// Stored as the kind's serialized name string, the form read_kind accepts back.
Json kind_json(ProviderKind kind) { return std::string(serialized_name(kind)); }

// A non-string value gives a type error; an unknown string gives an error listing all six
// serialized names in enum order.
Result<ProviderKind> read_kind(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "enum ProviderKind"));
  const std::string& text = v.get_ref<const std::string&>();
  if (auto kind = parse_provider_kind(text)) return *kind;
  std::vector<std::string_view> names;
  for (ProviderKind k : kAllProviderKinds) names.push_back(serialized_name(k));
  return fail(unknown_variant(text, variant_list(names)));
}

// Checked after the reader has run, against the keys it saw; the first missing key in the given
// order is the one reported.
Status require(const RecordReader& r, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!r.seen(key)) return fail(missing_field(key));
  }
  return {};
}

// The handler replaces out with the parsed elements. One bad element fails the whole list and
// leaves out partly filled. out is captured by reference, so it must outlive the reader's run; in
// both uses here they are locals of the same function.
template <class T, class F>
RecordReader::FieldReader list_reader(std::vector<T>& out, F read_one) {
  return [&out, read_one](const Json& v) -> Status {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    out.clear();
    for (const Json& element : v) {
      Result<T> item = read_one(element);
      if (!item) return fail(item.error());
      out.push_back(std::move(*item));
    }
    return {};
  };
}

Result<BenchmarkEntry> read_benchmark_entry(const Json& v) {
  BenchmarkEntry entry;
  RecordReader r(v, "struct BenchmarkEntry");
  r.field("provider", [&](const Json& j) -> Status {
    Result<ProviderKind> kind = read_kind(j);
    if (!kind) return fail(kind.error());
    entry.provider = *kind;
    return {};
  });
  r.field("ms", entry.ms);
  r.field("note", entry.note);
  if (Status st = r.run(); !st) return fail(st.error());
  // "ms" is not required, so an entry without it reads like a skipped provider.
  if (Status st = require(r, {"provider", "note"}); !st) return fail(st.error());
  return entry;
}

Result<SessionEntry> read_session_entry(const Json& v) {
  SessionEntry entry;
  RecordReader r(v, "struct SessionEntry");
  r.field("sessions", entry.sessions);
  r.field("inferences_per_sec", entry.inferences_per_sec);
  if (Status st = r.run(); !st) return fail(st.error());
  if (Status st = require(r, {"sessions", "inferences_per_sec"}); !st) return fail(st.error());
  return entry;
}

// Size and modification seconds of the model file, used as the model's part of the cache key.
struct ModelStamp {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// A failed stat gives size 0 and time 0, so an unreadable model still yields a key. Negative
// seconds are clamped to 0. A model replaced by one of a different size or time changes the key
// and so invalidates the stored choice.
ModelStamp model_stamp(const fs::path& model) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec};
}

}  // namespace

Json provider_choice_json(const ProviderChoice& choice) {
  Json benchmark = Json::array();
  for (const BenchmarkEntry& e : choice.benchmark) {
    Json entry = Json::object();
    entry["provider"] = kind_json(e.provider);
    entry["ms"] = json_or_null(e.ms);
    entry["note"] = e.note;
    benchmark.push_back(std::move(entry));
  }
  Json sessions = Json::array();
  for (const SessionEntry& e : choice.session_benchmark) {
    Json entry = Json::object();
    entry["sessions"] = e.sessions;
    entry["inferences_per_sec"] = e.inferences_per_sec;
    sessions.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["key"] = choice.key;
  out["provider"] = kind_json(choice.provider);
  out["sessions"] = choice.sessions;
  out["adapter"] = json_or_null(choice.adapter);
  out["benchmark"] = std::move(benchmark);
  out["session_benchmark"] = std::move(sessions);
  return out;
}

std::string write_provider_choice(const ProviderChoice& choice) {
  return dump_json_pretty(provider_choice_json(choice));
}

Result<ProviderChoice> read_provider_choice(std::string_view text) {
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  Result<Json> parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  ProviderChoice choice;
  RecordReader r(*parsed, "struct ProviderChoice");
  r.field("key", choice.key);
  r.field("provider", [&](const Json& j) -> Status {
    Result<ProviderKind> kind = read_kind(j);
    if (!kind) return fail(kind.error());
    choice.provider = *kind;
    return {};
  });
  r.field("sessions", choice.sessions);
  // "adapter" is not required; when absent it stays empty.
  r.field("adapter", choice.adapter);
  r.field("benchmark", list_reader(choice.benchmark, read_benchmark_entry));
  r.field("session_benchmark", list_reader(choice.session_benchmark, read_session_entry));
  if (Status st = r.run(); !st) return fail(st.error());
  if (Status st = require(r, {"key", "provider", "sessions", "benchmark", "session_benchmark"}); !st) {
    return fail(st.error());
  }
  return choice;
}

std::optional<AdapterInfo> gpu_adapter_info() {
  // DXGI has no counterpart here; the Linux build runs on the CPU only.
  return std::nullopt;
}

// Gives "name (driver version)", or nothing without an adapter, which provider_cache_key writes as
// "no adapter".
std::optional<std::string> gpu_adapter_label() {
  std::optional<AdapterInfo> info = gpu_adapter_info();
  if (!info) return std::nullopt;
  return fmt::format("{} (driver {})", info->name, info->driver_version);
}

// With no adapter and no plugin, for example, the key is "v2|build info|platform|x86_64|no
// adapter|WebGPU plugin not registered|size|mtime". A null build info string becomes an empty
// field. provider_plugin_status creates the runtime environment on first use.
std::string provider_cache_key(const fs::path& model, const std::optional<std::string>& adapter_label) {
  ModelStamp stamp = model_stamp(model);
  const char* build_info = ort().GetBuildInfoString();
  return fmt::format("v2|{}|{}|{}|{}|{}|{}|{}", build_info ? build_info : "", platform::kPlatformName,
                     kArch, adapter_label ? *adapter_label : std::string("no adapter"),
                     provider_plugin_status(), stamp.size, stamp.mtime);
}

// A missing file, a read error, text that does not parse and a key mismatch all give nothing. The
// file is not deleted here, so a stale file stays until it is rewritten or remove_provider_cache
// runs.
std::optional<ProviderChoice> load_provider_cache(const fs::path& model, const fs::path& analysis_dir) {
  std::ifstream file(analysis_dir / kProviderCacheFile, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only bad() counts as failure, because reading to the end sets eof and fail by design.
  if (file.bad()) return std::nullopt;
  Result<ProviderChoice> choice = read_provider_choice(text);
  if (!choice) return std::nullopt;
  if (choice->key != provider_cache_key(model, gpu_adapter_label())) return std::nullopt;
  return std::move(*choice);
}

// The error_code overload swallows every error, including a file that is already gone.
void remove_provider_cache(const fs::path& analysis_dir) {
  std::error_code ec;
  fs::remove(analysis_dir / kProviderCacheFile, ec);
}

// Without a bundled model the key names only the platform, architecture and version. The plugin
// folder is set before the key is built because the key's plugin status creates the environment,
// and the plugin is registered only at that moment.
std::string engine_selection_key(const shell::App& app) {
  const std::string version = VELMORA_APP_VERSION;
  Result<fs::path> model = model_path(app);
  if (!model) {
    return fmt::format("no native model|{}|{}|app {}", platform::kPlatformName, kArch, version);
  }
  init_provider_plugin_dir(app);
  return provider_cache_key(*model, gpu_adapter_label()) + "|app " + version;
}

}  // namespace velmora::engine
