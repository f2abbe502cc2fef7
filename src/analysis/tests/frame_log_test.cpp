// Clock texts and frame log lines.
#include "analysis/frame_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmora::analysis {
namespace {

TEST(FrameLog, ClockTexts) {
  struct Case {
    double t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "00:00:00.0"},
      {3725.25, "01:02:05.3"},
      {12.94, "00:00:12.9"},
      {12.97, "00:00:13.0"},  // the rounded tenth carries into the seconds
      {59.96, "00:01:00.0"},
      {3599.96, "01:00:00.0"},
      {36000, "10:00:00.0"},
      {360000, "100:00:00.0"},
      {-5, "00:00:00.0"},
      {std::nan(""), "00:00:00.0"},
      {std::numeric_limits<double>::infinity(), "18446744073709551615:00:00.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_clock(c.t), c.text) << c.t;
}

// A line shows at most three detections, each as confidence to three decimals, then the centre and
// the pass. A missing pass prints "?", 0.99951 prints as 1.000, and 1e21 is written out in full.
// Only run_full and run_crop are shown, in milliseconds with one decimal, in brackets that stay
// even when empty. No detections gives "miss", and the tag follows the frame number.
TEST(FrameLog, Lines) {
  const Detection d1{.cx = 320, .cy = 241, .conf = 0.91234, .pass = "full"};
  const Detection crop{.cx = 320.5, .cy = 1e21, .conf = 0.5, .pass = "crop"};
  const Detection bare{.cx = -3, .cy = 0, .conf = 0.99951};
  Timings full_only;
  full_only.run_full = 12.34;
  Timings both;
  both.run_full = 1.25;
  both.run_crop = 20;
  both.pre_full = 99;  // not shown
  struct Case {
    const char* name;
    std::uint64_t frame;
    double t;
    std::vector<Detection> detections;
    Timings timings;
    const char* tag;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"one detection", 42, 3725.25, {d1}, full_only, "",
       "[01:02:05.3] frame 42: 1 det, 0.912@(320,241)/full [full 12.3ms]"},
      {"five detections show three", 7, 0, {d1, crop, bare, d1, d1}, both, "",
       "[00:00:00.0] frame 7: 5 det, 0.912@(320,241)/full 0.500@(320.5,1000000000000000000000)/crop "
       "1.000@(-3,0)/? [full 1.2ms crop 20.0ms]"},
      {"miss without timings", 0, 0, {}, Timings{}, "", "[00:00:00.0] frame 0: miss []"},
      {"backfilled miss", 9, 12.97, {}, both, " (bf)",
       "[00:00:13.0] frame 9 (bf): miss [full 1.2ms crop 20.0ms]"},
      {"backfilled detection", 10, 1.5, {crop}, Timings{}, " (bf)",
       "[00:00:01.5] frame 10 (bf): 1 det, 0.500@(320.5,1000000000000000000000)/crop []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_frame_log_line(c.frame, c.t, c.detections, c.timings, c.tag), c.line)
        << c.name;
  }
}

}  // namespace
}  // namespace velmora::analysis
