// The pipeline coordinator: the frame loop of a run. It takes the sampled
// frames, has them inferred by one worker per session (sending jobs ahead
// through the tracker), thins inference out while no moving ball is seen
// (idle sampling: deferred frames are later backfilled or skipped), and
// hands every frame, in frame order, to the delivery thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/run/delivery.h"
#include "analysis/run/failure.h"
#include "analysis/run/sampled_frame.h"
#include "analysis/run/worker.h"
#include "analysis/run_request.h"
#include "analysis/run_state.h"

namespace velmora::analysis {

struct PipelineOutcome {
  std::vector<std::string> lines;  // summary lines, in order
  std::uint64_t frames = 0;        // frames handed to delivery
  bool stopped = false;
};

struct PipelineInputs {
  RunRequest request;
  Receiver<SampledFrame> frames;
  std::vector<engine::EngineSession> sessions;  // one worker each
  ReturnedSessions returned;
  StopFlag stop_flag;
  std::uint64_t worker_count = 1;  // max(1, sessions)
  std::int64_t idle_window = 1;
  std::int64_t idle_stride = 1;
  EventSink sink{EventSink::Deliver{}};
  std::shared_ptr<RunProgress> progress;
  RunnerFactory runners = make_session_runner;
  // Where a thread of the pipeline that failed leaves its text.
  std::shared_ptr<ThreadFailure> failure;
};

// Runs the frame loop on the calling thread. Every thread it starts has
// ended when it returns, whichever way it returns (also by an exception).
// Errors: a thread start failure (the OS text), a worker's inference error
// as reported, "inference workers ended unexpectedly".
Result<PipelineOutcome> run_pipeline(PipelineInputs in);

// "[PASSES] full+crop; ROI crop 320x180px at (10,20), magnification 1.600"
// or "[PASSES] full (no ROI crop)".
std::string passes_line(const std::vector<InferenceView>& views);

}  // namespace velmora::analysis
