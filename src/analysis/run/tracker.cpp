/*
 * Keeps the coordinator's bookkeeping between the frame channel, the shared job channel and the
 * result channel. Frames are read into `pending_` up to `queue_limit_`, and with two or more
 * sessions jobs are sent ahead until `sessions_` are in flight. Results come back in any order and
 * wait in `results_by_frame_` until await_frame_result claims them. `discarded_` marks frames
 * whose late result must be dropped, and `in_flight_` is copied into the run's progress.
 */
#include "analysis/run/tracker.h"

#include <utility>

namespace velmora::analysis {

InferenceTracker::InferenceTracker(Receiver<SampledFrame> frames, Sender<InferenceJob> jobs,
                                   Receiver<InferenceResult> results, std::uint64_t sessions,
                                   std::uint64_t idle_stride, StopFlag stop_flag,
                                   std::shared_ptr<RunProgress> progress)
    : frames_(std::move(frames)),
      jobs_(std::move(jobs)),
      results_(std::move(results)),
      sessions_(sessions < 1 ? 1 : sessions),
      queue_limit_(sessions_ < 2 ? 1 : sessions_ * (idle_stride < 1 ? 1 : idle_stride) + 4),
      idle_stride_(idle_stride < 1 ? 1 : idle_stride),
      stop_flag_(std::move(stop_flag)),
      progress_(std::move(progress)) {}

bool InferenceTracker::on_stride(std::uint64_t frame_index) const {
  // Example: with idle_start_ 10 and stride 3, frames 10, 13 and 16 are on the stride.
  return (frame_index - idle_start_) % idle_stride_ == 0;
}

void InferenceTracker::set_in_flight(std::uint64_t value) {
  in_flight_ = value;
  if (progress_) progress_->in_flight.store(value);
}

void InferenceTracker::receive_frame(SampledFrame frame) {
  PendingFrame p;
  p.view_list.reserve(frame.views.size());
  // view_list keeps the view descriptions after the tensors leave with the job; discard_inference
  // counts them.
  for (const ViewTensor& v : frame.views) p.view_list.push_back(v.view);
  p.views = std::move(frame.views);
  p.preview = std::move(frame.preview);
  p.frame_index = frame.frame_index;
  p.timestamp = frame.timestamp;
  p.letterbox = frame.letterbox;
  pending_.push_back(std::move(p));
}

void InferenceTracker::fill_inference_queue() {
  while (pending_.size() < queue_limit_ && !decoder_closed_) {
    auto frame = frames_.try_recv();
    if (!frame) {
      // An empty channel only ends this read; Closed also stops every later read.
      if (frame.error() == RecvError::Closed) decoder_closed_ = true;
      break;
    }
    receive_frame(std::move(*frame));
  }
  // With one session nothing is sent ahead; await_frame_result submits each frame when it is
  // awaited.
  if (sessions_ < 2) return;
  for (PendingFrame& p : pending_) {
    if (in_flight_ >= sessions_) break;
    if (p.submitted) continue;
    // While idle, frames off the stride are sent only when awaited.
    if (idle_active_ && !on_stride(p.frame_index)) continue;
    submit_inference(p);
  }
}

void InferenceTracker::submit_inference(PendingFrame& frame) {
  if (frame.submitted) return;
  frame.submitted = true;
  // A failed send (no worker left) ends the wait on the closed result channel.
  (void)jobs_.send(InferenceJob{frame.frame_index, std::move(frame.views), frame.letterbox});
  frame.views.clear();
  set_in_flight(in_flight_ + 1);
}

void InferenceTracker::store_inference_result(InferenceResult result) {
  // Held at zero so an unexpected result cannot wrap the unsigned count.
  set_in_flight(in_flight_ > 0 ? in_flight_ - 1 : 0);
  // A result for a discarded frame is dropped and its mark cleared, so each mark is used once.
  if (discarded_.erase(result.frame_index) > 0) return;
  results_by_frame_.insert_or_assign(result.frame_index, std::move(result.outcome));
}

void InferenceTracker::discard_inference(PendingFrame& frame) {
  if (!frame.submitted) return;
  // If the result already came it is dropped now; otherwise the index is marked so
  // store_inference_result drops it on arrival.
  if (results_by_frame_.erase(frame.frame_index) == 0) discarded_.insert(frame.frame_index);
  discarded_inferences_ += frame.view_list.size();
}

AwaitedFrame InferenceTracker::await_frame_result(PendingFrame& frame) {
  submit_inference(frame);
  for (;;) {
    if (auto it = results_by_frame_.find(frame.frame_index); it != results_by_frame_.end()) {
      Result<FrameDetections> outcome = std::move(it->second);
      results_by_frame_.erase(it);
      if (!outcome) return fail(outcome.error());
      return std::optional<FrameDetections>(std::move(*outcome));
    }
    // The flag is read once per slice, so a stop is seen within about one kWaitSlice.
    if (stop_flag_->load()) return std::optional<FrameDetections>();
    auto result = results_.recv_timeout(kWaitSlice);
    if (result) {
      store_inference_result(std::move(*result));
      // A result frees a session, so more frames can be read and sent ahead.
      fill_inference_queue();
    } else if (result.error() == RecvError::Closed) {
      // Workers end without answering when they find the run stopped.
      if (stop_flag_->load()) return std::optional<FrameDetections>();
      return fail("inference workers ended unexpectedly");
    }
  }
}

void InferenceTracker::wait_for_frame_or_result(std::chrono::milliseconds timeout) {
  if (decoder_closed_) {
    auto result = results_.recv_timeout(timeout);
    if (result) store_inference_result(std::move(*result));
    return;
  }
  if (results_closed_) {
    // Every worker is gone; the next await reports it. Only frames can come.
    auto frame = frames_.recv_timeout(timeout);
    if (frame) {
      receive_frame(std::move(*frame));
    } else if (frame.error() == RecvError::Closed) {
      decoder_closed_ = true;
    }
    return;
  }
  // On a timeout neither side changes and the caller simply waits again.
  auto ready = select2(frames_, results_, timeout);
  if (ready.which == Selected::A) {
    if (ready.a) {
      receive_frame(std::move(*ready.a));
    } else {
      decoder_closed_ = true;
    }
  } else if (ready.which == Selected::B) {
    if (ready.b) {
      store_inference_result(std::move(*ready.b));
    } else {
      results_closed_ = true;
    }
  }
}

void InferenceTracker::close() {
  jobs_.reset();
  frames_.reset();
}

}  // namespace velmora::analysis
