// The delivery thread: finished frames arrive in frame order, get their
// preview JPEG (overlay drawn, base64), and leave in "results" messages of
// one to eight frames, a frame waiting about 100 ms (at most about 200 ms).
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "analysis/messages.h"
#include "analysis/preprocess.h"
#include "analysis/run/failure.h"
#include "analysis/run_state.h"
#include "common/channel.h"
#include "common/result.h"

namespace velmora::analysis {

// One frame for the delivery thread: its event without previewJpeg, and the
// 640x640 preview image when the sampler made one.
struct DeliveryItem {
  FrameEvent event;
  std::optional<RgbImage> preview;
};

inline constexpr std::size_t kMaxBatch = 8;
inline constexpr std::chrono::milliseconds kFlushInterval{100};

// The whole body of the thread; returns once the channel is closed and every
// received frame has been sent.
void delivery_loop(Receiver<DeliveryItem> items, std::optional<std::vector<Point>> area_polygon,
                   const EventSink& sink);

// Starts "analysis-deliv" with the loop. The receiver is released on every
// way out, so the coordinator's sends never block on a dead thread.
Result<std::thread> start_delivery_thread(Receiver<DeliveryItem> items,
                                          std::optional<std::vector<Point>> area_polygon,
                                          EventSink sink,
                                          std::shared_ptr<ThreadFailure> failure);

}  // namespace velmora::analysis
