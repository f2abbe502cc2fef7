/*
 * Runs one analysis pipeline. There is one inference worker per engine session, which takes jobs
 * and returns results over unbounded channels, and a delivery thread that sends finished frames
 * on. FrameLoop, on the calling thread, drives an InferenceTracker and awaits each frame's result
 * in decode order. Under idle sampling it defers frames off the stride and later either backfills
 * them when a sampled frame turns active or delivers them as skips. run_pipeline drops its own
 * channel ends so each thread sees its input end, and ThreadScope cancels and joins every thread
 * on any way out.
 */
#include "analysis/run/coordinator.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "analysis/frame_log.h"
#include "analysis/idle.h"
#include "analysis/run/tracker.h"
#include "common/numbers.h"

namespace velmora::analysis {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Joins the pipeline's threads when the pipeline ends, on every way out. It
// is declared before the channel ends that keep those threads going, so by
// the time it joins they have been released; runs still under way in a
// worker are cancelled first, so a stop never waits for a long inference.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  // Joins in the destructor, so an early return from run_pipeline still waits for every started
  // thread.
  ~ThreadScope() { join(); }

  void add(std::thread thread) { threads_.push_back(std::move(thread)); }
  void add_runner(std::shared_ptr<ModelRunner> runner) { runners_.push_back(std::move(runner)); }
  void cancel_runs() {
    for (auto& r : runners_) r->cancel();
  }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<ModelRunner>> runners_;
};

class FrameLoop {
 public:
  FrameLoop(PipelineInputs& in, InferenceTracker& tracker, Sender<DeliveryItem>& events)
      : in_(in),
        tracker_(tracker),
        events_(events),
        idle_(in.request),
        last_active_(static_cast<std::int64_t>(in.request.start_frame) - 1) {}

  Result<PipelineOutcome> run() {
    for (;;) {
      Clock::time_point wait_start = Clock::now();
      bool end = false;
      for (;;) {
        // The stop flag is checked first on every pass; a closed decoder ends the loop only once
        // nothing is pending.
        if (in_.stop_flag->load()) {
          end = true;
          break;
        }
        tracker_.fill_inference_queue();
        if (!tracker_.pending().empty()) break;
        if (tracker_.decoder_closed()) {
          end = true;
          break;
        }
        tracker_.wait_for_frame_or_result(InferenceTracker::kWaitSlice);
      }
      if (end) break;
      PendingFrame frame = std::move(tracker_.pending().front());
      tracker_.pending().pop_front();
      // Covers every wait slice since this outer pass began, not just the last one.
      frame.frame_wait_ms = ms_since(wait_start);
      // Sent once, from the first frame's views.
      if (!passes_sent_) {
        in_.sink.send_log_lines({passes_line(frame.view_list)});
        passes_sent_ = true;
      }
      // While idle, off-stride frames are held without being awaited; the next on-stride frame
      // decides whether they are backfilled or skipped.
      if (tracker_.idle_active() && !tracker_.on_stride(frame.frame_index)) {
        deferred_.push_back(std::move(frame));
        continue;
      }
      AwaitedFrame awaited = tracker_.await_frame_result(frame);
      if (!awaited) return fail(awaited.error());
      // An error fails the run; an empty result means the run was stopped.
      if (!*awaited) break;  // stopped
      FrameDetections found = std::move(**awaited);
      found.timings.frame_wait = frame.frame_wait_ms;
      ++inferred_;
      inferences_ += frame.view_list.size();
      const bool active = idle_.observe(found.detections, frame.timestamp);
      // Deferred frames come before the current one, so backfilling or skipping them here, ahead
      // of the deliver below, keeps delivery in frame order.
      if (tracker_.idle_active()) {
        if (active) {
          Result<bool> backfilled = backfill();
          if (!backfilled) return fail(backfilled.error());
          if (!*backfilled) break;  // stopped
          tracker_.set_idle(false, tracker_.idle_start());
        } else {
          skip_deferred(true);
        }
      }
      std::string line = format_frame_log_line(frame.frame_index, frame.timestamp,
                                               found.detections, found.timings, "");
      deliver(frame, std::move(found), std::move(line), true);
      if (active) last_active_ = static_cast<std::int64_t>(frame.frame_index);
      // Idle starts once idle_window frames have passed since the last active frame, counted by
      // this frame's index.
      if (in_.request.idle_sampling && !tracker_.idle_active() &&
          static_cast<std::int64_t>(frame.frame_index) - last_active_ >= in_.idle_window) {
        tracker_.set_idle(true, frame.frame_index);
      }
    }
    return finish();
  }

 private:
  // False when the run was stopped while waiting.
  Result<bool> backfill() {
    // All deferred frames are submitted before the first await so the workers can run them side by
    // side; their results are still taken in order.
    for (PendingFrame& f : deferred_) tracker_.submit_inference(f);
    while (!deferred_.empty()) {
      PendingFrame& f = deferred_.front();
      AwaitedFrame awaited = tracker_.await_frame_result(f);
      if (!awaited) return fail(awaited.error());
      if (!*awaited) return false;
      // The result also feeds the idle filter so its state follows every inferred frame; the idle
      // decision was already made by the frame that triggered the backfill.
      FrameDetections found = std::move(**awaited);
      found.timings.frame_wait = f.frame_wait_ms;
      (void)idle_.observe(found.detections, f.timestamp);
      ++inferred_;
      inferences_ += f.view_list.size();
      ++backfilled_;
      std::string line =
          format_frame_log_line(f.frame_index, f.timestamp, found.detections, found.timings, " (bf)");
      deliver(f, std::move(found), std::move(line), true);
      deferred_.pop_front();
    }
    return true;
  }

  void skip_deferred(bool with_preview) {
    for (PendingFrame& f : deferred_) {
      // Each deferred frame's inference is discarded and the frame is delivered with no detections
      // and a skip line.
      tracker_.discard_inference(f);
      ++skipped_;
      FrameDetections none;
      none.timings.frame_wait = f.frame_wait_ms;
      std::string line = fmt::format("[{}] frame {}: skip", format_clock(f.timestamp), f.frame_index);
      deliver(f, std::move(none), std::move(line), with_preview);
    }
    deferred_.clear();
  }

  void deliver(PendingFrame& frame, FrameDetections found, std::string line, bool with_preview) {
    DeliveryItem item;
    item.event.frame_idx = frame.frame_index;
    item.event.timestamp = frame.timestamp;
    item.event.detections = std::move(found.detections);
    item.event.timings = found.timings;
    item.event.log = std::move(line);
    // The frame's preview and views are released whether or not the preview is sent.
    if (with_preview) item.preview = std::move(frame.preview);
    frame.preview.reset();
    frame.views.clear();
    (void)events_.send(std::move(item));  // a gone delivery thread drops it
    ++delivered_;
    if (in_.progress) {
      // Raises the shared mark to frame_index + 1 and never lowers it: frame 41 sets 42 unless a
      // larger mark is already stored; a failed exchange reloads seen.
      std::uint64_t mark = frame.frame_index + 1;
      std::uint64_t seen = in_.progress->delivered_mark.load();
      while (seen < mark && !in_.progress->delivered_mark.compare_exchange_weak(seen, mark)) {
      }
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                           in_.progress->started);
      in_.progress->last_delivery_ms.set(static_cast<double>(elapsed.count()));
    }
  }

  Result<PipelineOutcome> finish() {
    PipelineOutcome out;
    out.stopped = in_.stop_flag->load();
    // A stopped run drops its deferred frames silently; otherwise they end as skips without
    // previews.
    if (!out.stopped) skip_deferred(false);
    deferred_.clear();
    const std::uint64_t sampled = inferred_ + skipped_;
    // Zero sampled frames divides by 1, printing 0.00; 30 inferences over 20 sampled frames print
    // 1.50.
    out.lines.push_back(fmt::format(
        "[INFERENCE] {} inferences for {} sampled frames ({:.2f} per frame), skipped {}, "
        "backfilled {}",
        inferences_, sampled,
        static_cast<double>(inferences_) / static_cast<double>(sampled == 0 ? 1 : sampled),
        skipped_, backfilled_));
    if (in_.worker_count >= 2) {
      out.lines.push_back(fmt::format("[INFERENCE] {} inference sessions; {} inferences run ahead "
                                      "and discarded",
                                      in_.worker_count, tracker_.discarded_inferences()));
    }
    if (in_.request.idle_sampling && in_.request.idle_ignore_static) {
      out.lines.push_back(
          fmt::format("[IDLE] stationary detections ignored for idle decisions: {}", idle_.ignored()));
    }
    out.frames = delivered_;
    return out;
  }

  PipelineInputs& in_;
  InferenceTracker& tracker_;
  Sender<DeliveryItem>& events_;
  IdleFilter idle_;
  std::int64_t last_active_;
  std::deque<PendingFrame> deferred_;
  std::uint64_t inferred_ = 0;
  std::uint64_t inferences_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t backfilled_ = 0;
  std::uint64_t delivered_ = 0;
  bool passes_sent_ = false;
};

}  // namespace

// Names are joined with + in view order, as in full+crop; only the first ROI view's geometry is
// reported.
std::string passes_line(const std::vector<InferenceView>& views) {
  std::string names;
  const InferenceView* roi = nullptr;
  for (const InferenceView& v : views) {
    if (!names.empty()) names += "+";
    if (v.kind == ViewKind::roi) {
      names += "crop";
      if (!roi) roi = &v;
    } else {
      names += "full";
    }
  }
  if (!roi) return fmt::format("[PASSES] {} (no ROI crop)", names);
  return fmt::format("[PASSES] {}; ROI crop {}x{}px at ({},{}), magnification {:.3f}", names,
                     format_f64(roi->src_w), format_f64(roi->src_h), format_f64(roi->src_x),
                     format_f64(roi->src_y), roi->scale);
}

Result<PipelineOutcome> run_pipeline(PipelineInputs in) {
  ThreadScope scope;  // joined last: after every channel end below is gone
  auto [job_tx, job_rx] = make_unbounded_channel<InferenceJob>();
  auto [result_tx, result_rx] = make_unbounded_channel<InferenceResult>();
  auto [event_tx, event_rx] = make_unbounded_channel<DeliveryItem>();
  // On every way out: runs under way are cancelled before the join.
  struct CancelOnExit {
    ThreadScope& scope;
    // Declared after scope, so it is destroyed first and runs are cancelled before the join.
    ~CancelOnExit() { scope.cancel_runs(); }
  } cancel_on_exit{scope};

  std::vector<engine::EngineSession> sessions = std::move(in.sessions);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // A fresh runner per session, also kept by the scope so it can be cancelled.
    std::shared_ptr<ModelRunner> runner = in.runners();
    scope.add_runner(runner);
    Result<std::thread> worker = start_inference_worker(
        i, WorkerSetup{std::move(sessions[i]), job_rx, result_tx, in.stop_flag, in.returned, runner,
                       in.failure});
    // An early return still cancels and joins the workers already started.
    if (!worker) return fail(worker.error());
    scope.add(std::move(*worker));
  }
  // This thread's copies of the job receiver and result sender are dropped so only the workers
  // hold them.
  sessions.clear();
  job_rx.reset();
  result_tx.reset();

  Result<std::thread> delivery =
      start_delivery_thread(std::move(event_rx), in.request.area_polygon, in.sink, in.failure);
  if (!delivery) return fail(delivery.error());
  scope.add(std::move(*delivery));

  // A stride of 0 or less is taken as 1.
  InferenceTracker tracker(std::move(in.frames), std::move(job_tx), std::move(result_rx),
                           in.worker_count, static_cast<std::uint64_t>(std::max<std::int64_t>(1, in.idle_stride)),
                           in.stop_flag, in.progress);
  Result<PipelineOutcome> outcome = FrameLoop(in, tracker, event_tx).run();
  // The workers see the end of the jobs, a decoder blocked on a full frame
  // channel is released, and the delivery thread drains and ends.
  tracker.close();
  event_tx.reset();
  return outcome;
}

}  // namespace velmora::analysis
