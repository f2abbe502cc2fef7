/*
 * Keeps at most one loaded engine in a process-wide slot behind a mutex, so a run can reuse it
 * when its key matches instead of creating sessions again. session_count decides how many sessions
 * to open, from VELMORA_SESSIONS or the stored choice, and pool_key fixes the identity of a load.
 * load_engine creates the sessions through an injectable create function. take_prepared_engine
 * empties the slot and then either reuses the engine or loads a new one; return_prepared_engine
 * puts an engine back after a run; prepare_engine fills the slot ahead of time and only logs a
 * failure.
 */
#include "engine/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "common/numbers.h"
#include "engine/text.h"

namespace velmora::engine {
namespace fs = std::filesystem;
namespace {

// Upper bound for both the environment override and the stored choice's session count.
constexpr std::uint64_t kMaxSessions = 3;
constexpr const char* kPoolTarget = "app_lib::analysis::pool";

struct Pool {
  std::mutex mutex;  // held across a whole load; never poisoned
  // Emptied by every take, so a taken engine belongs to its caller alone until it is returned.
  std::optional<PreparedEngine> slot;
};

Pool& engine_pool() {
  static Pool pool;
  return pool;
}

}  // namespace

// Surrounding Unicode space and one leading '+' are allowed, then digits only, so "-1", "2.0" and
// "" give nothing. Clamping turns " +0 " into 1 and "99" into 3. A digit string that parse_u64
// refuses also gives nothing.
std::optional<std::uint64_t> parse_sessions_override(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  std::string_view text = trim_unicode_space(value);
  // Only one '+' is removed, so "++2" fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> n = parse_u64(text);
  if (!n) return std::nullopt;
  return std::clamp<std::uint64_t>(*n, 1, kMaxSessions);
}

std::optional<std::uint64_t> sessions_env_override() {
  return parse_sessions_override(std::getenv("VELMORA_SESSIONS"));
}

// The override wins over the stored choice and carries a note. A stored count of 0 means one
// session with no note, and a stored count above three is cut to three without a note. WebGPU is
// then forced to one session even when the override asked for more. For example,
// VELMORA_SESSIONS=3 with a WebGPU choice gives count 1, and the WebGPU note replaces the override
// note.
SessionCount session_count(const ProviderChoice& choice) {
  SessionCount out;
  if (std::optional<std::uint64_t> forced = sessions_env_override()) {
    out.count = *forced;
    out.note = fmt::format("[ENGINE] session count forced to {} by VELMORA_SESSIONS", *forced);
  } else if (choice.sessions == 0) {
    return {1, std::nullopt};
  } else {
    out.count = std::min(choice.sessions, kMaxSessions);
  }
  if (out.count > 1 && choice.provider == ProviderKind::Webgpu) {
    out.note = fmt::format("[ENGINE] {} runs one session (no concurrent sessions); {} requested",
                           display_name(ProviderKind::Webgpu), out.count);
    out.count = 1;
  }
  return out;
}

// The count is part of the key, so an engine prepared with two sessions does not match a request
// for three with the same model and choice.
std::string pool_key(const fs::path& model, const ProviderChoice& choice, std::uint64_t count) {
  return fmt::format("{}|{}|{}|{}", lossy_utf8(model.string()), choice.key,
                     display_name(choice.provider), count);
}

// Only the first session gets the diagnostics flag, and only its failure fails the load; that
// failure also deletes the stored choice. Later sessions that fail stop the loop with a note, so a
// count of 3 whose third session fails yields two sessions. The pool key still records the
// requested count, not the number actually loaded.
Result<PreparedEngine> load_engine(const fs::path& model, const fs::path& analysis_dir,
                                   const ProviderChoice& choice, std::uint64_t count, bool diagnostics,
                                   const CreateSessionFn& create) {
  Result<EngineSession> first = create(model, choice.provider, analysis_dir, diagnostics);
  if (!first) {
    // A stored choice that cannot even load must be benchmarked again.
    remove_provider_cache(analysis_dir);
    return fail(fmt::format("{}: {}", display_name(choice.provider), first.error()));
  }
  PreparedEngine engine;
  engine.pool_key = pool_key(model, choice, count);
  engine.provider = choice.provider;
  engine.sessions.push_back(std::move(*first));
  for (std::uint64_t i = 1; i < count; ++i) {
    Result<EngineSession> more = create(model, choice.provider, analysis_dir, false);
    if (!more) {
      // i + 1 is the ordinal of the failing session and i is how many loaded; at i = 2 this reads
      // "session 3 of 3 failed ...; running with 2".
      engine.notes.push_back(fmt::format("[ENGINE] session {} of {} failed to load ({}); running with {}",
                                         i + 1, count, more.error(), i));
      break;
    }
    engine.sessions.push_back(std::move(*more));
  }
  return engine;
}

// The slot is emptied under the lock whether or not it matches. A mismatched engine is released
// before the new load, so its sessions are not held alongside new ones. load_time is empty only
// when the pooled engine was reused.
Result<TakenEngine> take_prepared_engine(const fs::path& model, const fs::path& analysis_dir,
                                         const ProviderChoice& choice, std::uint64_t count,
                                         const CreateSessionFn& create) {
  const std::string key = pool_key(model, choice, count);
  Pool& pool = engine_pool();
  std::lock_guard lock(pool.mutex);
  std::optional<PreparedEngine> pooled = std::move(pool.slot);
  pool.slot.reset();
  if (pooled && pooled->pool_key == key) return TakenEngine{std::move(*pooled), std::nullopt};
  pooled.reset();
  const auto began = std::chrono::steady_clock::now();
  Result<PreparedEngine> loaded = load_engine(model, analysis_dir, choice, count, false, create);
  if (!loaded) return fail(loaded.error());
  return TakenEngine{std::move(*loaded), std::chrono::steady_clock::now() - began};
}

// The displaced engine moves into previous, which is destroyed at function end after the inner
// lock scope has closed, so releasing its sessions does not block other users of the pool.
void return_prepared_engine(PreparedEngine engine) {
  std::optional<PreparedEngine> previous;
  {
    Pool& pool = engine_pool();
    std::lock_guard lock(pool.mutex);
    previous = std::move(pool.slot);
    pool.slot = std::move(engine);
  }
}

// Uses the same session_count a caller would use, so the key matches a later take for the same
// choice, and a matching slot is left alone. The mutex stays held through the whole load, so a
// concurrent take waits for this engine instead of loading its own. On failure the slot stays
// empty and only a warning is logged.
void prepare_engine(const fs::path& model, const fs::path& analysis_dir, const ProviderChoice& choice,
                    const CreateSessionFn& create) {
  const std::uint64_t count = session_count(choice).count;
  const std::string key = pool_key(model, choice, count);
  Pool& pool = engine_pool();
  std::lock_guard lock(pool.mutex);
  if (pool.slot && pool.slot->pool_key == key) return;
  pool.slot.reset();
  const auto began = std::chrono::steady_clock::now();
  Result<PreparedEngine> loaded = load_engine(model, analysis_dir, choice, count, false, create);
  if (!loaded) {
    log_warn(kPoolTarget, "[analysis] engine preparation failed: " + loaded.error());
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  log_info(kPoolTarget, fmt::format("[analysis] engine prepared: {}, {} session{} in {:.1f}s",
                                    display_name(choice.provider), choice.sessions,
                                    choice.sessions == 1 ? "" : "s", seconds));
  pool.slot = std::move(*loaded);
}

}  // namespace velmora::engine
