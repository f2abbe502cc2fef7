// The stationary-ball filter over sequences of frames, and the polygon test.
#include "analysis/idle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/geometry.h"

namespace velmora::analysis {
namespace {

// Builds a detection with a fixed area of 40 and a default confidence of 0.9.
Detection at(double x, double y, double conf = 0.9) {
  return {.cx = x, .cy = y, .area = 40, .conf = conf};
}

struct Frame {
  double t;
  std::vector<Detection> detections;
  // The answer observe is expected to give for this frame.
  bool active;
};

struct Case {
  const char* name;
  bool enabled;
  std::optional<std::vector<Point>> polygon;
  double min_conf;
  std::vector<Frame> frames;
  // The count expected from ignored() after all frames, which the cases show to be a count of
  // detections rather than frames.
  std::uint64_t ignored;
  // The number of remembered spots expected after the last frame.
  std::size_t spots;
};

RunRequest request(const Case& c) {
  RunRequest r;
  r.idle_ignore_static = c.enabled;
  r.area_polygon = c.polygon;
  // Fixed at 2 s for every case, so a gap of more than 2 s between hits at a spot forgets it.
  r.idle_keep_alive_sec = 2;
  r.idle_hit_min_conf = c.min_conf;
  return r;
}

const std::vector<Point> kSquare = {{100, 100}, {200, 100}, {200, 200}, {100, 200}};

// Hits within a distance of 6 of a spot add to its count, and the fifth hit makes that detection
// stationary and ignored. A frame is active while any candidate is not ignored. Candidates need
// confidence at least min_conf and, with a polygon of four or more points, a place inside it.
// Out-of-order case: 5.0, 4.0, 4.5, 3.1 and 5.0 are each within 2 s of the previous hit, so 5.0 is
// the fifth hit. 2.9 is 2.1 s away and starts over.
TEST(IdleFilter, Sequences) {
  const std::vector<Case> cases = {
      {"disabled: any candidate is active",
       false, kSquare, 0.5,
       {{0.0, {at(150, 150)}, true}, {0.1, {at(150, 150)}, true}, {0.2, {at(50, 50)}, false},
        {0.3, {at(150, 150, 0.4)}, false}, {0.4, {}, false}, {0.5, {at(150, 150)}, true},
        {0.6, {at(150, 150)}, true}},
       0, 0},
      {"fifth hit at one place is stationary",
       true, std::nullopt, 0.5,
       {{0.0, {at(300, 300)}, true}, {0.1, {at(303, 302)}, true}, {0.2, {at(297, 301)}, true},
        {0.3, {at(300, 305)}, true}, {0.4, {at(301, 300)}, false}, {0.5, {at(300, 300)}, false}},
       2, 1},
      {"a 3 s gap forgets the spot",
       true, std::nullopt, 0.5,
       {{0.0, {at(300, 300)}, true}, {0.1, {at(300, 300)}, true}, {0.2, {at(300, 300)}, true},
        {0.3, {at(300, 300)}, true}, {3.3, {at(300, 300)}, true}},
       0, 1},
      {"distance 6.0 is the same spot, 6.001 is not",
       true, std::nullopt, 0.5,
       {{0.0, {at(300, 300), at(306, 300), at(300, 306), at(294, 300)}, true},
        {0.1, {at(300, 306.001)}, true}, {0.2, {at(300, 300)}, false}},
       1, 2},
      {"two candidates at one place hit twice",
       true, std::nullopt, 0.5,
       {{0.0, {at(10, 10), at(10, 10)}, true}, {0.1, {at(10, 10), at(10, 10)}, true},
        {0.2, {at(10, 10)}, false}},
       1, 1},
      {"stationary and fresh in one frame: active",
       true, std::nullopt, 0.5,
       {{0.0, {at(10, 10)}, true}, {0.1, {at(10, 10)}, true}, {0.2, {at(10, 10)}, true},
        {0.3, {at(10, 10)}, true}, {0.4, {at(10, 10), at(400, 400)}, true}},
       1, 2},
      {"three-point polygon is not used",
       true, std::vector<Point>{{0, 0}, {1, 0}, {0, 1}}, 0.5,
       {{0.0, {at(500, 500)}, true}},
       0, 1},
      {"conf equal to the minimum counts, NaN never",
       true, std::nullopt, 0.5,
       {{0.0, {at(10, 10, 0.5)}, true}, {0.1, {at(10, 10, std::nan(""))}, false},
        {0.2, {at(10, 10, 0.49)}, false}},
       0, 1},
      {"outside the polygon: not a candidate, never ignored",
       true, kSquare, 0.5,
       {{0.0, {at(50, 50)}, false}, {0.1, {at(50, 50)}, false}, {0.2, {at(50, 50)}, false},
        {0.3, {at(50, 50)}, false}, {0.4, {at(50, 50)}, false}, {0.5, {at(50, 50)}, false}},
       0, 0},
      {"out of time order: staleness by absolute difference",
       true, std::nullopt, 0.5,
       {{5.0, {at(10, 10)}, true}, {4.0, {at(10, 10)}, true}, {4.5, {at(10, 10)}, true},
        {3.1, {at(10, 10)}, true}, {5.0, {at(10, 10)}, false}, {2.9, {at(10, 10)}, true}},
       1, 1},
  };
  for (const Case& c : cases) {
    // A new filter per case, so no spots carry between cases.
    IdleFilter f(request(c));
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(f.observe(c.frames[i].detections, c.frames[i].t), c.frames[i].active)
          << c.name << ", frame " << i;
    }
    EXPECT_EQ(f.ignored(), c.ignored) << c.name;
    EXPECT_EQ(f.spots().size(), c.spots) << c.name;
  }
}

// Points 10 apart never share a spot, so 64 frames make 64 spots. The 65th spot evicts the one at
// x 0, leaving x 10 first and the new spot last with one hit.
TEST(IdleFilter, KeepsAtMost64SpotsDroppingTheOldest) {
  RunRequest r;
  r.idle_ignore_static = true;
  r.idle_keep_alive_sec = 100;
  r.idle_hit_min_conf = 0.1;
  IdleFilter f(r);
  for (int i = 0; i < 64; ++i) f.observe({at(i * 10.0, 0)}, 0.0);
  ASSERT_EQ(f.spots().size(), 64u);
  EXPECT_TRUE(f.observe({at(5000, 5000)}, 0.0));
  ASSERT_EQ(f.spots().size(), 64u);
  EXPECT_EQ(f.spots().front().x, 10.0);
  EXPECT_EQ(f.spots().back().x, 5000.0);
  EXPECT_EQ(f.spots().back().hits, 1u);
}

// Even-odd rule. In the U, (5,8) lies in the notch and is outside, (5,2) is below the notch and
// inside, and a polygon with no points contains nothing.
TEST(PointInPolygon, EvenOddRule) {
  const std::vector<Point> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const std::vector<Point> none;
  // A concave "U": the notch between x 4 and 6 above y 4 is outside.
  const std::vector<Point> u = {{0, 0}, {10, 0}, {10, 10}, {6, 10}, {6, 4}, {4, 4}, {4, 10}, {0, 10}};
  struct Case {
    Point p;
    const std::vector<Point>* polygon;
    bool inside;
  };
  const std::vector<Case> cases = {
      {{5, 5}, &square, true},    {{15, 5}, &square, false}, {{5, -1}, &square, false},
      {{0.5, 9.5}, &square, true}, {{5, 8}, &u, false},       {{2, 8}, &u, true},
      {{5, 2}, &u, true},          {{5, 5}, &none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(point_in_polygon(c.p, *c.polygon), c.inside) << c.p.x << "," << c.p.y;
  }
}

}  // namespace
}  // namespace velmora::analysis
