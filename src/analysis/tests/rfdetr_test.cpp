// Decoding RF-DETR outputs into detections and mapping ROI detections back.
#include "analysis/rfdetr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmora::analysis {
namespace {

// One query: its logits and its box (cx, cy, w, h) as fractions of the input.
struct Query {
  std::vector<float> logits;
  float bx, by, bw, bh;
};

// Logits are laid out row by row, width values per query, followed by four box values (cx, cy, w,
// h) per query in the same order.
Result<std::vector<Detection>> decode(const std::vector<Query>& queries, std::size_t width) {
  std::vector<float> logits, boxes;
  for (const Query& q : queries) {
    logits.insert(logits.end(), q.logits.begin(), q.logits.end());
    boxes.insert(boxes.end(), {q.bx, q.by, q.bw, q.bh});
  }
  return decode_detections(logits, width, boxes);
}

// A box of w x h pixels (640 space) centred at (cx, cy) pixels.
Query box(std::vector<float> logits, double cx, double cy, double w, double h) {
  // Pixel values in the 640 space are divided by 640 to become fractions.
  return {std::move(logits), static_cast<float>(cx / 640), static_cast<float>(cy / 640),
          static_cast<float>(w / 640), static_cast<float>(h / 640)};
}

struct Expected {
  double cx, cy, area, x1, y1, x2, y2;
};

TEST(Rfdetr, DecodesQueries) {
  // hi is sigmoid(4), the expected conf for a winning logit of 4.
  const double hi = 1.0 / (1.0 + std::exp(-4.0));
  struct Case {
    const char* name;
    std::vector<Query> queries;
    std::size_t width;
    std::vector<double> confs;  // of the detections, in order
  };
  // By these cases the last logit column is never scored: with width 3, the 9 in {-3, 4, 9} loses
  // to 4. sigmoid(0) = 0.5 passes while -0.0001 fails, so the 0.5 threshold is inclusive. A ratio
  // of 50 / 25 = 2 is rejected, while 45 / 25 = 1.8 passes. Boxes 120 wide 30 apart overlap 90 *
  // 120 = 10800 against a union of 18000, an IoU of 0.6. At 40 apart the IoU is 9600 / 19200 =
  // 0.5, which does not suppress.
  const std::vector<Case> cases = {
      {"W=2 scores column 0 only: 0 gives exactly 0.5",
       {box({0.0f, 5.0f}, 320, 320, 20, 20)}, 2, {0.5}},
      {"just below the threshold", {box({-0.0001f, 9.0f}, 320, 320, 20, 20)}, 2, {}},
      {"NaN logits never win", {box({NAN, NAN, 0.0f}, 320, 320, 20, 20)}, 3, {}},
      {"best class of several", {box({-3.0f, 4.0f, 9.0f}, 320, 320, 20, 20)}, 3, {hi}},
      {"3.2 x 3.2 is too small", {box({4.0f, 0}, 320, 320, 3.2, 3.2)}, 2, {}},
      {"25 x 50 is too thin (ratio 2)", {box({4.0f, 0}, 320, 320, 25, 50)}, 2, {}},
      {"25 x 45 passes (ratio 1.8)", {box({4.0f, 0}, 320, 320, 25, 45)}, 2, {hi}},
      {"IoU 0.6, same class: the higher score stays",
       {box({3.0f, 0}, 320, 320, 120, 120), box({4.0f, 0}, 350, 320, 120, 120)}, 2, {hi}},
      {"IoU 0.6, other class: both stay",
       {box({3.0f, -9.0f, 0}, 320, 320, 120, 120), box({-9.0f, 4.0f, 0}, 350, 320, 120, 120)}, 3,
       {hi, 1.0 / (1.0 + std::exp(-3.0))}},
      {"IoU exactly 0.5 suppresses nothing",
       {box({3.0f, 0}, 320, 320, 120, 120), box({4.0f, 0}, 360, 320, 120, 120)}, 2,
       {hi, 1.0 / (1.0 + std::exp(-3.0))}},
      {"sorted by conf", {box({1.0f, 0}, 100, 100, 20, 20), box({4.0f, 0}, 500, 500, 20, 20)}, 2,
       {hi, 1.0 / (1.0 + std::exp(-1.0))}},
  };
  for (const Case& c : cases) {
    auto r = decode(c.queries, c.width);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(r->size(), c.confs.size()) << c.name;
    for (std::size_t i = 0; i < c.confs.size(); ++i) {
      EXPECT_DOUBLE_EQ((*r)[i].conf, c.confs[i]) << c.name;
      // Decoded detections carry no pass. Only mapping adds one.
      EXPECT_FALSE((*r)[i].pass) << c.name;
    }
  }
}

TEST(Rfdetr, RoundsBoxesInThe640Space) {
  // A 0.01 box is 6.4 pixels centred on 320. That gives x1 = 316.8, rounded to 317, x2 = 323.2,
  // rounded to 323, and area 6.4 * 6.4 = 40.96, rounded to 41.
  auto r = decode({{{9.0f, 0}, 0.5f, 0.5f, 0.01f, 0.01f}}, 2);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const Detection& d = (*r)[0];
  EXPECT_EQ(d.cx, 320);
  EXPECT_EQ(d.cy, 320);
  EXPECT_EQ(d.area, 41);
  EXPECT_EQ(d.x1, 317);
  EXPECT_EQ(d.y1, 317);
  EXPECT_EQ(d.x2, 323);
  EXPECT_EQ(d.y2, 323);
}

TEST(Rfdetr, EqualScoresKeepQueryOrder) {
  auto r = decode({box({2.0f, 0}, 100, 100, 20, 20), box({2.0f, 0}, 300, 100, 20, 20),
                   box({2.0f, 0}, 500, 100, 20, 20)},
                  2);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].cx, 100);
  EXPECT_EQ((*r)[1].cx, 300);
  EXPECT_EQ((*r)[2].cx, 500);

  // Ties in conf keep their input order: 2 before 4, and 1 before 3.
  std::vector<Detection> list = {{.cx = 1, .conf = 0.6}, {.cx = 2, .conf = 0.9},
                                 {.cx = 3, .conf = 0.6}, {.cx = 4, .conf = 0.9}};
  sort_detections_by_conf(list);
  EXPECT_EQ(list[0].cx, 2);
  EXPECT_EQ(list[1].cx, 4);
  EXPECT_EQ(list[2].cx, 1);
  EXPECT_EQ(list[3].cx, 3);
}

TEST(Rfdetr, RejectsMismatchedOutputs) {
  struct Case {
    std::size_t logits, width, boxes;
    std::string error;
  };
  // Query counts are logits / width against boxes / 4. The last case rejects 601 logits even
  // though integer division gives 200 on both sides, because 601 is not a multiple of 3.
  const std::vector<Case> cases = {
      {10, 0, 40, "RF-DETR logits must have at least 2 columns; got width 0"},
      {10, 1, 40, "RF-DETR logits must have at least 2 columns; got width 1"},
      {600, 3, 1200, "RF-DETR logits and boxes disagree on num_queries: 200 vs 300"},
      {601, 3, 800, "RF-DETR logits and boxes disagree on num_queries: 200 vs 200"},
  };
  for (const Case& c : cases) {
    const std::vector<float> logits(c.logits, -5.0f), boxes(c.boxes, 0.1f);
    auto r = decode_detections(logits, c.width, boxes);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Box values beyond the last multiple of 4 are ignored.
  const std::vector<float> logits(6, -5.0f), boxes(14, 0.1f);
  auto r = decode_detections(logits, 2, boxes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(Rfdetr, MapsCropDetectionsIntoTheReferenceSpace) {
  // A 400x400 ROI at (600, 300), scaled 512 / 400 = 1.28 to fill the tensor with no padding.
  InferenceView v;
  v.kind = ViewKind::roi;
  v.src_x = 600;
  v.src_y = 300;
  v.src_w = 400;
  v.src_h = 400;
  v.scale = 1.28;
  v.scaled_w = v.scaled_h = 512;
  v.pad_x = v.pad_y = 0;
  const FrameLetterbox lb = frame_letterbox(1920, 1080);
  const std::vector<Detection> in = {
      {.cx = 320, .cy = 320, .area = 1600, .conf = 0.8, .x1 = 300, .y1 = 300, .x2 = 340, .y2 = 340},
      // 8 x 8 here is about 1.7 x 1.7 in the reference space: dropped.
      {.cx = 100, .cy = 100, .area = 64, .conf = 0.7, .x1 = 96, .y1 = 96, .x2 = 104, .y2 = 104},
  };
  // Worked x1: 300 in the 640 space becomes 240 in the tensor, then 240 / 1.28 + 600 = 787.5 frame
  // pixels, then 787.5 / 3 = 262.5, rounded to 263. The y values also add the letterbox pad of
  // 140: 487.5 / 3 + 140 = 302.5, rounded to 303. The 8.33 x 8.33 result gives area 69.
  const auto out = map_crop_detections(in, v, lb);
  ASSERT_EQ(out.size(), 1u);
  const Detection& d = out[0];
  EXPECT_EQ(d.x1, 263);
  EXPECT_EQ(d.y1, 303);
  EXPECT_EQ(d.x2, 271);
  EXPECT_EQ(d.y2, 311);
  EXPECT_EQ(d.cx, 267);
  EXPECT_EQ(d.cy, 307);
  EXPECT_EQ(d.area, 69);
  EXPECT_EQ(d.conf, 0.8);
  EXPECT_EQ(d.pass, std::optional<std::string>("crop"));
}

}  // namespace
}  // namespace velmora::analysis
