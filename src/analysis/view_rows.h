// Filling the rows of one view's tensor from one frame. The column side of
// the bilinear sampling (which columns show the image, the byte offsets of
// their two neighbours and their weights) is the same for every row, so it is
// prepared once per view and frame and shared by all rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/preprocess.h"

namespace velmora::analysis {

// True when every position inside width x height can be read from the buffer.
bool frame_readable(const FramePixels& frame);

// A full-frame position clamped to the frame (full size), then into the
// decoded area (crop origin and size).
std::uint64_t decoded_index(std::int64_t p, std::uint64_t full, std::uint64_t crop,
                            std::uint64_t size);

class ViewRows {
 public:
  ViewRows(const InferenceView& view, const FramePixels& frame);

  // Row y (0..511) of the three planes of `tensor`.
  void fill(std::size_t y, std::span<float> tensor) const;

 private:
  void fill_columns(const std::uint8_t* row0, const std::uint8_t* row1, float fy,
                    std::size_t begin, std::size_t end, float* const planes[3]) const;

  InferenceView view_;
  FramePixels frame_;
  bool readable_ = false;
  // Columns [begin_, end_) show the image; the others are padding.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<std::size_t> off0_, off1_;  // byte offsets in a row of the decoded area
  std::vector<float> fx_;
  // The vector path reads 4 bytes at each offset, as 32-bit offsets, and
  // needs finite weights; empty when it cannot be used.
  std::vector<std::int32_t> vec_off0_, vec_off1_;
  std::size_t max_off_ = 0;
};

}  // namespace velmora::analysis
