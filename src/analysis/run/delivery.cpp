/*
 * Turns finished frames into batched "results" messages on a thread of its own. Each item gets its
 * preview JPEG encoded and its timings filled in. Frames collect until eight are pending, the
 * channel closes, or kFlushInterval has passed since the last flush. start_delivery_thread moves
 * the receiver, polygon, sink and failure slot into one shared block that the named thread owns.
 */
#include "analysis/run/delivery.h"

#include <memory>
#include <utility>

#include "analysis/run/preview_jpeg.h"
#include "analysis/run/thread_names.h"
#include "common/thread.h"

namespace velmora::analysis {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The preview time is set only when encoding succeeds; otherwise the event goes out without a
// JPEG. The delivery time includes the encode, and the preview image is freed right after it.
FrameEvent process(DeliveryItem item, const std::optional<std::vector<Point>>& polygon) {
  Clock::time_point t0 = Clock::now();
  FrameEvent event = std::move(item.event);
  if (item.preview) {
    if (std::optional<std::string> jpeg =
            preview_jpeg_base64(*item.preview, event.detections, polygon)) {
      event.preview_jpeg = std::move(*jpeg);
      event.timings.preview = ms_since(t0);
    }
    item.preview.reset();
  }
  event.timings.delivery = ms_since(t0);
  return event;
}

}  // namespace

void delivery_loop(Receiver<DeliveryItem> items, std::optional<std::vector<Point>> area_polygon,
                   const EventSink& sink) {
  std::vector<FrameEvent> pending;
  Clock::time_point last_flush = Clock::now();
  for (;;) {
    bool closed = false;
    // The wait is at most 100 ms, so a timeout still gets a flush check. A timeout with nothing
    // pending just waits again, and a close with nothing pending ends without an empty message.
    auto item = items.recv_until(Clock::now() + kFlushInterval);
    if (item) {
      pending.push_back(process(std::move(*item), area_polygon));
    } else if (item.error() == RecvError::Closed) {
      closed = true;
      if (pending.empty()) return;
    } else if (pending.empty()) {
      continue;
    }
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_flush);
    // Elapsed time counts from the last flush: a frame arriving 90 ms after it stays pending (90 <
    // 100), and the next wait of up to 100 ms flushes it at about 190 ms.
    if (pending.size() >= kMaxBatch || closed || since >= kFlushInterval) {
      sink.send_run_event(results_event(pending));
      pending.clear();
      last_flush = Clock::now();
      if (closed) return;
    }
  }
}

Result<std::thread> start_delivery_thread(Receiver<DeliveryItem> items,
                                          std::optional<std::vector<Point>> area_polygon,
                                          EventSink sink,
                                          std::shared_ptr<ThreadFailure> failure) {
  struct Owned {
    Receiver<DeliveryItem> items;
    std::optional<std::vector<Point>> polygon;
    EventSink sink;
    std::shared_ptr<ThreadFailure> failure;
  };
  auto owned = std::make_shared<Owned>(
      Owned{std::move(items), std::move(area_polygon), std::move(sink), std::move(failure)});
  return spawn_named(kDeliveryThreadName, [owned] {
    run_thread_body(kDeliveryThreadName, owned->failure.get(), [&] {
      delivery_loop(std::move(owned->items), std::move(owned->polygon), owned->sink);
    });
    // Releases whatever receiver the shared block still holds, in case the body did not take it,
    // so the channel ends with the thread.
    owned->items.reset();
  });
}

}  // namespace velmora::analysis
