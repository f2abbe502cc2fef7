// One sample of the video on its way from the decoder thread to the
// coordinator.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/preprocess.h"

namespace velmora::analysis {

struct SampledFrame {
  std::vector<ViewTensor> views;  // one per planned view, in plan order
  std::optional<RgbImage> preview;  // 640x640, on the preview cadence only
  std::uint64_t frame_index = 0;
  double timestamp = 0;
  FrameLetterbox letterbox;
};

}  // namespace velmora::analysis
