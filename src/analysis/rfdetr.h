// Turns one RF-DETR inference of one view into ball detections, and maps the
// detections of an ROI view back into the frame's reference space.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "analysis/detection.h"
#include "analysis/preprocess.h"
#include "common/result.h"

namespace velmora::analysis {

// Logits: Q rows of `width` values; boxes: Q rows of (cx, cy, w, h) as
// fractions of the model input. Detections in the view's 640 space, highest
// conf first, without pass.
Result<std::vector<Detection>> decode_detections(std::span<const float> logits, std::size_t width,
                                                 std::span<const float> boxes);

// Detections of an ROI view, in the frame's reference space, with pass
// "crop"; those that fail the size and shape filters there are dropped.
std::vector<Detection> map_crop_detections(const std::vector<Detection>& detections,
                                           const InferenceView& view,
                                           const FrameLetterbox& letterbox);

}  // namespace velmora::analysis
