// The inference worker: one thread, one engine session. It takes jobs from
// the run's job channel (shared by every worker), runs the detector on each
// view of the job's frame and answers with the frame's sorted detections
// and timings on the result channel. When it ends it hands its session back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "analysis/detection.h"
#include "analysis/messages.h"
#include "analysis/preprocess.h"
#include "analysis/registry.h"
#include "analysis/run/failure.h"
#include "common/channel.h"
#include "common/result.h"
#include "common/sync.h"
#include "engine/session.h"

namespace velmora::analysis {

struct InferenceJob {
  std::uint64_t frame_index = 0;
  std::vector<ViewTensor> views;
  FrameLetterbox letterbox;
};

// The detections of all views, highest conf first, and the model timings.
struct FrameDetections {
  std::vector<Detection> detections;
  Timings timings;
};

struct InferenceResult {
  std::uint64_t frame_index = 0;
  Result<FrameDetections> outcome;
};

// How a worker runs the model on one view. The run is cancellable from
// another thread (a stopped run must not wait for a long inference); after
// cancel() the call under way and every later one may fail.
class ModelRunner {
 public:
  virtual ~ModelRunner() = default;
  virtual Result<engine::ModelOutputs> run(engine::EngineSession& session,
                                           std::span<const float> input) = 0;
  virtual void cancel() = 0;
};

// One runner per worker; the default runs the session itself.
using RunnerFactory = std::function<std::shared_ptr<ModelRunner>()>;
std::shared_ptr<ModelRunner> make_session_runner();

using ReturnedSessions = std::shared_ptr<PoisonMutex<std::vector<engine::EngineSession>>>;

// The worker loop: ends when the job channel is closed and empty, when the
// stop flag is found set on taking a job, or when a result cannot be sent.
void inference_worker(engine::EngineSession& session, Receiver<InferenceJob>& jobs,
                      Sender<InferenceResult>& results, const StopFlag& stop_flag,
                      ModelRunner& runner);

// The detections and timings of one job (an error text when a view failed).
Result<FrameDetections> infer_job(engine::EngineSession& session, InferenceJob& job,
                                  ModelRunner& runner);

struct WorkerSetup {
  engine::EngineSession session;
  Receiver<InferenceJob> jobs;
  Sender<InferenceResult> results;
  StopFlag stop_flag;
  ReturnedSessions returned;
  std::shared_ptr<ModelRunner> runner;
  std::shared_ptr<ThreadFailure> failure;  // may be null
};

// Starts the thread "analysis-infer{index}": the worker loop, then the
// session goes back into `returned` (dropped when that lock is poisoned).
// The channel ends and the session are released on every way out, also
// when the loop throws or the thread cannot be started.
Result<std::thread> start_inference_worker(std::size_t index, WorkerSetup setup);

}  // namespace velmora::analysis
