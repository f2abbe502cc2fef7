#include "analysis/run/driver.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "analysis/messages.h"
#include "common/numbers.h"
#include "engine/provider_cache.h"
#include "engine/runtime.h"
#include "engine/session.h"

namespace velmora::analysis {

namespace {

using Clock = std::chrono::steady_clock;

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

std::int64_t round_half_away(double v) {
  // std::round rounds half away from zero; NaN saturates to 0.
  return saturating_cast<std::int64_t>(std::round(v));
}

}  // namespace

std::int64_t idle_window_frames(double idle_window_sec, double target_fps) {
  return std::max<std::int64_t>(1, round_half_away(idle_window_sec * target_fps));
}

std::int64_t idle_stride_frames(double idle_stride) {
  return std::clamp<std::int64_t>(round_half_away(idle_stride), 1, kMaxIdleStride);
}

std::vector<Json> closing_messages(const RunEnding& ending) {
  if (!ending.pipeline) return {error_event(ending.pipeline.error())};
  if (ending.thread_failure) return {error_event(*ending.thread_failure)};
  const PipelineOutcome& out = *ending.pipeline;
  if (!ending.decoder && !out.stopped) {
    if (out.frames > 0) return {error_event("decoder: " + ending.decoder.error())};
    return {start_error_event("video", ending.decoder.error())};
  }
  std::vector<std::string> summary;
  if (ending.decoder) summary.push_back("[ENGINE] decoder: " + *ending.decoder);
  summary.push_back(ending.summary_line);
  summary.insert(summary.end(), out.lines.begin(), out.lines.end());
  summary.insert(summary.end(), ending.diag_lines.begin(), ending.diag_lines.end());
  std::vector<Json> messages{log_event(std::move(summary))};
  if (!out.stopped) {
    messages.push_back(ended_event());
  } else if (ending.interrupt_reason) {
    messages.push_back(interrupted_event(*ending.interrupt_reason));
  } else {
    messages.push_back(stopped_event());
  }
  return messages;
}

void run_analysis(RunContext ctx, const RunServices& services) {
  const EventSink& sink = ctx.sink;
  auto log = [&](std::string line) { sink.send_log_lines({std::move(line)}); };

  // What the machine offers: the GPU adapter (when one is reported) and the
  // provider plugins.
  std::optional<std::string> adapter = services.adapter_label();
  if (adapter) log("[ENGINE] GPU adapter: " + *adapter);
  log("[ENGINE] provider plugins: " + services.plugin_status());

  // The execution provider: from the cache, or benchmarked on a first run.
  // Without one the run cannot start, and nothing else follows.
  engine::BenchmarkCallbacks callbacks;
  callbacks.on_start = [&] {
    log("[ENGINE] first run on this device: benchmarking execution providers (once, up to a "
        "minute)");
  };
  callbacks.on_log = [&](std::string line) { log(std::move(line)); };
  callbacks.on_progress = [](std::uint32_t) {};
  Result<engine::BenchmarkOutcome> chosen =
      services.choose_provider(ctx.model_path, ctx.analysis_dir, callbacks);
  if (!chosen) {
    sink.send_run_event(start_error_event("provider", chosen.error()));
    return;
  }
  const engine::ProviderChoice& choice = chosen->choice;
  const std::string provider_name(engine::display_name(choice.provider));
  if (chosen->cached) {
    log(fmt::format("[ENGINE] cached provider: {}, {} session{}", provider_name, choice.sessions,
                    plural(choice.sessions)));
  }

  // How many sessions to load, then the engine: a fresh one with diagnostics
  // when asked (never pooled), else the pool's engine or a new one.
  engine::SessionCount count = engine::session_count(choice);
  if (count.note) log(*count.note);
  const bool diagnostic = services.diagnostics_requested();
  Result<engine::PreparedEngine> engine_got = fail("");
  std::optional<Clock::duration> load_time;
  if (diagnostic) {
    Clock::time_point t0 = Clock::now();
    engine_got = services.load_diagnostic_engine(ctx.model_path, ctx.analysis_dir, choice, count.count);
    load_time = Clock::now() - t0;
  } else {
    Result<engine::TakenEngine> taken =
        services.take_engine(ctx.model_path, ctx.analysis_dir, choice, count.count);
    if (taken) {
      engine_got = std::move(taken->engine);
      load_time = taken->load_time;
    } else {
      engine_got = fail(taken.error());
    }
  }
  // Diagnostic lines go out whether or not the engine loaded, so a failed
  // load still shows what ONNX Runtime said; no engine ends the run here.
  if (std::vector<std::string> diag = services.take_diag_lines(); !diag.empty()) {
    sink.send_log_lines(std::move(diag));
  }
  if (!engine_got) {
    sink.send_run_event(start_error_event("model", engine_got.error()));
    return;
  }
  engine::PreparedEngine engine = std::move(*engine_got);
  // The engine's own notes, then the line naming the provider, the sessions
  // actually held and how the engine was obtained.
  if (!engine.notes.empty()) sink.send_log_lines(engine.notes);
  const std::uint64_t held = engine.sessions.size();
  std::string load_text =
      load_time ? fmt::format("model loaded in {:.1f}s",
                              std::chrono::duration<double>(*load_time).count())
                : std::string("prepared engine reused");
  log(fmt::format("[ENGINE] native engine: {}, {} inference session{} ({})", provider_name, held,
                  plural(held), load_text));

  // The decoder thread feeds sampled frames through a small bounded channel
  // and reports its outcome once, when decoding ends.
  auto [frame_tx, frame_rx] = make_channel<SampledFrame>(kFrameChannelCapacity);
  auto [outcome_tx, outcome_rx] = make_channel<DecoderOutcome>(kOutcomeChannelCapacity);
  Result<std::thread> decoder = services.start_decoder(
      DecoderInputs{ctx.request, ctx.ffmpeg_path, ctx.stop_flag, ctx.progress, std::move(frame_tx)},
      std::move(outcome_tx));
  frame_tx.reset();
  outcome_tx.reset();
  if (!decoder) {
    sink.send_run_event(start_error_event("video", decoder.error()));
    return;  // the engine is released with its sessions, not pooled
  }
  // Joined on every way out: the stop flag ends a decode still reading, and
  // the frame receiver (gone with the pipeline) frees a blocked send.
  struct JoinDecoder {
    std::thread& thread;
    StopFlag& stop;
    ~JoinDecoder() {
      stop->store(true);
      if (thread.joinable()) thread.join();
    }
  } join_decoder{*decoder, ctx.stop_flag};

  // Idle sampling in frames: the window without a ball before sampling
  // thins out, and the stride between inferred frames while it is thin.
  const std::int64_t idle_window =
      idle_window_frames(ctx.request.idle_window_sec, ctx.request.target_fps);
  const std::int64_t idle_stride = idle_stride_frames(ctx.request.idle_stride);
  if (round_half_away(ctx.request.idle_stride) > kMaxIdleStride) {
    log(fmt::format("[IDLE] idle stride {} capped at {} frames",
                    format_f64(ctx.request.idle_stride), kMaxIdleStride));
  }

  // The coordinator, the workers and the delivery thread; every one of them
  // has ended when run_pipeline returns.
  auto returned = std::make_shared<PoisonMutex<std::vector<engine::EngineSession>>>();
  auto failure = std::make_shared<ThreadFailure>();
  PipelineInputs in;
  in.request = ctx.request;
  in.frames = std::move(frame_rx);
  in.sessions = std::move(engine.sessions);
  engine.sessions.clear();
  in.returned = returned;
  in.stop_flag = ctx.stop_flag;
  in.worker_count = std::max<std::uint64_t>(1, held);
  in.idle_window = idle_window;
  in.idle_stride = idle_stride;
  in.sink = sink;
  in.progress = ctx.progress;
  in.runners = services.runners;
  in.failure = failure;
  Result<PipelineOutcome> pipeline = [&]() -> Result<PipelineOutcome> {
    try {
      return run_pipeline(std::move(in));
    } catch (const std::exception& e) {
      return fail(std::string("pipeline failed: ") + e.what());
    } catch (...) {
      return fail("pipeline failed");
    }
  }();
  frame_rx.reset();

  // Only a clean run that got every session back returns the engine to the
  // pool; otherwise the next run loads a new one.
  const std::optional<std::string> thread_failure = failure->first();
  if (!diagnostic && pipeline && !thread_failure) {
    if (auto guard = returned->lock(); guard && (*guard)->size() == held) {
      engine.sessions = std::move(**guard);
      (*guard)->clear();
      services.return_engine(std::move(engine));
    }
  }

  // Stop and join the decoder, then take its outcome without waiting: a
  // thread that ended without one counts as a decoder failure.
  ctx.stop_flag->store(true);
  if (decoder->joinable()) decoder->join();
  DecoderOutcome decoded = fail("decoder thread ended unexpectedly");
  if (auto got = outcome_rx.try_recv()) decoded = std::move(*got);

  // The closing message (with the summary when the pipeline ran), then the
  // last line; the early start errors above return before reaching it.
  RunEnding ending{std::move(pipeline), std::move(decoded), thread_failure, std::nullopt,
                   fmt::format("[ENGINE] provider {}, adapter {}, {} inference session{}",
                               provider_name, adapter ? *adapter : std::string("not reported"),
                               held, plural(held)),
                   {}};
  if (ending.pipeline && ending.pipeline->stopped && ctx.interrupt_reason) {
    if (auto guard = ctx.interrupt_reason->lock()) ending.interrupt_reason = **guard;
  }
  if (ending.pipeline && !ending.thread_failure) ending.diag_lines = services.take_diag_lines();
  for (const Json& message : closing_messages(ending)) sink.send_run_event(message);
  log("[ENGINE] run threads finished");
}

}  // namespace velmora::analysis

namespace velmora::analysis {

RunServices default_run_services() {
  RunServices s;
  s.adapter_label = [] { return engine::gpu_adapter_label(); };
  s.plugin_status = [] { return engine::provider_plugin_status(); };
  s.choose_provider = [](const std::filesystem::path& model, const std::filesystem::path& dir,
                         const engine::BenchmarkCallbacks& callbacks) {
    return engine::benchmark_providers(model, dir, callbacks);
  };
  s.load_diagnostic_engine = [](const std::filesystem::path& model,
                                const std::filesystem::path& dir,
                                const engine::ProviderChoice& choice, std::uint64_t count) {
    return engine::load_engine(model, dir, choice, count, true);
  };
  s.take_engine = [](const std::filesystem::path& model, const std::filesystem::path& dir,
                     const engine::ProviderChoice& choice, std::uint64_t count) {
    return engine::take_prepared_engine(model, dir, choice, count);
  };
  s.return_engine = [](engine::PreparedEngine e) { engine::return_prepared_engine(std::move(e)); };
  s.take_diag_lines = [] { return engine::take_diag_lines(); };
  s.diagnostics_requested = [] {
    return engine::ort_diagnostics_requested(std::getenv("VELMORA_ORT_DIAG"));
  };
  s.start_decoder = start_decoder_thread;
  s.runners = make_session_runner;
  return s;
}

}  // namespace velmora::analysis
