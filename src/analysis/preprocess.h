// The frame's placement in the 640x640 reference space, the model's input
// views of a frame, their normalised 1x3x512x512 tensors, and the 640x640
// preview image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "analysis/run_request.h"
#include "engine/model_input.h"

namespace velmora::analysis {

inline constexpr double kReferenceSide = 640.0;
inline constexpr std::size_t kModelSize = engine::kModelInputSide;
inline constexpr double kModelSide = static_cast<double>(kModelSize);
inline constexpr std::size_t kPlaneValues = kModelSize * kModelSize;  // 262144
inline constexpr std::size_t kTensorValues = 3 * kPlaneValues;        // 786432
inline constexpr std::size_t kPreviewSide = 640;

// The normalised grey of every position outside the image.
float padding_value(int channel);

// Where the whole frame sits in the reference space.
struct FrameLetterbox {
  double width = 0;
  double height = 0;
  double scale = 0;
  double pad_x = 0;
  double pad_y = 0;
};
FrameLetterbox frame_letterbox(double width, double height);

enum class ViewKind { full, roi };

struct InferenceView {
  ViewKind kind = ViewKind::full;
  double src_x = 0;
  double src_y = 0;
  double src_w = 0;
  double src_h = 0;
  double scale = 0;
  double scaled_w = 0;
  double scaled_h = 0;
  double pad_x = 0;
  double pad_y = 0;
};

// A decoded frame as preprocessing reads it: the decoded area (packed RGB rows
// of width*3 bytes) of a full frame of full_width x full_height pixels, whose
// top-left corner lies at (crop_x, crop_y). Read in place, never copied.
struct FramePixels {
  std::span<const std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t crop_x = 0;
  std::uint64_t crop_y = 0;
  std::uint64_t full_width = 0;
  std::uint64_t full_height = 0;
};

// Tensor storage: blocks of one tensor's size are recycled (a few are kept),
// because a fresh 3 MiB block per view and frame costs more in page faults
// than filling it. New elements are left uninitialised: every value of a
// tensor is written by its rows.
float* acquire_tensor_block(std::size_t n);
void release_tensor_block(float* p, std::size_t n);

template <class T>
struct TensorAllocator {
  using value_type = T;
  TensorAllocator() = default;
  template <class U>
  TensorAllocator(const TensorAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if constexpr (std::is_same_v<T, float>) return acquire_tensor_block(n);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if constexpr (std::is_same_v<T, float>) {
      release_tensor_block(p, n);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
  template <class U>
  bool operator==(const TensorAllocator<U>&) const {
    return true;
  }
};
using TensorData = std::vector<float, TensorAllocator<float>>;

struct ViewTensor {
  InferenceView view;
  TensorData data;  // kTensorValues, planar R, G, B
  double prep_ms = 0;
};

struct Rgb {
  float r = 0;
  float g = 0;
  float b = 0;
};

// An RGB image, rows from the top without gaps.
struct RgbImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// One or two views: the full view and/or the ROI around the area polygon.
std::vector<InferenceView> plan_views(const FrameLetterbox& letterbox,
                                      const std::optional<std::vector<Point>>& area_polygon,
                                      bool crop_only_with_roi);

// One tensor per view, in plan order; rows are filled on the data-parallel pool.
std::vector<ViewTensor> build_view_tensors(const std::vector<InferenceView>& plan,
                                           const FramePixels& frame);

// Fills row y (0..511) of the three planes of `tensor` for `view`.
void normalize_view_row(const InferenceView& view, const FramePixels& frame, std::size_t y,
                        std::span<float> tensor);

// The pixel at a full-frame position, clamped into the decoded area. A frame
// without pixels reads as grey 114, which normalises to the padding value.
Rgb sample_pixel(const FramePixels& frame, std::int64_t x, std::int64_t y);

// The n x n letterboxed preview; grey 114 outside the decoded area.
RgbImage letterbox_preview(const FramePixels& frame, std::size_t n);

}  // namespace velmora::analysis
