/*
 * Starts and stops analysis runs. analysis_start_with resolves the model, the analysis directory
 * and ffmpeg and checks the sampling values. It then takes an id, registers the run with a fresh
 * stop flag, hands the run to the platform hook and starts a detached named thread. That thread
 * runs run_thread, which removes the registry entry on success and failure alike. Afterwards it
 * drops its context and services and only then lowers the live-thread count.
 */
#include "analysis/run/commands.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "analysis/analysis_dir.h"
#include "analysis/messages.h"
#include "analysis/registry.h"
#include "analysis/run/failure.h"
#include "analysis/run/sampler.h"
#include "analysis/run/thread_names.h"
#include "media/tools.h"
#include "common/numbers.h"
#include "common/thread.h"
#include "engine/provider_cache.h"
#include "engine/runtime.h"
#include "engine/session.h"
#include "shell/app.h"

namespace velmora::analysis {

namespace {

// Ids start at 1 and are taken only after every check has passed; an id that a later step fails on
// is not handed out again.
std::atomic<std::uint64_t> next_run_id{1};

}  // namespace

std::uint64_t run_frame_total(const RunRequest& request) {
  if (request.total_frames && *request.total_frames != 0) return *request.total_frames;
  // The 1e-9 keeps a product that floating point leaves a hair above a whole number from rounding
  // up: 10 s from 2 s at 30 fps gives 240, and start_frame 5 makes 245.
  double e = std::ceil((request.duration_sec - request.start_time) * request.target_fps - 1e-9);
  if (std::isnan(e) || e < 0) e = 0;
  std::uint64_t frames = saturating_cast<std::uint64_t>(e);
  std::uint64_t total = frames + request.start_frame;
  // A wrapped sum is smaller than frames, so it saturates to the maximum.
  return total < frames ? std::numeric_limits<std::uint64_t>::max() : total;
}

void run_thread(RunContext ctx, const RunServices& services) {
  const std::uint64_t run_id = ctx.run_id;
  // Copied before ctx is moved into the run, so the failure messages can still be sent.
  EventSink sink = ctx.sink;
  const std::string name = run_thread_name(run_id);
  if (!run_thread_body(name, nullptr, [&] { run_analysis(std::move(ctx), services); })) {
    // The run's own code failed before its closing message; every thread
    // it started has been joined while the failure unwound.
    sink.send_run_event(error_event(name + " failed"));
    sink.send_log_lines({"[ENGINE] run threads finished"});
  }
  // Reached on success and failure alike, after the run's last message.
  unregister_run(run_id);
}

Result<std::uint64_t> analysis_start(const shell::App& app, RunRequest request,
                                     std::shared_ptr<shell::MessageChannel> on_event) {
  return analysis_start_with(app, std::move(request), EventSink::for_channel(std::move(on_event)),
                             default_run_services());
}

Result<std::uint64_t> analysis_start_with(const shell::App& app, RunRequest request, EventSink sink,
                                          RunServices services) {
  Result<std::filesystem::path> model = engine::model_path(app);
  if (!model) return fail(model.error());
  Result<std::filesystem::path> dir = analysis_dir(app);
  if (!dir) return fail(dir.error());
  engine::init_provider_plugin_dir(app);
  Result<std::filesystem::path> ffmpeg = media::resolve_tool_exe("ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());
  // Values that would make the run endless are refused before an id is taken.
  if (Status checked = check_sampling_request(request); !checked) return fail(checked.error());

  const std::uint64_t run_id = next_run_id.fetch_add(1);
  StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
  InterruptReason interrupt_reason =
      std::make_shared<PoisonMutex<std::optional<std::string>>>();
  std::optional<std::string> project_id = request.project_id;
  if (Status registered = register_run(run_id, RunEntry{project_id, stop_flag}); !registered) {
    return fail(registered.error());
  }
  const std::uint64_t frame_total = run_frame_total(request);
  (void)engine::load_provider_cache(*model, *dir);
  const std::string title = request.title.value_or("Velmora");
  auto progress = std::make_shared<RunProgress>();
  run_platform_hook(run_id, project_id, title, frame_total, false, stop_flag, interrupt_reason,
                    [sink](std::string line) { sink.log_line_event(std::move(line)); }, progress);

  auto ctx = std::make_shared<RunContext>(RunContext{std::move(request), *model, *dir, *ffmpeg,
                                                     stop_flag, interrupt_reason, progress, sink,
                                                     run_id});
  auto shared_services = std::make_shared<RunServices>(std::move(services));
  // Counted before the spawn, so a waiting quit cannot see zero threads between the spawn and the
  // thread's start.
  run_thread_starting();
  Result<std::thread> thread = spawn_named(run_thread_name(run_id), [ctx, shared_services]() mutable {
    run_thread(std::move(*ctx), *shared_services);
    // The context and services are released before the count drops, so a run counted as ended
    // holds no handles.
    ctx.reset();
    shared_services.reset();
    run_thread_ended();
  });
  // Undoes the count and the registration here, since no thread exists to do it.
  if (!thread) {
    run_thread_ended();
    unregister_run(run_id);
    return fail(thread.error());
  }
  // Detached: the run's end is seen through the registry and the live-thread count, not through a
  // join.
  thread->detach();
  return run_id;
}

void analysis_stop(std::uint64_t run_id) { stop_run(run_id); }

}  // namespace velmora::analysis
