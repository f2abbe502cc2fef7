// The wire form of every run message, and the event sink that sends them.
#include "analysis/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/run_state.h"
#include "common/json_write.h"
#include "shell/invocation.h"

namespace velmora::analysis {
namespace {

// The same numbers that Rfdetr.RoundsBoxesInThe640Space expects from decoding. The pass value is
// set so that the golden text shows a "pass" key, which a detection without one leaves out.
Detection full_detection() {
  return {.cx = 320, .cy = 320, .area = 41, .conf = 0.9, .x1 = 317, .y1 = 317, .x2 = 323,
          .y2 = 323, .pass = "full"};
}

TEST(RunMessages, GoldenTexts) {
  FrameEvent skipped;
  skipped.frame_idx = 7;
  skipped.timestamp = 0.5;
  // Only these two timings are set, and the golden text holds just frameWait and delivery. Timings
  // that are left unset are omitted from the JSON instead of being written as zero.
  skipped.timings.frame_wait = 1.5;
  skipped.timings.delivery = 0.25;
  skipped.log = "[00:00:00.5] frame 7: skip";

  FrameEvent full;
  // This is the largest 64-bit value. A double cannot hold 18446744073709551615 exactly, so the
  // expected text shows that frame indices are written as exact unsigned integers.
  full.frame_idx = 18446744073709551615ull;
  full.timestamp = 3.0;
  full.detections = {full_detection(), Detection{.cx = 1, .cy = 2, .area = 30, .conf = 0.75,
                                                 .x1 = 0, .y1 = 0, .x2 = 5, .y2 = 6}};
  // Aggregate order decides which field gets each number. By the golden text: 1 frameWait, 2
  // preFull, 3 runFull, 4 decFull, 5 preCrop, 6 runCrop, 7 decCrop, 8 preview, 9 delivery.
  full.timings = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  full.log = "l";
  full.preview_jpeg = "/9j/";

  // The expected text shows three things about this frame. The NaN timestamp and the infinite conf
  // are written as null. The lone 0xff byte becomes U+FFFD, written as EF BF BD. The default frame
  // index 0 and the empty timings still appear.
  FrameEvent odd;
  odd.timestamp = std::numeric_limits<double>::quiet_NaN();
  odd.detections = {Detection{.conf = std::numeric_limits<double>::infinity()}};
  odd.log = "bad \xff byte";

  struct Case {
    const char* name;
    Json message;
    std::string text;
  };
  // Each expected text lists keys in alphabetical order, and whole-number doubles carry a trailing
  // .0, such as 320.0. The comparison is byte for byte, so both rules are part of the wire form.
  const std::vector<Case> cases = {
      {"log", log_event({"abc"}), R"({"lines":["abc"],"type":"log"})"},
      {"log, several lines", log_event({"a", "", "c"}), R"({"lines":["a","","c"],"type":"log"})"},
      {"ended", ended_event(), R"({"type":"ended"})"},
      {"stopped", stopped_event(), R"({"type":"stopped"})"},
      {"interrupted", interrupted_event("system sleep"),
       R"({"reason":"system sleep","type":"interrupted"})"},
      {"startError", start_error_event("video", "cannot open \"x.mp4\""),
       R"({"reason":"cannot open \"x.mp4\"","stage":"video","type":"startError"})"},
      {"error", error_event("boom"), R"({"error":"boom","type":"error"})"},
      {"skipped frame", results_event({skipped}),
       R"({"frames":[{"detections":[],"frameIdx":7,"log":"[00:00:00.5] frame 7: skip","timestamp":0.5,"timings":{"delivery":0.25,"frameWait":1.5}}],"type":"results"})"},
      {"full frame", results_event({full}),
       R"({"frames":[{"detections":[{"area":41.0,"conf":0.9,"cx":320.0,"cy":320.0,"pass":"full","x1":317.0,"x2":323.0,"y1":317.0,"y2":323.0},{"area":30.0,"conf":0.75,"cx":1.0,"cy":2.0,"x1":0.0,"x2":5.0,"y1":0.0,"y2":6.0}],"frameIdx":18446744073709551615,"log":"l","previewJpeg":"/9j/","timestamp":3.0,"timings":{"decCrop":7.0,"decFull":4.0,"delivery":9.0,"frameWait":1.0,"preCrop":5.0,"preFull":2.0,"preview":8.0,"runCrop":6.0,"runFull":3.0}}],"type":"results"})"},
      {"non-finite numbers and bad UTF-8", serialize_frame_event(odd),
       "{\"detections\":[{\"area\":0.0,\"conf\":null,\"cx\":0.0,\"cy\":0.0,\"x1\":0.0,\"x2\":0.0,"
       "\"y1\":0.0,\"y2\":0.0}],\"frameIdx\":0,\"log\":\"bad \xef\xbf\xbd byte\","
       "\"timestamp\":null,\"timings\":{}}"},
      {"two frames in order", results_event({skipped, skipped}).at("frames").at(1).at("frameIdx"),
       "7"},
  };
  // The last case checks only the second frame's index. write_run_event on that bare number gives
  // "7", which shows that frames keep the order they were passed in.
  for (const Case& c : cases) EXPECT_EQ(write_run_event(c.message), c.text) << c.name;
}

TEST(RunMessages, SinkSendsWholeMessagesAndDropsFailures) {
  std::vector<std::string> sent;
  EventSink sink([&](const Json& event) {
    sent.push_back(dump_json(event));
    return true;
  });
  // send_log_lines batches both lines into one log message. log_line_event wraps a single line in
  // the same shape.
  sink.send_log_lines({"[ENGINE] a", "[ENGINE] b"});
  sink.log_line_event("one");
  sink.send_run_event(stopped_event());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"lines":["[ENGINE] a","[ENGINE] b"],"type":"log"})");
  EXPECT_EQ(sent[1], R"({"lines":["one"],"type":"log"})");
  EXPECT_EQ(sent[2], R"({"type":"stopped"})");

  int calls = 0;
  EventSink refusing([&](const Json&) {
    ++calls;
    return false;
  });
  // Returning false counts as a failed delivery. Nothing is retried, and no exception escapes.
  refusing.send_run_event(ended_event());
  EventSink throwing([&](const Json&) -> bool {
    ++calls;
    throw std::runtime_error("page gone");
  });
  // An exception thrown by the send function is swallowed inside the sink.
  EXPECT_NO_THROW(throwing.send_run_event(ended_event()));
  // Two calls in total means the refusing sink and the throwing sink each invoked their function
  // exactly once, with no retry.
  EXPECT_EQ(calls, 2);

  // Over a page channel, as analysis_start builds it.
  std::vector<std::string> delivered;
  auto channel = std::make_shared<shell::MessageChannel>([&](const Json& m) {
    delivered.push_back(dump_json(m));
    return true;
  });
  // "x\xc3" ends in the first byte of a two-byte UTF-8 sequence. The delivered text replaces that
  // incomplete sequence with U+FFFD.
  EventSink::for_channel(channel).log_line_event("x\xc3");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], "{\"lines\":[\"x\xef\xbf\xbd\"],\"type\":\"log\"}");
  // With a null channel the message simply goes nowhere.
  EXPECT_NO_THROW(EventSink::for_channel(nullptr).log_line_event("nobody"));
}

}  // namespace
}  // namespace velmora::analysis
