/*
 * Turns decoded video frames into timed samples for the coordinator. decode_video checks the
 * request, opens the FFmpeg decoder with crop_rect as its crop callback and on_decoded_frame as
 * its per-frame callback, then calls finish. Each frame is held until the next one arrives, which
 * fixes where the held frame ends. sample_decoded_frame then sends one SampledFrame for each
 * sample time t in that span, adding 1/targetFps each time. The letterbox and view plan come from
 * the first frame's full size and are reused for the rest of the run.
 */
#include "analysis/run/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/numbers.h"
#include "common/thread.h"

namespace velmora::analysis {

namespace {

// Stops a frame index at the top of the range instead of wrapping it to 0.
std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Lifts the shared mark to value unless it already holds more; a failed compare_exchange_weak
// reloads seen, so the loop ends once the mark is at least value.
void raise_to(std::atomic<std::uint64_t>& mark, std::uint64_t value) {
  std::uint64_t seen = mark.load();
  while (seen < value && !mark.compare_exchange_weak(seen, value)) {
  }
}

// Negative values, zero and NaN give 0, since !(v > 0) is true for NaN; values at or above limit
// give limit, and others are truncated.
std::uint64_t clamp_to(double v, std::uint64_t limit) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint64_t>(v);
}

Status check_time(const char* key, double value) {
  if (std::isfinite(value) && value >= 0) return {};
  return fail(fmt::format("{} must be a finite number of seconds, not below 0: {}", key,
                          format_f64(value)));
}

}  // namespace

// Returns the first failing check, in the order startTime, durationSec, targetFps; a targetFps of
// 0 passes here. Example: with a range end of 1e6 and targetFps 1e12, the step of 1e-12 is below
// the spacing of doubles near 1e6 (about 1.2e-10), so far + step == far and the request fails.
Status check_sampling_request(const RunRequest& request) {
  if (auto ok = check_time("startTime", request.start_time); !ok) return ok;
  if (auto ok = check_time("durationSec", request.duration_sec); !ok) return ok;
  const double fps = request.target_fps;
  if (!std::isfinite(fps) || fps < 0) {
    return fail(fmt::format("targetFps must be a finite number, not below 0: {}", format_f64(fps)));
  }
  // The sample time grows by adding 1/targetFps; a step below the spacing of
  // doubles near the range's end would leave it standing still.
  if (fps > 0) {
    const double step = 1.0 / fps;
    const double far = std::max(request.start_time, request.duration_sec);
    if (!(far + step > far)) {
      return fail(fmt::format("targetFps is too high to advance the sample time: {}",
                              format_f64(fps)));
    }
  }
  return {};
}

FramePixels FrameSampler::HeldFrame::view() const {
  FramePixels frame = geometry;
  frame.pixels = pixels;
  return frame;
}

FrameSampler::FrameSampler(const RunRequest& request, StopFlag stop,
                           std::shared_ptr<RunProgress> progress, Sender<SampledFrame> frames)
    : t_(request.start_time),
      next_index_(request.start_frame),
      step_(1.0 / request.target_fps),
      duration_sec_(request.duration_sec),
      draw_preview_(request.draw_preview),
      crop_only_with_roi_(request.crop_only_with_roi),
      area_polygon_(request.area_polygon),
      stop_(std::move(stop)),
      progress_(std::move(progress)),
      frames_(std::move(frames)) {}

bool FrameSampler::stopped() const { return stop_ && stop_->load(); }

// Covers every planned view with a one-pixel margin, clamped to the frame, with the origin rounded
// down to even and the size rounded up to even. Example: views spanning x 102.5..300.2 give left
// 101 and right 302, so x is 100 and width 202. With no views, the width and height come out as 0.
CropRect FrameSampler::crop_rect(std::uint64_t full_width, std::uint64_t full_height) const {
  const auto lb = frame_letterbox(static_cast<double>(full_width), static_cast<double>(full_height));
  const auto plan = plan_views(lb, area_polygon_, crop_only_with_roi_);
  std::uint64_t left = full_width;
  std::uint64_t top = full_height;
  std::uint64_t right = 0;
  std::uint64_t bottom = 0;
  for (const InferenceView& v : plan) {
    left = std::min(left, clamp_to(std::floor(v.src_x) - 1, full_width));
    top = std::min(top, clamp_to(std::floor(v.src_y) - 1, full_height));
    right = std::max(right, clamp_to(std::ceil(v.src_x + v.src_w) + 1, full_width));
    bottom = std::max(bottom, clamp_to(std::ceil(v.src_y + v.src_h) + 1, full_height));
  }
  CropRect crop;
  crop.x = std::min(left, full_width) & ~std::uint64_t{1};
  crop.y = std::min(top, full_height) & ~std::uint64_t{1};
  auto even_up = [](std::uint64_t v) { return v + (v & 1); };
  crop.width = std::min(even_up(right > crop.x ? right - crop.x : 0), full_width - crop.x);
  crop.height = std::min(even_up(bottom > crop.y ? bottom - crop.y : 0), full_height - crop.y);
  return crop;
}

// Returns false to end decoding: when a send fails, when the run is stopped, or when the sample
// time has reached durationSec.
bool FrameSampler::on_decoded_frame(const DecodedFrame& frame) {
  if (progress_) progress_->decoded.fetch_add(1);
  if (!letterbox_) {
    letterbox_ = frame_letterbox(static_cast<double>(frame.full_width),
                                 static_cast<double>(frame.full_height));
    plan_ = plan_views(*letterbox_, area_polygon_, crop_only_with_roi_);
  }
  if (held_) {
    // The held frame ends where its duration says, else where this one starts.
    std::int64_t end = frame.pts_us;
    // If the sum overflows, end is pinned to the largest int64. Otherwise the builtin has already
    // stored pts + duration in end.
    if (held_->duration_us && *held_->duration_us > 0 &&
        __builtin_add_overflow(held_->pts_us, *held_->duration_us, &end)) {
      end = std::numeric_limits<std::int64_t>::max();
    } else if (!held_->duration_us || *held_->duration_us <= 0) {
      end = frame.pts_us;
    }
    if (!sample_decoded_frame(end)) {
      send_failed_ = true;
      return false;
    }
  }
  // Checked only after the held frame has been sampled up to this frame's start, so no sample time
  // before the boundary is lost.
  if (stopped() || t_ >= duration_sec_) return false;

  if (!held_) held_.emplace(HeldFrame{});
  HeldFrame& h = *held_;
  // Rows are copied without the decoder's stride padding, so the held buffer is packed at width*3
  // bytes per row; its storage is reused from frame to frame.
  const std::size_t row = frame.width * 3;
  h.pixels.resize(row * frame.height);
  for (std::uint64_t y = 0; y < frame.height; ++y) {
    std::copy_n(frame.data.data() + y * frame.stride, row, h.pixels.data() + y * row);
  }
  h.geometry = FramePixels{.width = frame.width,
                           .height = frame.height,
                           .crop_x = frame.crop_x,
                           .crop_y = frame.crop_y,
                           .full_width = frame.full_width,
                           .full_height = frame.full_height};
  h.pts_us = frame.pts_us;
  h.duration_us = frame.duration_us;
  return true;
}

// Sends samples while t < durationSec. An end time is exclusive: a sample time equal to it belongs
// to the next frame. Example: a frame at pts 0 lasting 40000 us at 50 fps serves t = 0 and 0.02,
// then stops at 0.04. Returns false only when the send fails.
bool FrameSampler::sample_decoded_frame(std::optional<std::int64_t> end_us) {
  const FramePixels pixels = held_->view();
  while (t_ < duration_sec_) {
    if (end_us && t_ * 1'000'000.0 >= static_cast<double>(*end_us)) return true;
    // Checked per sample: the last frame of a short video may serve many.
    if (stopped()) return true;
    SampledFrame sample;
    sample.views = build_view_tensors(plan_, pixels);
    // Only every fifteenth frame index gets a preview image.
    if (draw_preview_ && next_index_ % 15 == 0) {
      sample.preview = letterbox_preview(pixels, kPreviewSide);
    }
    sample.frame_index = next_index_;
    sample.timestamp = t_;
    sample.letterbox = *letterbox_;
    // The progress mark counts this index before the send, so it may run one sample ahead of what
    // the coordinator has received.
    if (progress_) raise_to(progress_->sampled_mark, saturating_inc(next_index_));
    if (!frames_.send(std::move(sample))) return false;
    next_index_ = saturating_inc(next_index_);
    const double next = t_ + step_;
    // A step lost in rounding would serve this time for ever.
    if (!(next > t_)) {
      t_ = duration_sec_;
      return true;
    }
    t_ = next;
  }
  return true;
}

// The last held frame has no successor to end it, so it serves every remaining time up to
// durationSec. This is skipped after a failed send, after a stop, or when no frame ever arrived.
void FrameSampler::finish() {
  if (send_failed_ || stopped() || !held_ || !letterbox_) return;
  (void)sample_decoded_frame(std::nullopt);
}

// Dropping the sender lets the receiving side see the end of the frames.
void FrameSampler::release_channel() { frames_.reset(); }

DecoderOutcome decode_video(DecoderInputs inputs) {
  FrameSampler sampler(inputs.request, inputs.stop, inputs.progress, std::move(inputs.frames));
  if (!inputs.ffmpeg) return fail("bundled FFmpeg not found");
  if (auto ok = check_sampling_request(inputs.request); !ok) return fail(ok.error());
  // Without a stop flag, the decoder watches a static flag that always stays false.
  static const std::atomic<bool> never_stopped{false};
  const std::atomic<bool>& stop = inputs.stop ? *inputs.stop : never_stopped;
  auto result = open_ffmpeg_decoder(
      *inputs.ffmpeg, inputs.request.video_path, inputs.request.start_time,
      [&](std::uint64_t w, std::uint64_t h) { return sampler.crop_rect(w, h); }, stop,
      [&](const DecodedFrame& frame) { return sampler.on_decoded_frame(frame); });
  // On a decoder error, the held frame is not sampled, and the error becomes the outcome.
  if (!result) return result;
  sampler.finish();
  return result;
}

void decoder_thread(DecoderInputs inputs, Sender<DecoderOutcome> outcome) {
  DecoderOutcome result = decode_video(std::move(inputs));
  // decode_video has let go of the frame sender: the coordinator sees the end
  // of the frames before the driver reads the outcome.
  (void)outcome.send(std::move(result));
}

// The lambda is mutable so that it can move its captured inputs and sender into decoder_thread.
Result<std::thread> start_decoder_thread(DecoderInputs inputs, Sender<DecoderOutcome> outcome) {
  return spawn_named(kDecoderThreadName,
                     [inputs = std::move(inputs), outcome = std::move(outcome)]() mutable {
                       decoder_thread(std::move(inputs), std::move(outcome));
                     });
}

}  // namespace velmora::analysis
