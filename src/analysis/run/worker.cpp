/*
 * Runs detection jobs on worker threads, each thread using the engine session of its setup.
 * inference_worker takes a job from the shared channel and calls infer_job, which runs every view
 * through a ModelRunner, decodes the detections, maps crop detections back into the frame and
 * records timings. One InferenceResult is sent per job taken. start_inference_worker moves the
 * setup into a shared block owned by the thread and, after the loop, releases the channel ends and
 * hands the session back when the body ended without failure.
 */
#include "analysis/run/worker.h"

#include <chrono>
#include <exception>
#include <utility>

#include "analysis/rfdetr.h"
#include "analysis/run/thread_names.h"
#include "common/thread.h"

namespace velmora::analysis {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class SessionRunner final : public ModelRunner {
 public:
  Result<engine::ModelOutputs> run(engine::EngineSession& session,
                                   std::span<const float> input) override {
    // Passing cancel_ lets cancel() from another thread end the inference under way.
    return engine::run_inference(session, input, &cancel_);
  }
  void cancel() override { cancel_.cancel(); }

 private:
  engine::RunCancel cancel_;
};

}  // namespace

std::shared_ptr<ModelRunner> make_session_runner() { return std::make_shared<SessionRunner>(); }

Result<FrameDetections> infer_job(engine::EngineSession& session, InferenceJob& job,
                                  ModelRunner& runner) {
  FrameDetections out;
  for (ViewTensor& view : job.views) {
    Clock::time_point t0 = Clock::now();
    Result<engine::ModelOutputs> outputs =
        runner.run(session, std::span<const float>(view.data.data(), view.data.size()));
    if (!outputs) return fail(outputs.error());
    Clock::time_point t1 = Clock::now();
    Result<std::vector<Detection>> found =
        decode_detections(outputs->logits, outputs->width, outputs->boxes);
    if (!found) return fail(found.error());
    std::vector<Detection> detections;
    const bool roi = view.view.kind == ViewKind::roi;
    // ROI views are mapped back through the job's letterbox; full-frame views keep their
    // coordinates and are tagged "full".
    if (roi) {
      detections = map_crop_detections(*found, view.view, job.letterbox);
    } else {
      detections = std::move(*found);
      for (Detection& d : detections) d.pass = "full";
    }
    Clock::time_point t2 = Clock::now();
    // Timings are assigned, not summed: a later view of the same kind overwrites the earlier
    // view's crop or full slots.
    Timings& t = out.timings;
    (roi ? t.pre_crop : t.pre_full) = view.prep_ms;
    (roi ? t.run_crop : t.run_full) = ms_between(t0, t1);
    (roi ? t.dec_crop : t.dec_full) = ms_between(t1, t2);
    out.detections.insert(out.detections.end(), std::make_move_iterator(detections.begin()),
                          std::make_move_iterator(detections.end()));
  }
  // Lists of zero or one detection are already in order.
  if (out.detections.size() >= 2) sort_detections_by_conf(out.detections);
  return out;
}

void inference_worker(engine::EngineSession& session, Receiver<InferenceJob>& jobs,
                      Sender<InferenceResult>& results, const StopFlag& stop_flag,
                      ModelRunner& runner) {
  for (;;) {
    std::optional<InferenceJob> job = jobs.recv();
    if (!job) return;
    // A job taken after the stop is dropped without an answer; the coordinator's wait ends on the
    // stop flag instead.
    if (stop_flag->load()) return;
    // The empty error is a placeholder; every path below replaces it before sending.
    InferenceResult result{job->frame_index, fail("")};
    bool failed = false;
    try {
      result.outcome = infer_job(session, *job, runner);
    } catch (const std::exception& e) {
      // The frame still gets its answer, so the coordinator ends the run
      // with it instead of waiting for a result that never comes.
      result.outcome = fail(std::string("inference worker failed: ") + e.what());
      failed = true;
    } catch (...) {
      result.outcome = fail("inference worker failed");
      failed = true;
    }
    job.reset();  // the tensors go before the answer
    if (!results.send(std::move(result))) return;
    // After an exception the worker answers for that frame, then ends.
    if (failed) return;
  }
}

Result<std::thread> start_inference_worker(std::size_t index, WorkerSetup setup) {
  // The captured shared block keeps the setup alive for as long as the thread runs.
  auto shared = std::make_shared<WorkerSetup>(std::move(setup));
  std::string name = worker_thread_name(index);
  return spawn_named(name, [shared, name] {
    WorkerSetup& p = *shared;
    bool clean = run_thread_body(name, p.failure.get(), [&] {
      inference_worker(p.session, p.jobs, p.results, p.stop_flag, *p.runner);
    });
    // The channel ends go first, so the coordinator sees the end of the
    // workers even when handing the session back were to block.
    p.jobs.reset();
    p.results.reset();
    if (clean) {
      // A poisoned lock yields no guard, and the session is then dropped instead of returned.
      if (auto guard = p.returned->lock()) (*guard)->push_back(std::move(p.session));
    }
    // Empties the session on every path, including after a failure.
    p.session = {};
  });
}

}  // namespace velmora::analysis
