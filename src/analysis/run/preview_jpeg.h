// What the delivery thread makes of a frame's 640x640 preview image: the
// detection boxes and the playing area drawn on it, a baseline JPEG of
// quality 80, and that JPEG as standard base64 for the "previewJpeg" field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/detection.h"
#include "analysis/preprocess.h"
#include "analysis/run_request.h"
#include "common/result.h"

namespace velmora::analysis {

inline constexpr int kPreviewJpegQuality = 80;

// Draws in place, in the preview's (= the reference space's) pixels: the
// boxes of the first five detections in green, two pixels thick inward, then
// the area polygon in yellow, one pixel thick, when it holds at least 4
// points. Polygon edges are clipped to the image before stepping, so far-off
// points cost nothing. An image that is not 640x640 RGB is left alone.
void draw_preview_overlay(RgbImage& image, const std::vector<Detection>& detections,
                          const std::optional<std::vector<Point>>& area_polygon);

// The image as a baseline JPEG file of quality 80, or the encoder's error.
Result<std::vector<std::uint8_t>> encode_preview_jpeg(const RgbImage& image);

// The overlay drawn, the image encoded, and the JPEG as standard base64 with
// "=" padding; nothing when the encoder fails (the frame goes without its
// preview).
std::optional<std::string> preview_jpeg_base64(RgbImage& image,
                                               const std::vector<Detection>& detections,
                                               const std::optional<std::vector<Point>>& area_polygon);

}  // namespace velmora::analysis
