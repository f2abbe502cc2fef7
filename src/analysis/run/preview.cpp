#include "analysis/run/preview.h"

namespace velmora::analysis {

// TODO(preview): the overlay and JPEG module is not on main yet.
std::optional<std::string> preview_jpeg_base64(RgbImage& image,
                                               const std::vector<Detection>& detections,
                                               const std::optional<std::vector<Point>>& area_polygon) {
  return std::nullopt;
}

}  // namespace velmora::analysis
