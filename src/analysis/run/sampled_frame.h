// One sample of a run on its way from the decoder thread to the coordinator:
// the model inputs of the frame current at the sample time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/preprocess.h"

namespace velmora::analysis {

struct SampledFrame {
  std::vector<ViewTensor> views;  // one per planned view, in plan order
  std::optional<RgbImage> preview;  // 640x640, only on frame indices divisible by 15 with drawPreview
  std::uint64_t frame_index = 0;  // counted from the request's startFrame
  double timestamp = 0;           // the sample time t, seconds in the video
  FrameLetterbox letterbox;       // the frame's placement in the reference space
};

}  // namespace velmora::analysis
