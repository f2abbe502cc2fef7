// The decoder thread of a run ("analysis-decode") and its frame sampling: it
// drives the ffmpeg decoder, holds the latest decoded frame, and for every
// sample time (startTime, then + 1/targetFps up to durationSec) sends the
// frame current at that time, with its view tensors and preview, to the
// coordinator over a channel of capacity 4.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/preprocess.h"
#include "analysis/registry.h"
#include "analysis/run/decoder.h"
#include "analysis/run/sampled_frame.h"
#include "analysis/run_request.h"
#include "analysis/run_state.h"
#include "common/channel.h"
#include "common/result.h"

namespace velmora::analysis {

// The capacity of the frame channel that the driver creates: the decoder
// waits while the coordinator is this many frames behind.
inline constexpr std::size_t kFrameChannelCapacity = 4;
inline constexpr std::size_t kOutcomeChannelCapacity = 1;
// Name of the decoder thread (fits Linux's 15 bytes as it is).
inline constexpr const char* kDecoderThreadName = "analysis-decode";

// The decoder's description (success) or its error text.
using DecoderOutcome = Result<std::string>;

// What the decoder thread owns. `ffmpeg` none: "bundled FFmpeg not found".
struct DecoderInputs {
  RunRequest request;
  std::optional<std::filesystem::path> ffmpeg;
  StopFlag stop;
  std::shared_ptr<RunProgress> progress;
  Sender<SampledFrame> frames;
};

// Refuses sampling values with which a run would never end or would run out
// of memory: startTime, targetFps and durationSec must be finite and not
// negative. The text names the field and its value.
Status check_sampling_request(const RunRequest& request);

// The body of "analysis-decode": runs decode_video, lets go of the frame
// sender (the coordinator then sees the channel close after the last frame),
// then sends the outcome; an outcome nobody waits for is dropped.
void decoder_thread(DecoderInputs inputs, Sender<DecoderOutcome> outcome);

// Starts decoder_thread on a thread named "analysis-decode" with the shared
// catch-all; the error is the OS text when the thread cannot be created. A
// thread that fails abnormally sends no outcome (the driver reports
// "decoder thread ended unexpectedly").
Result<std::thread> start_decoder_thread(DecoderInputs inputs, Sender<DecoderOutcome> outcome);

// decode_video without the outcome channel: the outcome is returned. The frame
// sender is released before it returns.
DecoderOutcome decode_video(DecoderInputs inputs);

// The sampling state of one run; decode_video feeds it the decoded frames.
class FrameSampler {
 public:
  FrameSampler(const RunRequest& request, StopFlag stop, std::shared_ptr<RunProgress> progress,
               Sender<SampledFrame> frames);

  // The rectangle ffmpeg decodes: the bounding box of the run's views with a
  // margin, on even coordinates.
  CropRect crop_rect(std::uint64_t full_width, std::uint64_t full_height) const;
  // The frame callback: samples the held frame, then holds this one.
  bool on_decoded_frame(const DecodedFrame& frame);
  // After a successful decode: the last frame serves the remaining sample
  // times (not after a stop or a failed send).
  void finish();
  // Lets go of the frame sender.
  void release_channel();

  bool send_failed() const { return send_failed_; }

 private:
  // An owned copy of the latest decoded frame; the buffer is reused.
  struct HeldFrame {
    std::vector<std::uint8_t> pixels;  // rows of width * 3 bytes, no gaps
    FramePixels geometry;              // its `pixels` view is set by view()
    std::int64_t pts_us = 0;
    std::optional<std::int64_t> duration_us;
    FramePixels view() const;
  };
  bool sample_decoded_frame(std::optional<std::int64_t> end_us);
  bool stopped() const;

  double t_;
  std::uint64_t next_index_;
  double step_;
  double duration_sec_;
  bool draw_preview_;
  bool crop_only_with_roi_;
  std::optional<std::vector<Point>> area_polygon_;
  std::optional<FrameLetterbox> letterbox_;
  std::vector<InferenceView> plan_;
  std::optional<HeldFrame> held_;
  bool send_failed_ = false;
  StopFlag stop_;
  std::shared_ptr<RunProgress> progress_;
  Sender<SampledFrame> frames_;
};

}  // namespace velmora::analysis
