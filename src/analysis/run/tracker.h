// The coordinator's bookkeeping between the frame channel, the workers and
// the frame loop: frames read ahead, jobs sent ahead when there are several
// sessions, results filed by frame index as they come back in any order, and
// the wait for one frame's result.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "analysis/run/sampled_frame.h"
#include "analysis/run/worker.h"
#include "analysis/run_state.h"

namespace velmora::analysis {

struct PendingFrame {
  std::vector<ViewTensor> views;  // moved into the job on submission
  std::vector<InferenceView> view_list;
  std::optional<RgbImage> preview;
  std::uint64_t frame_index = 0;
  double timestamp = 0;
  FrameLetterbox letterbox;
  double frame_wait_ms = 0;
  bool submitted = false;
};

// The outcome of a wait for a frame: its detections, nothing when the run is
// being stopped, or an error text (the worker's, or "inference workers ended
// unexpectedly").
using AwaitedFrame = Result<std::optional<FrameDetections>>;

class InferenceTracker {
 public:
  // How long one wait lasts before the stop flag is looked at again.
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  InferenceTracker(Receiver<SampledFrame> frames, Sender<InferenceJob> jobs,
                   Receiver<InferenceResult> results, std::uint64_t sessions,
                   std::uint64_t idle_stride, StopFlag stop_flag,
                   std::shared_ptr<RunProgress> progress);

  void receive_frame(SampledFrame frame);
  void fill_inference_queue();
  void submit_inference(PendingFrame& frame);
  void store_inference_result(InferenceResult result);
  void discard_inference(PendingFrame& frame);
  AwaitedFrame await_frame_result(PendingFrame& frame);

  // The frame loop's wait for a frame or a result: a blocking select on
  // both channels, at most `timeout` long.
  void wait_for_frame_or_result(std::chrono::milliseconds timeout);

  std::deque<PendingFrame>& pending() { return pending_; }
  bool decoder_closed() const { return decoder_closed_; }
  std::uint64_t discarded_inferences() const { return discarded_inferences_; }
  std::uint64_t queue_limit() const { return queue_limit_; }
  std::uint64_t in_flight() const { return in_flight_; }

  void set_idle(bool active, std::uint64_t start) {
    idle_active_ = active;
    idle_start_ = start;
  }
  bool idle_active() const { return idle_active_; }
  std::uint64_t idle_start() const { return idle_start_; }
  bool on_stride(std::uint64_t frame_index) const;

  // Gives up the job sender and the frame receiver now: the workers see the
  // end of the jobs and a decoder blocked on a full channel is released.
  void close();

 private:
  void set_in_flight(std::uint64_t value);

  Receiver<SampledFrame> frames_;
  Sender<InferenceJob> jobs_;
  Receiver<InferenceResult> results_;
  std::deque<PendingFrame> pending_;
  std::map<std::uint64_t, Result<FrameDetections>> results_by_frame_;
  std::set<std::uint64_t> discarded_;
  std::uint64_t sessions_;
  std::uint64_t queue_limit_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t discarded_inferences_ = 0;
  bool idle_active_ = false;
  std::uint64_t idle_start_ = 0;
  std::uint64_t idle_stride_;
  bool decoder_closed_ = false;
  bool results_closed_ = false;
  StopFlag stop_flag_;
  std::shared_ptr<RunProgress> progress_;
};

}  // namespace velmora::analysis
