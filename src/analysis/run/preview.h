// The preview image of a delivered frame as the page receives it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/detection.h"
#include "analysis/preprocess.h"

namespace velmora::analysis {

// Draws the detections and the area on the 640x640 image, encodes it as a
// JPEG of quality 80 and gives its standard base64 text; none when the
// encoder fails.
std::optional<std::string> preview_jpeg_base64(RgbImage& image,
                                               const std::vector<Detection>& detections,
                                               const std::optional<std::vector<Point>>& area_polygon);

}  // namespace velmora::analysis
