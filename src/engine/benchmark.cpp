/*
 * Picks an execution provider and a session count for a model by timing each candidate on a
 * synthetic test frame against a CPU reference run. benchmark_providers holds a process-wide lock
 * and returns the stored choice when load_provider_cache finds one. Otherwise it builds a CPU
 * reference session, checks and times each candidate with measure_candidate, and keeps the
 * fastest. For a winner other than WebGPU or CPU it then tries concurrent sessions with
 * choose_session_count, and it writes the choice to the cache file. Progress steps run 1 after the
 * reference, 2..c+1 per candidate, c+2..c+4 per session trial, and c+4 at the end.
 */
#include "engine/benchmark.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>

#include "engine/runtime.h"

namespace velmora::engine {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Largest gap between a candidate's and the reference's logistic score, taken over at most
// kComparedQueries of the reference's best queries, for the candidate to count as agreeing.
constexpr float kMaxScoreDifference = 0.1f;
constexpr std::size_t kComparedQueries = 10;
constexpr int kWarmups = 3;
constexpr int kTimedRuns = 10;
// Session trials stop at this many concurrent sessions, or earlier at the first failure.
constexpr std::uint64_t kMaxTrialSessions = 3;

// A function-local static is built once, even under concurrent first calls; it serialises whole
// benchmark_providers calls.
std::mutex& benchmark_lock() {
  static std::mutex m;
  return m;
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Query indices 0..q-1 by reference score, highest first, stable.
std::vector<std::size_t> rank_queries_by_score(const ModelOutputs& ref, std::size_t q) {
  std::vector<std::size_t> order(q);
  std::iota(order.begin(), order.end(), 0);
  // Rows beyond the logits score 0 here. The stable sort keeps the lower index first among ties:
  // scores {0.2, 0.9, 0.2} give order {1, 0, 2}.
  auto score = [&](std::size_t i) { return query_score(ref.logits, ref.width, i).value_or(0.0f); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return score(a) > score(b); });
  return order;
}

void sort_query_scores(std::vector<ReferenceScore>& scores) {
  std::stable_sort(scores.begin(), scores.end(),
                   [](const ReferenceScore& a, const ReferenceScore& b) { return a.score > b.score; });
}

// Callbacks are optional; an empty std::function is skipped.
void call(const std::function<void(std::uint32_t)>& f, std::uint32_t v) {
  if (f) f(v);
}
void call(const std::function<void(std::string)>& f, std::string v) {
  if (f) f(std::move(v));
}

// Measures n concurrent sessions; inferences per second or the failure.
Result<double> run_session_trial(std::vector<EngineSession>& sessions, std::span<const float> frame,
                                 const ThreadStarter& start_thread) {
  const std::size_t n = sessions.size();
  // The n workers plus this thread are the parties. Timing starts only after the barrier releases,
  // so thread start-up is not counted.
  std::barrier<> start(static_cast<std::ptrdiff_t>(n + 1));
  std::vector<Status> results(n, Status{});
  std::vector<std::thread> threads;
  std::optional<std::string> start_failure;
  for (std::size_t i = 0; i < n; ++i) {
    // The lambda holds references to locals. They stay valid because every started thread is
    // joined below before the function returns.
    Result<std::thread> t = start_thread([&, i] {
      // benchmark_worker passes the barrier before anything that can throw.
      try {
        results[i] = benchmark_worker(start, sessions[i], frame);
      } catch (...) {
        results[i] = fail("benchmark thread panicked");
      }
    });
    if (!t) {
      start_failure = t.error();
      break;
    }
    threads.push_back(std::move(*t));
  }
  // Parties that never started leave the barrier, so the started threads and
  // this one are released all the same.
  for (std::size_t i = threads.size(); i < n; ++i) start.arrive_and_drop();
  start.arrive_and_wait();
  const auto began = Clock::now();
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Only started threads have results. A worker's failure is reported before a thread-start
    // failure.
    if (!results[i]) return fail(results[i].error());
  }
  if (start_failure) return fail(*start_failure);
  // Each worker runs kTimedRuns inferences, so n sessions finishing in s seconds give 10·n/s. For
  // example, 2 sessions in 0.5 s give 40 inferences/s.
  return static_cast<double>(kTimedRuns) * static_cast<double>(n) / seconds;
}

Status run_times(EngineSession& session, std::span<const float> frame, int times) {
  for (int i = 0; i < times; ++i) {
    Result<ModelOutputs> out = run_inference(session, frame);
    if (!out) return fail(out.error());
  }
  return {};
}

struct Measured {
  double ms = 0;
  double load_ms = 0;
  float difference = 0;
};

Result<Measured> measure_candidate(ProviderKind kind, EngineSession& reference_session,
                                   const ModelOutputs& reference, std::span<const float> frame,
                                   const fs::path& model, const fs::path& folder,
                                   const SessionFactory& factory) {
  Measured m;
  const auto load_began = Clock::now();
  std::optional<EngineSession> own;
  // The CPU candidate reuses the reference session, so no second CPU session is made and its load
  // time is near zero.
  if (kind != ProviderKind::Cpu) {
    Result<EngineSession> created = factory.create(model, kind, folder, false);
    m.load_ms = elapsed_ms(load_began);
    if (!created) return fail(created.error());
    own = std::move(*created);
  } else {
    m.load_ms = elapsed_ms(load_began);
  }
  EngineSession& session = own ? *own : reference_session;
  // Holds the last warmup output. kWarmups being positive guarantees *last is set before it is
  // compared.
  Result<ModelOutputs> last;
  for (int i = 0; i < kWarmups; ++i) {
    last = run_inference(session, frame);
    if (!last) return fail(last.error());
  }
  // The agreement check uses the warmed candidate's output, before any timing is spent on it.
  m.difference = max_score_difference(reference, *last);
  if (!scores_agree(m.difference)) {
    return fail(fmt::format("outputs differ from the CPU reference (max score difference {:.3f})",
                            m.difference));
  }
  const auto timed = Clock::now();
  if (Status st = run_times(session, frame, kTimedRuns); !st) return fail(st.error());
  // Mean milliseconds per inference over the timed runs only; warmups are excluded.
  m.ms = elapsed_ms(timed) / kTimedRuns;
  return m;
}

// Session trials of the winner; fills the entries and returns the count.
std::uint64_t choose_session_count(ProviderKind winner, std::uint32_t c, std::span<const float> frame,
                                   const fs::path& model, const fs::path& folder,
                                   const BenchmarkCallbacks& cb, const SessionFactory& factory,
                                   const ThreadStarter& start_thread,
                                   std::vector<SessionEntry>& entries) {
  const std::string_view name = display_name(winner);
  std::vector<EngineSession> sessions;
  // Sessions accumulate: trial n reuses the n-1 sessions already warmed and adds one new one. Any
  // failure ends the trials and keeps the entries gathered so far.
  for (std::uint64_t n = 1; n <= kMaxTrialSessions; ++n) {
    Result<EngineSession> created = factory.create(model, winner, folder, false);
    // A failed create is turned into a failed Status, so load and warmup failures share the log
    // line below. Only the new session is warmed.
    Status warmed = created ? run_times(*created, frame, kWarmups) : Status(fail(created.error()));
    if (!warmed) {
      call(cb.on_log, fmt::format("[ENGINE] benchmark {} with {} sessions: skipped (session {} failed "
                                  "to load: {})",
                                  name, n, n, warmed.error()));
      break;
    }
    sessions.push_back(std::move(*created));
    Result<double> throughput = run_session_trial(sessions, frame, start_thread);
    if (!throughput) {
      call(cb.on_log, fmt::format("[ENGINE] benchmark {} with {} sessions: skipped ({})", name, n,
                                  throughput.error()));
      break;
    }
    call(cb.on_log, fmt::format("[ENGINE] benchmark {} with {} session(s): {:.1f} inferences/s", name,
                                n, *throughput));
    entries.push_back({n, *throughput});
    call(cb.on_progress, 1 + c + static_cast<std::uint32_t>(n));
  }
  // Entries are in ascending session order, so the first one within 90% of the best throughput is
  // the smallest count. Example: 100, 180 and 190 per second give a threshold of 171, so 2
  // sessions are chosen.
  double best = 0.0;
  for (const SessionEntry& e : entries) {
    if (e.inferences_per_sec > best) best = e.inferences_per_sec;
  }
  for (const SessionEntry& e : entries) {
    if (e.inferences_per_sec >= 0.9 * best) return e.sessions;
  }
  // Reached when entries is empty.
  return 1;
}

}  // namespace

std::vector<ProviderKind> benchmark_candidates() {
  std::vector<ProviderKind> out;
  // WebGPU is offered only when the runtime environment exists and reports a WebGPU device.
  // DirectML and CPU are always listed, with CPU last.
  if (Result<OrtEnv*> env = ort_environment(); env && !webgpu_ep_devices(*env).empty()) {
    out.push_back(ProviderKind::Webgpu);
  }
  out.push_back(ProviderKind::Directml);
  out.push_back(ProviderKind::Cpu);
  return out;
}

// std::thread's constructor throws std::system_error when no thread can start. Turning it into an
// error lets run_session_trial release the barrier instead of unwinding with threads blocked on
// it.
Result<std::thread> start_benchmark_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail("failed to start benchmark thread: " + e.code().message());
  }
}

// The frame is planar: channel p occupies the p·side·side block, and each pixel's grey value is
// normalised per channel. The disc test, dx²+dy² ≤ 16, takes precedence over the band.
std::vector<float> make_test_frame() {
  constexpr std::size_t side = kModelInputSide;
  const float disc = 245.0f;
  const float band = 70.0f;
  const float plain = static_cast<float>(kModelInputGrey);
  std::vector<float> frame(kModelInputValues);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      const float dx = static_cast<float>(x) - 300.0f;
      const float dy = static_cast<float>(y) - 260.0f;
      float v = plain;
      if (dx * dx + dy * dy <= 16.0f) {
        v = disc;
      } else if (y >= 112 && y <= 399) {
        v = band;
      }
      for (std::size_t p = 0; p < 3; ++p) {
        frame[p * side * side + y * side + x] = normalised_input(v, static_cast<int>(p));
      }
    }
  }
  return frame;
}

std::optional<float> query_score(std::span<const float> logits, std::size_t width, std::size_t q) {
  // With fewer than two columns there are no scored columns, so any q, even one out of range,
  // scores 0.
  if (width < 2) return 0.0f;
  const std::size_t begin = q * width;
  // The division check catches q·width wrapping around for huge q.
  if (begin + width > logits.size() || begin / width != q) return std::nullopt;
  float best = 0.0f;
  // The last column is excluded: width 4 scores columns 0..2. best starts at 0, so a row whose
  // logistics are all NaN scores 0.
  for (std::size_t c = 0; c + 1 < width; ++c) {
    const float s = logistic(logits[begin + c]);
    if (s > best) best = s;  // NaN never wins
  }
  return best;
}

std::vector<ReferenceScore> query_scores(std::span<const float> logits, std::size_t width,
                                         std::size_t first, std::size_t end) {
  std::vector<ReferenceScore> out;
  for (std::size_t q = first; q < end; ++q) {
    // Rows beyond the logits score 0 rather than being dropped.
    out.push_back({q, query_score(logits, width, q).value_or(0.0f)});
  }
  return out;
}

std::size_t query_count(const ModelOutputs& outputs) {
  // Each query has four box values.
  const std::size_t boxes = outputs.boxes.size() / 4;
  if (outputs.width == 0) return boxes;
  return std::min(boxes, outputs.logits.size() / outputs.width);
}

float max_score_difference(const ModelOutputs& reference, const ModelOutputs& candidate) {
  const std::size_t q = query_count(reference);
  // An empty reference, or one with no scored columns, always agrees.
  if (q == 0 || reference.width < 2) return 0.0f;
  const std::vector<std::size_t> order = rank_queries_by_score(reference, q);
  float d = 0.0f;
  for (std::size_t i = 0; i < std::min(q, kComparedQueries); ++i) {
    const float ref = query_score(reference.logits, reference.width, order[i]).value_or(0.0f);
    // The candidate is read with the reference's width. INFINITY marks a row it cannot supply, and
    // scores_agree rejects it.
    const std::optional<float> cand = query_score(candidate.logits, reference.width, order[i]);
    if (!cand) return INFINITY;
    const float diff = std::fabs(ref - *cand);
    if (diff > d) d = diff;
  }
  return d;
}

bool scores_agree(float difference) {
  return std::isfinite(difference) && difference <= kMaxScoreDifference;
}

Status benchmark_worker(std::barrier<>& start, EngineSession& session, std::span<const float> frame) {
  // Waiting comes first, so this party always arrives and the other threads are released even if
  // the runs fail.
  start.arrive_and_wait();
  return run_times(session, frame, kTimedRuns);
}

Result<BenchmarkOutcome> benchmark_providers(const fs::path& model, const fs::path& analysis_dir,
                                             const BenchmarkCallbacks& cb, const SessionFactory& factory,
                                             const ThreadStarter& start_thread) {
  std::lock_guard lock(benchmark_lock());
  // A cache hit returns before on_start, any callback or any session creation.
  if (std::optional<ProviderChoice> stored = load_provider_cache(model, analysis_dir)) {
    return BenchmarkOutcome{std::move(*stored), true};
  }
  if (cb.on_start) cb.on_start();
  const std::vector<ProviderKind> candidates = factory.candidates();
  const auto c = static_cast<std::uint32_t>(candidates.size());

  const std::vector<float> frame = make_test_frame();
  Result<EngineSession> reference_session = factory.create(model, ProviderKind::Cpu, analysis_dir, false);
  if (!reference_session) return fail(reference_session.error());
  Result<ModelOutputs> reference = run_inference(*reference_session, frame);
  if (!reference) return fail(reference.error());
  call(cb.on_progress, 1);

  std::vector<BenchmarkEntry> entries;
  std::optional<std::pair<ProviderKind, double>> best;
  // A failing candidate is logged and recorded with its error without ending the benchmark. The
  // strict < keeps the earlier candidate on a tie.
  for (std::uint32_t i = 0; i < c; ++i) {
    const ProviderKind kind = candidates[i];
    Result<Measured> m =
        measure_candidate(kind, *reference_session, *reference, frame, model, analysis_dir, factory);
    if (m) {
      call(cb.on_log, fmt::format("[ENGINE] benchmark {}: {:.1f} ms/inference (load {:.0f} ms, max "
                                  "score difference vs CPU {:.3f})",
                                  display_name(kind), m->ms, m->load_ms, m->difference));
      entries.push_back({kind, m->ms, ""});
      if (!best || m->ms < best->second) best = std::pair{kind, m->ms};
    } else {
      call(cb.on_log, fmt::format("[ENGINE] benchmark {}: skipped ({})", display_name(kind), m.error()));
      entries.push_back({kind, std::nullopt, m.error()});
    }
    call(cb.on_progress, 2 + i);
  }
  // Assigning an error releases the reference session before the session trials create more
  // sessions.
  reference_session = fail("released");
  if (!best) return fail("no execution provider could run the model");

  const ProviderKind winner = best->first;
  std::vector<SessionEntry> session_entries;
  std::uint64_t sessions = 1;
  if (winner == ProviderKind::Webgpu) {
    call(cb.on_log, fmt::format("[ENGINE] {} runs one session (no concurrent sessions); session "
                                "benchmark skipped",
                                display_name(ProviderKind::Webgpu)));
  } else if (winner != ProviderKind::Cpu) {
    sessions = choose_session_count(winner, c, frame, model, analysis_dir, cb, factory, start_thread,
                                    session_entries);
  }

  call(cb.on_progress, c + 4);
  std::optional<std::string> adapter = gpu_adapter_label();
  ProviderChoice choice{provider_cache_key(model, adapter), winner, sessions, adapter,
                        std::move(entries), std::move(session_entries)};
  std::error_code ec;
  // Errors are ignored. If the directory or file cannot be made, the choice is still returned,
  // just not stored.
  fs::create_directories(analysis_dir, ec);
  {
    std::ofstream file(analysis_dir / kProviderCacheFile, std::ios::binary | std::ios::trunc);
    const std::string text = write_provider_choice(choice);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return BenchmarkOutcome{std::move(choice), false};
}

Result<std::vector<ReferenceScore>> cpu_reference_scores(const fs::path& model,
                                                         const fs::path& analysis_dir, std::size_t k,
                                                         const CreateSessionFn& create) {
  Result<EngineSession> session = create(model, ProviderKind::Cpu, analysis_dir, false);
  if (!session) return fail(session.error());
  const std::vector<float> frame = make_test_frame();
  Result<ModelOutputs> out = run_inference(*session, frame);
  if (!out) return fail(out.error());
  // query_count limits scoring to rows that both the boxes and the logits describe.
  std::vector<ReferenceScore> scores = query_scores(out->logits, out->width, 0, query_count(*out));
  sort_query_scores(scores);
  // A k larger than the count keeps every score; k = 0 leaves none.
  if (scores.size() > k) scores.resize(k);
  return scores;
}

}  // namespace velmora::engine
