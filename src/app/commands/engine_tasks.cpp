/*
 * Connects the engine to the analysis folder and the front end. analysis_engine_info reports
 * availability only once the model and ffmpeg both resolve, then adds any cached provider choice.
 * The front end's selection record is stamped with the current engine key and written, keys
 * sorted, as engine-selection.json in the analysis folder. Reading it back flags whether the
 * stored key still matches. The benchmark task runs the provider benchmark and then the CPU
 * reference scores, emitting progress out of c + 5 steps. The *_command functions resolve the
 * model and folder first and return each failure as rejection text.
 */
#include "app/commands/engine_tasks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "analysis/analysis_dir.h"
#include "analysis/registry.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/platform.h"
#include "media/tools.h"
#include "engine/pool.h"
#include "engine/runtime.h"
#include "shell/app.h"

namespace velmora::app {
using namespace engine;
namespace fs = std::filesystem;
namespace {

// Number of CPU reference scores asked of cpu_reference_scores for the benchmark result.
constexpr std::size_t kReferenceScores = 10;

// Replaces the file whole; the operating system's error text on failure.
Status write_whole_file(const fs::path& path, const std::string& text) {
  // O_TRUNC empties an existing file, O_CLOEXEC keeps the descriptor out of child processes, and
  // 0644 is the mode a new file gets.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error(errno));
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop resumes from the count written so far. A
  // call interrupted by a signal (EINTR) is retried.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close is reported as well, so success means every byte was written and the close
  // went through.
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

// Returns nullopt if the file cannot be opened, the read fails or the bytes are not valid UTF-8.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The extra parentheses keep this a variable definition rather than a function declaration.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Inferences per second of the chosen provider at the chosen count.
Result<double> chosen_throughput(const ProviderChoice& choice) {
  // A session-benchmark entry whose session count equals the chosen count takes precedence.
  for (const SessionEntry& e : choice.session_benchmark) {
    if (e.sessions == choice.sessions) return e.inferences_per_sec;
  }
  // Otherwise the first benchmark entry for the chosen provider decides. If it has a time, say 25
  // ms, the result is 1000 / 25 = 40 inferences per second. If it has none, the loop stops and the
  // lookup fails.
  for (const BenchmarkEntry& e : choice.benchmark) {
    if (e.provider != choice.provider) continue;
    if (e.ms) return 1000.0 / *e.ms;
    break;
  }
  return fail("no throughput measured for the chosen provider");
}

}  // namespace

Json engine_info_json(const EngineInfo& info) {
  Json out = Json::object();
  out["available"] = info.available;
  out["platform"] = info.platform;
  out["cachedProvider"] = json_or_null(info.cached_provider);
  out["reason"] = json_or_null(info.reason);
  out["backgroundSlower"] = info.background_slower;
  return out;
}

Json engine_selection_json(const EngineSelection& selection) {
  Json out = Json::object();
  out["record"] = selection.record;
  out["key"] = selection.key;
  out["keyMatches"] = selection.key_matches;
  return out;
}

Json reference_score_json(const ReferenceScore& score) {
  Json out = Json::object();
  out["query"] = score.query;
  out["score"] = f32_value(score.score);
  return out;
}

Json benchmark_result_json(const BenchmarkResult& result) {
  // The reference array is built first and moved into the record last.
  Json reference = Json::array();
  for (const ReferenceScore& s : result.reference) reference.push_back(reference_score_json(s));
  Json out = Json::object();
  out["provider"] = result.provider;
  out["sessions"] = result.sessions;
  out["throughput"] = result.throughput;
  out["benchmarked"] = result.benchmarked;
  out["reference"] = std::move(reference);
  return out;
}

Json engine_test_progress_json(std::uint32_t done, std::uint32_t total) {
  Json out = Json::object();
  out["done"] = done;
  out["total"] = total;
  return out;
}

std::string serialize_engine_info(const EngineInfo& info) { return dump_json(engine_info_json(info)); }
std::string serialize_engine_selection(const EngineSelection& selection) {
  return dump_json(engine_selection_json(selection));
}
std::string serialize_benchmark_result(const BenchmarkResult& result) {
  return dump_json(benchmark_result_json(result));
}

// The plural "s" is dropped only for exactly one session, so a count of 0 reads "0 sessions".
std::string cached_provider_text(const ProviderChoice& choice) {
  return fmt::format("{}, {} session{}", display_name(choice.provider), choice.sessions,
                     choice.sessions == 1 ? "" : "s");
}

// The checks run model first, then ffmpeg, and reason holds the first failure. available becomes
// true only after both pass, and only then is the plugin folder set up. If the analysis folder
// fails, the info stays available with no cached provider. background_slower is never set here, so
// it stays false.
EngineInfo analysis_engine_info(const shell::App& app) {
  EngineInfo info;
  info.platform = std::string(platform::kPlatformName);
  Result<fs::path> model = model_path(app);
  if (!model) {
    info.reason = model.error();
    return info;
  }
  if (Result<fs::path> ffmpeg = media::resolve_tool_exe("ffmpeg"); !ffmpeg) {
    info.reason = ffmpeg.error();
    return info;
  }
  info.available = true;
  init_provider_plugin_dir(app);
  Result<fs::path> folder = analysis::analysis_dir(app);
  if (!folder) return info;
  if (std::optional<ProviderChoice> choice = load_provider_cache(*model, *folder)) {
    info.cached_provider = cached_provider_text(*choice);
  }
  return info;
}

Status analysis_engine_selection_set(const shell::App& app, Json record) {
  // A non-object record is rejected before any file work.
  if (!record.is_object()) return fail("record must be an object");
  // Any "key" the front end sent is overwritten with the current engine key.
  record["key"] = engine_selection_key(app);
  Result<fs::path> folder = analysis::analysis_dir(app);
  if (!folder) return fail(folder.error());
  const fs::path file = *folder / kEngineSelectionFile;
  std::error_code ec;
  // The create error is ignored here. If the folder still does not exist, the open in
  // write_whole_file reports it.
  fs::create_directories(file.parent_path(), ec);
  return write_whole_file(file, dump_json_pretty(sort_keys(std::move(record))));
}

// record stays null unless the file reads as UTF-8 and parses. key_matches is true only when the
// record is an object whose "key" is a string equal to the current key, so a record stamped under
// another key reads back false.
EngineSelection engine_selection_get_task(const shell::App& app, const fs::path& selection_file) {
  EngineSelection out;
  out.key = engine_selection_key(app);
  out.record = nullptr;
  if (std::optional<std::string> text = read_utf8_file(selection_file)) {
    if (Result<Json> parsed = parse_json(*text)) out.record = std::move(*parsed);
  }
  if (out.record.is_object()) {
    auto it = out.record.find("key");
    out.key_matches = it != out.record.end() && it->is_string() &&
                      it->get_ref<const std::string&>() == out.key;
  }
  return out;
}

void emit_engine_test_progress(const shell::App& app, std::uint32_t done, std::uint32_t total) {
  app.emit(kEngineTestProgressEvent, engine_test_progress_json(done, total));
}

Result<BenchmarkResult> analysis_benchmark_task(const shell::App& app, const fs::path& model,
                                                const fs::path& analysis_dir,
                                                const SessionFactory& factory) {
  // With 3 candidates, total is 8. The callbacks report progress during the benchmark, then c + 4
  // = 7 is emitted after it and c + 5 = 8 after the reference scores.
  const auto c = static_cast<std::uint32_t>(factory.candidates().size());
  const std::uint32_t total = c + 5;
  BenchmarkResult result;
  BenchmarkCallbacks callbacks;
  // result, app and total are captured by reference. benchmarked becomes true only if
  // benchmark_providers calls on_start.
  callbacks.on_start = [&] { result.benchmarked = true; };
  callbacks.on_log = [](std::string line) { log_info("app_lib::analysis", line); };
  callbacks.on_progress = [&](std::uint32_t done) { emit_engine_test_progress(app, done, total); };
  Result<BenchmarkOutcome> outcome = benchmark_providers(model, analysis_dir, callbacks, factory);
  if (!outcome) return fail(outcome.error());
  emit_engine_test_progress(app, c + 4, total);
  const ProviderChoice& choice = outcome->choice;
  Result<double> throughput = chosen_throughput(choice);
  if (!throughput) return fail(throughput.error());
  Result<std::vector<ReferenceScore>> reference =
      cpu_reference_scores(model, analysis_dir, kReferenceScores, factory.create);
  if (!reference) return fail(reference.error());
  emit_engine_test_progress(app, c + 5, total);
  // The result holds the provider's display name, not the provider value.
  result.provider = std::string(display_name(choice.provider));
  result.sessions = choice.sessions;
  result.throughput = *throughput;
  result.reference = std::move(*reference);
  return result;
}

void analysis_prepare_task(const fs::path& model, const fs::path& analysis_dir,
                           const CreateSessionFn& create) {
  // Without a cached provider choice nothing is prepared, and the caller is not told.
  if (std::optional<ProviderChoice> choice = load_provider_cache(model, analysis_dir)) {
    prepare_engine(model, analysis_dir, *choice, create);
  }
}

Result<Json> analysis_engine_selection_get_command(const shell::App& app) {
  Result<fs::path> folder = analysis::analysis_dir(app);
  if (!folder) return fail(folder.error());
  // The file read is engine-selection.json inside the analysis folder.
  return engine_selection_json(engine_selection_get_task(app, *folder / kEngineSelectionFile));
}

Result<Json> analysis_benchmark_command(const shell::App& app, const SessionFactory& factory) {
  // Availability is checked first, so its reason (or empty text if it has none) becomes the
  // rejection.
  EngineInfo info = analysis_engine_info(app);
  if (!info.available) return fail(info.reason.value_or(""));
  Result<fs::path> model = model_path(app);
  if (!model) return fail(model.error());
  Result<fs::path> folder = analysis::analysis_dir(app);
  if (!folder) return fail(folder.error());
  Result<BenchmarkResult> result = analysis_benchmark_task(app, *model, *folder, factory);
  if (!result) return fail(result.error());
  return benchmark_result_json(*result);
}

Result<Json> analysis_prepare_command(const shell::App& app) {
  // A registered run makes the command reply null at once, with nothing prepared.
  if (analysis::has_active_run()) return Json(nullptr);
  Result<fs::path> model = model_path(app);
  if (!model) return fail(model.error());
  Result<fs::path> folder = analysis::analysis_dir(app);
  if (!folder) return fail(folder.error());
  // The plugin folder is set up before preparing, and preparation uses the default
  // engine::create_session.
  init_provider_plugin_dir(app);
  analysis_prepare_task(*model, *folder);
  // The reply is null whether or not a cached choice was found and prepared.
  return Json(nullptr);
}

}  // namespace velmora::app
