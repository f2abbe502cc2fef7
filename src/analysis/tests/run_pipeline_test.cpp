// The run's stages with fake frames and a scripted model: idle sampling,
// ordering across sessions, delivery batching, stop and failure endings, the
// closing-message table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "analysis/registry.h"
#include "analysis/run/commands.h"
#include "analysis/run/coordinator.h"
#include "analysis/run/delivery.h"
#include "analysis/run/driver.h"
#include "analysis/run/thread_names.h"
#include "analysis/run/tracker.h"
#include "run_fakes.h"
#include "shell/app.h"
#include "support/temp_dir.h"

using namespace velmora;
using namespace velmora::analysis;
using namespace velmora::analysis::testing;

namespace {

// Ends the test binary when a case hangs, so a hang fails instead of
// holding the whole suite.
class Watchdog {
 public:
  // Starts a thread that waits up to `limit` for `done_`. If the predicate is still false when the
  // wait times out, the thread prints a note and calls std::_Exit(3), which ends the whole process
  // at once without running destructors or atexit handlers.
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "watchdog: test hung\n");
        std::_Exit(3);
      }
    });
  }
  // `done_` is set while holding the mutex and only then is the condition variable notified.
  // Without the lock, the flag could change between the watcher's predicate check and its sleep,
  // and the watcher would then sleep through the wakeup until `limit`. The join means a finished
  // case never leaves the watcher thread behind.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Settings and collected state for one call to run_fake_pipeline. A test changes the fields it
// needs and leaves the rest at the defaults from fake_request() and an empty Script.
struct FakeRun {
  std::vector<std::uint64_t> frames;  // frame indices the producer sends
  std::uint64_t sessions = 1;
  std::int64_t idle_window = 1;
  std::int64_t idle_stride = 1;
  RunRequest request = fake_request();
  std::shared_ptr<ScriptedRunner::Script> script = std::make_shared<ScriptedRunner::Script>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // The runner factory in run_fake_pipeline appends to this from inside the pipeline, while a test
  // thread may read it through first_runner().
  std::vector<std::shared_ptr<ScriptedRunner>> runners;  // guarded by runners_mutex
  std::mutex runners_mutex;
  bool previews = false;

  // The runner made first, once the pipeline has made one (the coordinator
  // makes them while a test thread may be asking).
  std::shared_ptr<ScriptedRunner> first_runner() {
    // Returns null until the pipeline has asked for its first runner, so callers must poll for it.
    std::lock_guard lock(runners_mutex);
    return runners.empty() ? nullptr : runners.front();
  }
};

// The producer thread stands in for the decoder: it sends each listed index as a fake frame into a
// channel that holds at most 4 frames. It stops early when send reports failure. The thread is
// joined only after run_pipeline returns, so that join relies on the send loop ending, either
// after the last frame or on a failed send.
Result<PipelineOutcome> run_fake_pipeline(FakeRun& run, Recorder& rec) {
  auto [tx, rx] = make_channel<SampledFrame>(4);
  std::thread producer([tx = std::move(tx), frames = run.frames, previews = run.previews]() mutable {
    for (std::uint64_t i : frames) {
      // A preview image is attached only when previews are on and the index is a multiple of 15,
      // for example 0, 15 and 30.
      if (!tx.send(fake_frame(i, previews && i % 15 == 0))) break;
    }
  });
  PipelineInputs in;
  in.request = run.request;
  in.frames = std::move(rx);
  // The session count is used as given, including 0; NoSessionMeansWorkersEndedUnexpectedly
  // depends on that.
  in.sessions.resize(run.sessions);
  in.returned = std::make_shared<PoisonMutex<std::vector<engine::EngineSession>>>();
  in.stop_flag = run.stop;
  // The worker count is clamped to at least 1, so with zero sessions there is still one worker but
  // no session for it.
  in.worker_count = std::max<std::uint64_t>(1, run.sessions);
  in.idle_window = run.idle_window;
  in.idle_stride = run.idle_stride;
  in.sink = rec.sink();
  in.progress = std::make_shared<RunProgress>();
  // Every runner the pipeline makes shares the run's Script and is recorded, so tests can reach
  // the first one and read its `started` counter.
  in.runners = [&run] {
    auto r = std::make_shared<ScriptedRunner>(run.script);
    std::lock_guard lock(run.runners_mutex);
    run.runners.push_back(r);
    return r;
  };
  in.failure = std::make_shared<ThreadFailure>();
  Result<PipelineOutcome> out = run_pipeline(std::move(in));
  producer.join();
  return out;
}

// "100i 101i 102i 103s ..." from the delivered frames' lines.
std::string delivered_sequence(const Recorder& rec) {
  // The kind letter is 'i' by default. It is 's' when the frame's log ends in ": skip", and 'b'
  // when the log contains " (bf):". The 'b' test comes second, so it wins if both match. Example:
  // a backfilled frame 103 gives "103b".
  std::string seq;
  for (const Json& f : rec.frames()) {
    const std::string log = f["log"];
    char kind = 'i';
    if (log.ends_with(": skip")) kind = 's';
    if (log.find(" (bf):") != std::string::npos) kind = 'b';
    if (!seq.empty()) seq += ' ';
    seq += std::to_string(f["frameIdx"].get<std::uint64_t>()) + kind;
  }
  return seq;
}

// Half-open range [from, to). It is empty when from >= to, for example range(5, 5).
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace

// Linux limits thread names to 15 visible characters. So the "analysis-" prefix is kept for run 99
// but dropped for run 100, where "analysis-run-100" would be 16 characters.
TEST(RunNames, FitLinuxThreadNames) {
  EXPECT_EQ(run_thread_name(7), "analysis-run-7");
  EXPECT_EQ(run_thread_name(99), "analysis-run-99");
  EXPECT_EQ(run_thread_name(100), "run-100");
  EXPECT_EQ(worker_thread_name(2), "analysis-infer2");
  // The largest run id and the fixed delivery and decoder names must fit the same 15-character
  // limit.
  for (const std::string& n : {run_thread_name(99999999999ull), worker_thread_name(0),
                               std::string(kDeliveryThreadName), std::string(kDecoderThreadName)}) {
    EXPECT_LE(n.size(), 15u) << n;
  }
}

// Trace of the first case (window 3, stride 4, frames 100–108, no ball). Frames 100–102 fill the
// window and are inferred. From 102 only every fourth frame runs: 106 is inferred, and 103–105 and
// 107–108 are skipped. That is 4 of 9, or 0.44. In the last case the ball on 10–12 keeps sampling
// through 14. Idle sampling then infers 17, which is 14 + 3, and skips 15, 16, 18 and 19.
TEST(RunIdle, SamplingTable) {
  struct Case {
    const char* name;
    std::int64_t window, stride;
    std::uint64_t first, last;  // frames [first, last)
    std::set<std::uint64_t> ball;
    bool idle_sampling;
    const char* sequence;
    const char* summary;
  };
  const Case cases[] = {
      {"no ball: idle from the window's last frame, skips", 3, 4, 100, 109, {}, true,
       "100i 101i 102i 103s 104s 105s 106i 107s 108s",
       "[INFERENCE] 4 inferences for 9 sampled frames (0.44 per frame), skipped 5, backfilled 0"},
      {"ball on the stride: deferred frames backfilled", 3, 4, 100, 109, {106}, true,
       "100i 101i 102i 103b 104b 105b 106i 107i 108i",
       "[INFERENCE] 9 inferences for 9 sampled frames (1.00 per frame), skipped 0, backfilled 3"},
      {"stride 1 never defers", 2, 1, 0, 6, {}, true, "0i 1i 2i 3i 4i 5i",
       "[INFERENCE] 6 inferences for 6 sampled frames (1.00 per frame), skipped 0, backfilled 0"},
      {"idle sampling off", 1, 4, 0, 6, {}, false, "0i 1i 2i 3i 4i 5i",
       "[INFERENCE] 6 inferences for 6 sampled frames (1.00 per frame), skipped 0, backfilled 0"},
      {"ball keeps it sampling, then idle after the window", 2, 3, 10, 20, {10, 11, 12}, true,
       "10i 11i 12i 13i 14i 15s 16s 17i 18s 19s",
       "[INFERENCE] 6 inferences for 10 sampled frames (0.60 per frame), skipped 4, backfilled 0"},
  };
  for (const Case& c : cases) {
    // Each case runs with one and with three sessions. With three sessions, frames can finish out
    // of order, yet the delivered sequence and the first summary line must not change.
    for (std::uint64_t sessions : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", sessions " + std::to_string(sessions));
      Watchdog watchdog(30s);
      FakeRun run;
      run.frames = range(c.first, c.last);
      run.request.start_frame = c.first;
      run.request.idle_sampling = c.idle_sampling;
      run.idle_window = c.window;
      run.idle_stride = c.stride;
      run.sessions = sessions;
      std::set<std::uint64_t> ball = c.ball;
      run.script->ball = [ball](std::uint64_t i) { return ball.contains(i); };
      // Latencies of 0, 1 and 2 ms by index % 3 make neighbouring frames complete at different
      // times when several sessions run.
      run.script->latency = [](std::uint64_t i) { return std::chrono::milliseconds(i % 3); };
      Recorder rec;
      Result<PipelineOutcome> out = run_fake_pipeline(run, rec);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(delivered_sequence(rec), c.sequence);
      ASSERT_FALSE(out->lines.empty());
      EXPECT_EQ(out->lines[0], c.summary);
      // With two or more sessions a second line is expected; its text is checked in the
      // three-session ordering test below.
      EXPECT_EQ(out->lines.size(), sessions >= 2 ? 2u : 1u);
      EXPECT_EQ(out->frames, c.last - c.first);
      EXPECT_FALSE(out->stopped);
    }
  }
}

// The passes line is sent once, before any frame, and it is the only log line of a run without a
// ROI view.
TEST(RunPipeline, PassesLineOnceBeforeTheFirstFrame) {
  Watchdog watchdog(30s);
  FakeRun run;
  run.frames = range(0, 3);
  Recorder rec;
  ASSERT_TRUE(run_fake_pipeline(run, rec));
  auto lines = rec.log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[PASSES] full (no ROI crop)");
  InferenceView roi;
  roi.kind = ViewKind::roi;
  roi.src_w = 320;
  roi.src_h = 180.5;
  roi.src_x = 10;
  roi.src_y = 20;
  roi.scale = 1.6;
  InferenceView full;
  // The crop size is printed as given (180.5 stays 180.5), and the magnification is printed with
  // three decimals, so 1.6 becomes "1.600".
  EXPECT_EQ(passes_line({full, roi}),
            "[PASSES] full+crop; ROI crop 320x180.5px at (10,20), magnification 1.600");
}

// With no frames, the rate prints as 0.00 per frame, and nothing at all is sent: no passes line
// and no results message.
TEST(RunPipeline, NoFrameAtAll) {
  Watchdog watchdog(30s);
  FakeRun run;
  Recorder rec;
  Result<PipelineOutcome> out = run_fake_pipeline(run, rec);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frames, 0u);
  EXPECT_EQ(out->lines[0],
            "[INFERENCE] 0 inferences for 0 sampled frames (0.00 per frame), skipped 0, backfilled 0");
  EXPECT_TRUE(rec.messages().empty());  // no [PASSES], no results
}

// 120 frames over three sessions with random 0–14 ms latencies. Delivery must still follow the
// index order, with every index present exactly once.
TEST(RunPipeline, ThreeSessionsWithRandomLatenciesDeliverEveryIndexOnceInOrder) {
  Watchdog watchdog(60s);
  FakeRun run;
  run.frames = range(0, 120);
  run.sessions = 3;
  // The seed goes into the trace, so a failing ordering can be rerun with the same latencies.
  auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Several worker threads call the latency function at the same time, and std::mt19937 has no
  // locking of its own, so each draw takes the shared mutex.
  auto rng = std::make_shared<std::mt19937>(seed);
  auto rng_mutex = std::make_shared<std::mutex>();
  run.script->latency = [rng, rng_mutex](std::uint64_t) {
    std::lock_guard lock(*rng_mutex);
    return std::chrono::milliseconds((*rng)() % 15);
  };
  // Even indices get a confident box, so each even frame must carry exactly one detection and each
  // odd frame none.
  run.script->ball = [](std::uint64_t i) { return i % 2 == 0; };
  Recorder rec;
  Result<PipelineOutcome> out = run_fake_pipeline(run, rec);
  ASSERT_TRUE(out) << out.error();
  std::vector<Json> frames = rec.frames();
  ASSERT_EQ(frames.size(), 120u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["frameIdx"], i);
    EXPECT_EQ(frames[i]["detections"].size(), i % 2 == 0 ? 1u : 0u) << i;
    EXPECT_TRUE(frames[i]["timings"].contains("runFull"));
    EXPECT_TRUE(frames[i]["timings"].contains("delivery"));
  }
  EXPECT_EQ(out->lines.at(1), "[INFERENCE] 3 inference sessions; 0 inferences run ahead and discarded");
}

// Frame 3 takes 20 s inside the model. Within the 250 ms budget the runner's wait can only end
// through cancel(), which sets `cancelled_` and wakes it.
TEST(RunPipeline, StopDuringASlowInferenceReturnsWithin250Ms) {
  Watchdog watchdog(30s);
  FakeRun run;
  run.frames = range(0, 10);
  run.script->latency = [](std::uint64_t i) { return i == 3 ? 20s : 0ms; };
  Recorder rec;
  Result<PipelineOutcome> out;
  std::chrono::steady_clock::time_point stopped_at, returned_at;
  std::thread stopper([&] {
    // Stop once frame 3 is inside the model.
    for (;;) {
      // There is no runner until the pipeline makes one, so the loop yields and asks again.
      if (auto r = run.first_runner()) {
        std::unique_lock lock(r->mutex_);
        // This uses the runner's own mutex, which run() holds while it increments `started`. A
        // count of 4 means frames 0–3 have all entered the model. If the 10 s wait runs out, the
        // outer loop simply waits again.
        if (r->started_cv.wait_for(lock, 10s, [&] { return r->started >= 4; })) break;
      }
      std::this_thread::yield();
    }
    stopped_at = std::chrono::steady_clock::now();
    run.stop->store(true);
  });
  out = run_fake_pipeline(run, rec);
  returned_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->stopped);
  // The time is measured from the moment the stop flag is set to the moment run_pipeline returns,
  // and that includes joining the producer.
  EXPECT_LT(returned_at - stopped_at, 250ms);
  EXPECT_EQ(delivered_sequence(rec), "0i 1i 2i");
  // The message count is taken once the run has returned; 300 ms later it must be the same, so no
  // message arrives after the end.
  const std::size_t count = rec.messages().size();
  std::this_thread::sleep_for(300ms);  // nothing may follow the end
  EXPECT_EQ(rec.messages().size(), count);
}

// The error at frame 4 becomes the pipeline's error text unchanged, and frames 0–3, which
// completed before it, are still delivered.
TEST(RunPipeline, InferenceErrorEndsThePipelineWithItsText) {
  Watchdog watchdog(30s);
  FakeRun run;
  run.frames = range(0, 10);
  run.script->error = [](std::uint64_t i) -> std::optional<std::string> {
    if (i == 4) return "model exploded";
    return std::nullopt;
  };
  Recorder rec;
  Result<PipelineOutcome> out = run_fake_pipeline(run, rec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "model exploded");
  EXPECT_EQ(delivered_sequence(rec), "0i 1i 2i 3i");
}

// Zero sessions are reported as the workers ending unexpectedly, not as an empty successful run.
TEST(RunPipeline, NoSessionMeansWorkersEndedUnexpectedly) {
  Watchdog watchdog(30s);
  FakeRun run;
  run.frames = range(0, 3);
  run.sessions = 0;
  Recorder rec;
  Result<PipelineOutcome> out = run_fake_pipeline(run, rec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "inference workers ended unexpectedly");
}

// The 20 frames fit in a 32-frame channel, so every send succeeds before the tracker exists.
TEST(RunTracker, QueueLimitAndRunAheadOnTheStride) {
  auto [ftx, frx] = make_channel<SampledFrame>(32);
  auto [jtx, jrx] = make_unbounded_channel<InferenceJob>();
  auto [rtx, rrx] = make_unbounded_channel<InferenceResult>();
  for (std::uint64_t i = 101; i <= 120; ++i) ASSERT_TRUE(ftx.send(fake_frame(i)));
  InferenceTracker tracker(std::move(frx), std::move(jtx), std::move(rrx), 2, 5,
                           std::make_shared<std::atomic<bool>>(false), nullptr);
  // With 2 sessions and 5 as the next argument, the queue limit is 14, and exactly 14 frames
  // (101–114) are pulled into pending.
  EXPECT_EQ(tracker.queue_limit(), 14u);
  // The tracker is idle from frame 100, so among the queued frames only 105 and 110 are sent to
  // the workers ahead of time.
  tracker.set_idle(true, 100);
  tracker.fill_inference_queue();
  EXPECT_EQ(tracker.pending().size(), 14u);
  std::vector<std::uint64_t> sent;
  while (auto job = jrx.try_recv()) sent.push_back(job->frame_index);
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{105, 110}));
  // A result for a frame sent ahead and then discarded is dropped on arrival.
  PendingFrame& f105 = tracker.pending()[4];
  tracker.discard_inference(f105);
  EXPECT_EQ(tracker.discarded_inferences(), 1u);
  // The late result for discarded frame 105 must be dropped: the discard count stays at 1 and only
  // 110 remains in flight.
  tracker.store_inference_result(InferenceResult{105, FrameDetections{}});
  PendingFrame& f101 = tracker.pending()[0];
  tracker.discard_inference(f101);  // never submitted: nothing changes
  EXPECT_EQ(tracker.discarded_inferences(), 1u);
  EXPECT_EQ(tracker.in_flight(), 1u);
  // Drops the result sender.
  rtx.reset();
  // One session: a queue of one frame and nothing sent ahead.
  auto [ftx1, frx1] = make_channel<SampledFrame>(4);
  auto [jtx1, jrx1] = make_unbounded_channel<InferenceJob>();
  auto [rtx1, rrx1] = make_unbounded_channel<InferenceResult>();
  ASSERT_TRUE(ftx1.send(fake_frame(0)));
  ASSERT_TRUE(ftx1.send(fake_frame(1)));
  InferenceTracker one(std::move(frx1), std::move(jtx1), std::move(rrx1), 1, 5,
                       std::make_shared<std::atomic<bool>>(false), nullptr);
  // A single session gives a queue of one frame, and fill_inference_queue then sends no job ahead
  // even though a second frame is waiting.
  EXPECT_EQ(one.queue_limit(), 1u);
  one.fill_inference_queue();
  EXPECT_EQ(one.pending().size(), 1u);
  EXPECT_EQ(jrx1.size(), 0u);
}

// All 20 items are queued and the sender is closed before delivery_loop starts, so the loop drains
// the channel and returns. Batches hold at most 8 frames: 20 gives 8, 8 and 4.
TEST(RunDelivery, TwentyFramesLeaveInBatchesOfEightEightFour) {
  Watchdog watchdog(30s);
  auto [tx, rx] = make_unbounded_channel<DeliveryItem>();
  for (std::uint64_t i = 0; i < 20; ++i) {
    DeliveryItem item;
    item.event.frame_idx = i;
    tx.send(std::move(item));
  }
  tx.reset();
  Recorder rec;
  delivery_loop(std::move(rx), std::nullopt, rec.sink());
  std::vector<std::size_t> sizes;
  for (const Json& m : rec.messages()) sizes.push_back(m["frames"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4}));
  std::vector<Json> frames = rec.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["frameIdx"], i);
    EXPECT_TRUE(frames[i]["timings"].contains("delivery"));
    // The items carry no preview and no preview option is given, so no frame may carry a
    // "previewJpeg" field.
    EXPECT_FALSE(frames[i].contains("previewJpeg"));
  }
}

// A single frame is held for at least 100 ms before it is sent. It must also go out in under 400
// ms, rather than waiting for more frames that never come.
TEST(RunDelivery, ALoneFrameWaitsAtLeast100MsAndNoBatchIsEmpty) {
  Watchdog watchdog(30s);
  auto [tx, rx] = make_unbounded_channel<DeliveryItem>();
  Recorder rec;
  auto started = std::chrono::steady_clock::now();
  std::thread loop([&, rx = std::move(rx)]() mutable {
    delivery_loop(std::move(rx), std::nullopt, rec.sink());
  });
  DeliveryItem item;
  item.event.frame_idx = 7;
  tx.send(std::move(item));
  ASSERT_TRUE(rec.wait_for([](const Json& m) { return m["type"] == "results"; }, 5s));
  auto sent_at = rec.times().at(0);
  EXPECT_GE(sent_at - started, 100ms);
  EXPECT_LT(sent_at - started, 400ms);
  // For 350 ms the channel is open with nothing in it. Any empty batch sent during that time would
  // show up as a second message.
  std::this_thread::sleep_for(350ms);  // the channel stays open and idle
  tx.reset();
  loop.join();
  ASSERT_EQ(rec.messages().size(), 1u);
  EXPECT_EQ(rec.messages()[0]["frames"].size(), 1u);
}

// The rules checked by the table are these. A pipeline error always wins. A decoder error or
// missing decoder outcome becomes "decoder: …" when frames were processed, and a "video" start
// error when there were none. A stopped run hides decoder problems and drops the decoder line from
// the summary. A clean run puts the decoder description first and ends with ended_event().
TEST(RunDriver, ClosingMessageTable) {
  auto outcome = [](bool stopped, std::uint64_t frames) {
    PipelineOutcome o;
    o.lines = {"[INFERENCE] x"};
    o.frames = frames;
    o.stopped = stopped;
    return Result<PipelineOutcome>(o);
  };
  const Result<std::string> described("mp4 1920x1080");
  const Result<std::string> failed = fail("bad data");
  const Result<std::string> none = fail("decoder thread ended unexpectedly");
  const std::string head = "[ENGINE] provider CPU, adapter not reported, 1 inference session";
  const Json summary_with_decoder =
      log_event({"[ENGINE] decoder: mp4 1920x1080", head, "[INFERENCE] x"});
  const Json summary = log_event({head, "[INFERENCE] x"});
  struct Case {
    const char* name;
    Result<PipelineOutcome> pipeline;
    Result<std::string> decoder;
    std::vector<Json> expected;
  };
  const Case cases[] = {
      {"pipeline error", fail("inference workers ended unexpectedly"), described,
       {error_event("inference workers ended unexpectedly")}},
      {"pipeline error, decoder error", fail("e"), failed, {error_event("e")}},
      {"decoder error after frames", outcome(false, 3), failed, {error_event("decoder: bad data")}},
      {"decoder error, no frame", outcome(false, 0), failed, {start_error_event("video", "bad data")}},
      {"no decoder outcome, frames", outcome(false, 2), none,
       {error_event("decoder: decoder thread ended unexpectedly")}},
      {"no decoder outcome, no frame", outcome(false, 0), none,
       {start_error_event("video", "decoder thread ended unexpectedly")}},
      {"decoder error while stopping", outcome(true, 5), failed, {summary, stopped_event()}},
      {"no decoder outcome while stopping", outcome(true, 0), none, {summary, stopped_event()}},
      {"clean", outcome(false, 9), described, {summary_with_decoder, ended_event()}},
      {"clean without frames", outcome(false, 0), described, {summary_with_decoder, ended_event()}},
      {"stopped", outcome(true, 4), described, {summary_with_decoder, stopped_event()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The RunEnding fields are positional: pipeline result, decoder result, a thread failure text,
    // an interruption reason, the engine head line, then extra diagnostic lines.
    RunEnding ending{c.pipeline, c.decoder, std::nullopt, std::nullopt, head, {}};
    EXPECT_EQ(closing_messages(ending), c.expected);
  }
  // With an interruption reason, the diagnostic lines are appended after the summary and
  // interrupted_event replaces stopped_event, even though the outcome says stopped.
  RunEnding interrupted{outcome(true, 1), described, std::nullopt, "power", head, {"[DIAG] d"}};
  EXPECT_EQ(closing_messages(interrupted),
            (std::vector<Json>{log_event({"[ENGINE] decoder: mp4 1920x1080", head, "[INFERENCE] x",
                                          "[DIAG] d"}),
                               interrupted_event("power")}));
  // A thread failure text overrides even a successful pipeline and decoder, and it leaves only the
  // error message.
  RunEnding died{outcome(false, 1), described, "analysis-deliv failed: boom", std::nullopt, head, {}};
  EXPECT_EQ(closing_messages(died), (std::vector<Json>{error_event("analysis-deliv failed: boom")}));
}

// The window is the product of its two arguments (2 × 2.5 = 5), with at least 1 frame when either
// is 0 or NaN. The stride rounds 2.5 up to 3, raises anything below 1 to 1, and caps at 64,
// including for infinity.
TEST(RunDriver, IdleParameters) {
  EXPECT_EQ(idle_window_frames(2, 2.5), 5);
  EXPECT_EQ(idle_window_frames(0, 30), 1);
  EXPECT_EQ(idle_window_frames(std::nan(""), 30), 1);
  EXPECT_EQ(idle_stride_frames(2.5), 3);
  EXPECT_EQ(idle_stride_frames(0.4), 1);
  EXPECT_EQ(idle_stride_frames(-3), 1);
  EXPECT_EQ(idle_stride_frames(64), 64);
  EXPECT_EQ(idle_stride_frames(1e18), 64);
  EXPECT_EQ(idle_stride_frames(std::numeric_limits<double>::infinity()), 64);
}

// Sample counts round up: 10.01 s at 30 fps is 300.3, which gives 301. An explicit total_frames of
// 250 takes precedence.
TEST(RunCommands, FrameTotal) {
  RunRequest r = fake_request();
  r.start_time = 0;
  r.duration_sec = 10;
  r.target_fps = 30;
  EXPECT_EQ(run_frame_total(r), 300u);
  r.duration_sec = 10.01;
  EXPECT_EQ(run_frame_total(r), 301u);
  r.start_frame = 7;
  r.duration_sec = 5;
  r.start_time = 6;
  EXPECT_EQ(run_frame_total(r), 7u);
  r.total_frames = 250;
  EXPECT_EQ(run_frame_total(r), 250u);
  r.total_frames = 0;
  // An enormous duration from the largest start frame must stay at the maximum value instead of
  // wrapping.
  r.duration_sec = 1e300;
  r.start_frame = ~0ull;
  EXPECT_EQ(run_frame_total(r), ~0ull);
}

// The driver with fake engine services and a fake decoder thread.
namespace {

// services() returns lambdas that capture `this`, so a FakeServices must outlive any run that uses
// them. `returned` counts calls to return_engine.
struct FakeServices {
  std::shared_ptr<ScriptedRunner::Script> script = std::make_shared<ScriptedRunner::Script>();
  std::vector<std::uint64_t> frames;
  std::function<Result<std::thread>(DecoderInputs, Sender<DecoderOutcome>)> start_decoder;
  std::atomic<int> returned{0};
  std::atomic<bool> decoder_released{false};

  RunServices services() {
    RunServices s;
    s.adapter_label = [] { return std::optional<std::string>(); };
    s.plugin_status = [] { return std::string("WebGPU plugin not registered"); };
    s.choose_provider = [](const std::filesystem::path&, const std::filesystem::path&,
                           const engine::BenchmarkCallbacks&) {
      engine::BenchmarkOutcome o;
      o.cached = true;
      return Result<engine::BenchmarkOutcome>(o);
    };
    s.take_engine = [](const std::filesystem::path&, const std::filesystem::path&,
                       const engine::ProviderChoice&, std::uint64_t n) {
      engine::TakenEngine t;
      t.engine.sessions.resize(n);
      return Result<engine::TakenEngine>(std::move(t));
    };
    s.load_diagnostic_engine = nullptr;
    s.return_engine = [this](engine::PreparedEngine) { ++returned; };
    s.take_diag_lines = [] { return std::vector<std::string>(); };
    s.diagnostics_requested = [] { return false; };
    s.runners = [script = script] { return std::make_shared<ScriptedRunner>(script); };
    // The default decoder sends the listed frames. If a send fails, it records `decoder_released`
    // and stops. It then closes its frame sender and reports "fake decoder" as its outcome, which
    // the driver logs as "[ENGINE] decoder: fake decoder".
    s.start_decoder = start_decoder ? start_decoder
                                    : [this](DecoderInputs in, Sender<DecoderOutcome> out) {
                                        return Result<std::thread>(std::thread(
                                            [this, in = std::move(in), out = std::move(out)]() mutable {
                                              for (std::uint64_t i : frames) {
                                                if (!in.frames.send(fake_frame(i))) {
                                                  decoder_released = true;
                                                  break;
                                                }
                                              }
                                              in.frames.reset();
                                              out.send(DecoderOutcome("fake decoder"));
                                            }));
                                      };
    return s;
  }
};

// Each call makes a fresh stop flag and progress, so runs in different tests share no state.
RunContext fake_context(Recorder& rec, RunRequest request = fake_request()) {
  return RunContext{std::move(request),
                    "/model.onnx",
                    "/analysis",
                    std::filesystem::path("/ffmpeg"),
                    std::make_shared<std::atomic<bool>>(false),
                    std::make_shared<PoisonMutex<std::optional<std::string>>>(),
                    std::make_shared<RunProgress>(),
                    rec.sink(),
                    1};
}

Json last_closing(const Recorder& rec) {
  Json found;
  for (const Json& m : rec.messages()) {
    const std::string t = m["type"];
    if (t != "log" && t != "results") found = m;
  }
  return found;
}

}  // namespace

// A stride of 1000 must be logged as capped at 64. The last two messages are ended_event() and
// then "run threads finished", and the engine is handed back exactly once.
TEST(RunDriver, CleanRunReturnsTheEngineAndEndsWithThreadsFinished) {
  Watchdog watchdog(30s);
  FakeServices fake;
  fake.frames = range(0, 12);
  Recorder rec;
  RunRequest request = fake_request();
  request.idle_stride = 1000;
  run_analysis(fake_context(rec, request), fake.services());
  std::vector<Json> messages = rec.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), log_event({"[ENGINE] run threads finished"}));
  EXPECT_EQ(messages[messages.size() - 2], ended_event());
  EXPECT_EQ(rec.frames().size(), 12u);
  EXPECT_EQ(fake.returned, 1);
  std::vector<std::string> lines = rec.log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[IDLE] idle stride 1000 capped at 64 frames"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ENGINE] native engine: CPU, 1 inference session (prepared engine reused)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ENGINE] decoder: fake decoder"), lines.end());
}

// 100000 frames far exceed what the channel holds, so the fake decoder is blocked in send when
// frame 2 fails. The run must release it (its send fails) and finish within 1 s.
TEST(RunDriver, CoordinatorFailingWhileTheDecoderIsBlockedEndsWithin1s) {
  Watchdog watchdog(30s);
  FakeServices fake;
  fake.frames = range(0, 100000);  // far more than the channel holds
  fake.script->error = [](std::uint64_t i) -> std::optional<std::string> {
    if (i == 2) return "model exploded";
    return std::nullopt;
  };
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  run_analysis(fake_context(rec), fake.services());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(fake.decoder_released);
  std::vector<Json> messages = rec.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], error_event("model exploded"));
  EXPECT_EQ(messages.back(), log_event({"[ENGINE] run threads finished"}));
  EXPECT_EQ(fake.returned, 0);  // a failed run leaves the pool empty
}

// An exception thrown inside a worker is reported with the prefix "inference worker failed: ", and
// the engine is not returned.
TEST(RunDriver, AWorkerThatThrowsEndsTheRunWithAnError) {
  Watchdog watchdog(30s);
  FakeServices fake;
  fake.frames = range(0, 50);
  fake.script->throw_on_error = true;
  fake.script->error = [](std::uint64_t i) -> std::optional<std::string> {
    if (i == 5) return "boom";
    return std::nullopt;
  };
  Recorder rec;
  run_analysis(fake_context(rec), fake.services());
  std::vector<Json> messages = rec.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], error_event("inference worker failed: boom"));
  EXPECT_EQ(messages.back(), log_event({"[ENGINE] run threads finished"}));
  EXPECT_EQ(fake.returned, 0);
}

// A decoder thread that cannot be started counts as a video start error, and the system error text
// is kept.
TEST(RunDriver, DecoderThreadThatCannotStartIsAVideoStartError) {
  Watchdog watchdog(30s);
  FakeServices fake;
  fake.start_decoder = [](DecoderInputs, Sender<DecoderOutcome>) -> Result<std::thread> {
    return fail("Resource temporarily unavailable (os error 11)");
  };
  Recorder rec;
  run_analysis(fake_context(rec), fake.services());
  EXPECT_EQ(rec.messages().back(),
            start_error_event("video", "Resource temporarily unavailable (os error 11)"));
}

// This decoder sends one frame and then ends without sending an outcome. Since a frame was sent,
// the driver reports the "decoder: … ended unexpectedly" error, not a video start error.
TEST(RunDriver, DecoderThatDiesLeavesNoOutcome) {
  Watchdog watchdog(30s);
  FakeServices fake;
  fake.start_decoder = [](DecoderInputs in, Sender<DecoderOutcome> out) -> Result<std::thread> {
    return std::thread([in = std::move(in), out = std::move(out)]() mutable {
      in.frames.send(fake_frame(0));
      // ends without an outcome
    });
  };
  Recorder rec;
  run_analysis(fake_context(rec), fake.services());
  std::vector<Json> messages = rec.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], error_event("decoder: decoder thread ended unexpectedly"));
  EXPECT_EQ(messages.back(), log_event({"[ENGINE] run threads finished"}));
}

// choose_provider throws, so the failure comes from the run itself. The error is named after the
// run's thread ("run-424242 failed"), the final log line is still sent, and the registry ends up
// empty.
TEST(RunThread, AFailureOfTheRunItselfStillClosesAndUnregisters) {
  Watchdog watchdog(30s);
  FakeServices fake;
  RunServices services = fake.services();
  services.choose_provider = [](const std::filesystem::path&, const std::filesystem::path&,
                                const engine::BenchmarkCallbacks&) -> Result<engine::BenchmarkOutcome> {
    throw std::runtime_error("cache exploded");
  };
  Recorder rec;
  RunContext ctx = fake_context(rec);
  ctx.run_id = 424242;
  ASSERT_TRUE(register_run(424242, RunEntry{std::nullopt, ctx.stop_flag}));
  run_thread(std::move(ctx), services);
  std::vector<Json> messages = rec.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], error_event("run-424242 failed"));
  EXPECT_EQ(messages.back(), log_event({"[ENGINE] run threads finished"}));
  EXPECT_TRUE(live_runs_for_project("").empty());
  EXPECT_FALSE(has_active_run());
}

// A start refused by its checks takes no run id: the next accepted start has
// the number after the last accepted one.
TEST(RunCommands, ARefusedStartTakesNoRunId) {
  Watchdog watchdog(60s);
  namespace fs = std::filesystem;
  // The model file only has to exist, because the fake services never read it. `no_model` points
  // its executable folder at a directory that does not exist.
  test_support::TempDir tmp;
  const fs::path exe_dir = tmp.path() / "exe";
  fs::create_directories(exe_dir / "resources" / "model");
  std::ofstream(exe_dir / "resources" / "model" / "velmora-rally.onnx") << "read by no one";
  const shell::App app(shell::AppPaths{tmp.path() / "data", tmp.path() / "cache", exe_dir});
  const shell::App no_model(
      shell::AppPaths{tmp.path() / "data", tmp.path() / "cache", tmp.path() / "empty"});
  FakeServices fake;
  fake.frames = range(0, 3);
  // Starts a run and, when it was accepted, waits until it has gone.
  auto start = [&](const shell::App& a, RunRequest request) {
    Recorder rec;
    Result<std::uint64_t> id = analysis_start_with(a, std::move(request), rec.sink(), fake.services());
    if (id) {
      EXPECT_TRUE(rec.wait_for_line("[ENGINE] run threads finished"));
      EXPECT_TRUE(wait_for_runs_to_end(10s));
    }
    return id;
  };
  auto with = [](std::function<void(RunRequest&)> change) {
    RunRequest r = fake_request();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    const shell::App& app;
    RunRequest request;
    const char* refusal_start;
  };
  const Case cases[] = {
      {"no model file", no_model, fake_request(), "bundled model not found at "},
      {"negative targetFps", app, with([](RunRequest& r) { r.target_fps = -2; }),
       "targetFps must be a finite number, not below 0: "},
      {"targetFps not a number", app, with([](RunRequest& r) { r.target_fps = std::nan(""); }),
       "targetFps must be a finite number, not below 0: "},
      {"targetFps too high for the sample time to move", app,
       with([](RunRequest& r) { r.target_fps = 1e300; }),
       "targetFps is too high to advance the sample time: "},
      {"negative startTime", app, with([](RunRequest& r) { r.start_time = -1; }),
       "startTime must be a finite number of seconds, not below 0: "},
      {"endless durationSec", app,
       with([](RunRequest& r) { r.duration_sec = std::numeric_limits<double>::infinity(); }),
       "durationSec must be a finite number of seconds, not below 0: "},
  };
  // Each refused start is surrounded by accepted ones. The accepted start that follows must get
  // exactly the previous id + 1, which shows the refusal used no number.
  Result<std::uint64_t> previous = start(app, fake_request());
  ASSERT_TRUE(previous) << previous.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::uint64_t> refused = start(c.app, c.request);
    // gtest evaluates the streamed message only when the assertion fails, that is when `refused`
    // holds an id, so the dereference never touches an error.
    ASSERT_FALSE(refused) << "accepted as run " << *refused;
    EXPECT_TRUE(refused.error().starts_with(c.refusal_start)) << refused.error();
    Result<std::uint64_t> next = start(app, fake_request());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, *previous + 1);
    previous = next;
  }
}

// The fake run thread polls its stop flag every 5 ms. stop_all_runs must set the flag, and the
// wait must see both the unregister and run_thread_ended.
TEST(RunRegistry, QuitStopsEveryRunAndWaitsForItsThread) {
  Watchdog watchdog(30s);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(register_run(9001, RunEntry{std::nullopt, stop}));
  run_thread_starting();
  std::thread run([stop] {
    while (!stop->load()) std::this_thread::sleep_for(5ms);
    unregister_run(9001);
    run_thread_ended();
  });
  stop_all_runs();
  EXPECT_TRUE(wait_for_runs_to_end(3s));
  run.join();
  // A run that never ends: the wait gives up after its bound.
  ASSERT_TRUE(register_run(9002, RunEntry{std::nullopt, std::make_shared<std::atomic<bool>>(false)}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_runs_to_end(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  unregister_run(9002);
  EXPECT_TRUE(wait_for_runs_to_end(1s));
}

// A worker that finds the run stopped ends without answering; when it was the
// last one, the wait sees the stop, not vanished workers.
TEST(RunTracker, WorkersEndingOnAStopAreAStopNotAFailure) {
  Watchdog watchdog(30s);
  auto [ftx, frx] = make_channel<SampledFrame>(4);
  auto [jtx, jrx] = make_unbounded_channel<InferenceJob>();
  auto [rtx, rrx] = make_unbounded_channel<InferenceResult>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  InferenceTracker tracker(std::move(frx), std::move(jtx), std::move(rrx), 1, 1, stop, nullptr);
  std::thread worker([&, jrx = std::move(jrx), rtx = std::move(rtx)]() mutable {
    auto job = jrx.recv();
    std::this_thread::sleep_for(20ms);
    stop->store(true);
    rtx.reset();  // ends without a result
  });
  PendingFrame frame;
  frame.frame_index = 3;
  AwaitedFrame awaited = tracker.await_frame_result(frame);
  worker.join();
  ASSERT_TRUE(awaited) << awaited.error();
  EXPECT_FALSE(awaited->has_value());
}
