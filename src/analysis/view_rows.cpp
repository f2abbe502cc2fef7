#include "analysis/view_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/numbers.h"

namespace velmora::analysis {

namespace {

// Normalised value of each byte value, per channel: the same f32 arithmetic
// as computing it per position.
struct NormalizeTable {
  float value[3][256];
  NormalizeTable() {
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) value[c][v] = engine::normalised_input(static_cast<float>(v), c);
    }
  }
};
const NormalizeTable& normalize_table() {
  static const NormalizeTable table;
  return table;
}

inline std::int64_t next_index(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1;
}

// Bilinear value limited to 0..255 and rounded half away from zero, then
// normalised; NaN stays NaN.
inline float blend(float a, float b, float d, float e, float fx, float fy, const float* table,
                   int c) {
  const float top = a + (b - a) * fx;
  const float bottom = d + (e - d) * fx;
  const float v = top + (bottom - top) * fy;
  if (v < 0.0f) return table[0];
  if (v > 255.0f) return table[255];
  if (v != v) return engine::normalised_input(v, c);
  int i = static_cast<int>(v);  // v >= 0: truncation is floor
  i += v - static_cast<float>(i) >= 0.5f;
  return table[i];
}

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Channel C of eight packed pixels (4 bytes each), as f32.
template <int C>
__attribute__((target("avx2"))) inline __m256 channel8(__m256i pixels) {
  const __m256i bytes = _mm256_and_si256(_mm256_srli_epi32(pixels, 8 * C), _mm256_set1_epi32(0xff));
  return _mm256_cvtepi32_ps(bytes);
}

// One channel of eight columns: the same f32 operations, in the same order,
// as `blend`, and the table's normalisation computed in place (faster than
// gathering from the table). The weights are finite and within [0, 1], so v
// is never NaN and the limits to 0..255 never act; they are kept as in
// `blend`.
template <int C>
__attribute__((target("avx2"))) inline void blend8(__m256i a, __m256i b, __m256i d, __m256i e,
                                                   __m256 fx, __m256 fy, float* out) {
  const __m256 fa = channel8<C>(a), fb = channel8<C>(b), fd = channel8<C>(d), fe = channel8<C>(e);
  const __m256 top = _mm256_add_ps(fa, _mm256_mul_ps(_mm256_sub_ps(fb, fa), fx));
  const __m256 bottom = _mm256_add_ps(fd, _mm256_mul_ps(_mm256_sub_ps(fe, fd), fx));
  __m256 v = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), fy));
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  __m256i i = _mm256_cvttps_epi32(v);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(i)), _mm256_set1_ps(0.5f),
                                  _CMP_GE_OQ);
  i = _mm256_sub_epi32(i, _mm256_castps_si256(up));  // all ones is -1
  const __m256 unit = _mm256_div_ps(_mm256_cvtepi32_ps(i), _mm256_set1_ps(255.0f));
  const __m256 n = _mm256_div_ps(_mm256_sub_ps(unit, _mm256_set1_ps(engine::kModelInputMean[C])),
                                 _mm256_set1_ps(engine::kModelInputStd[C]));
  _mm256_storeu_ps(out, n);
}

// Columns from `begin` in steps of eight; returns where it stopped. Each
// neighbour is read as 4 bytes into a staging row first: scalar loads beat
// the hardware gather here.
__attribute__((target("avx2"))) std::size_t fill_columns_avx2(
    const std::uint8_t* row0, const std::uint8_t* row1, const std::int32_t* off0,
    const std::int32_t* off1, const float* fx, float fy, std::size_t begin, std::size_t end,
    float* const planes[3]) {
  alignas(32) std::uint32_t staged[4][kModelSize];
  const std::size_t stop = begin + (end - begin) / 8 * 8;
  for (std::size_t x = begin; x < stop; ++x) {
    std::memcpy(&staged[0][x], row0 + off0[x], 4);
    std::memcpy(&staged[1][x], row0 + off1[x], 4);
    std::memcpy(&staged[2][x], row1 + off0[x], 4);
    std::memcpy(&staged[3][x], row1 + off1[x], 4);
  }
  const __m256 wy = _mm256_set1_ps(fy);
  for (std::size_t x = begin; x < stop; x += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&staged[0][x]));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&staged[1][x]));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&staged[2][x]));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&staged[3][x]));
    const __m256 wx = _mm256_loadu_ps(fx + x);
    blend8<0>(a, b, d, e, wx, wy, planes[0] + x);
    blend8<1>(a, b, d, e, wx, wy, planes[1] + x);
    blend8<2>(a, b, d, e, wx, wy, planes[2] + x);
  }
  return stop;
}
#endif

}  // namespace

bool frame_readable(const FramePixels& f) {
  if (f.width == 0 || f.height == 0) return false;
  const std::uint64_t max = std::numeric_limits<std::size_t>::max() / 3;
  if (f.width > max / f.height) return false;
  return f.pixels.size() >= f.width * f.height * 3;
}

std::uint64_t decoded_index(std::int64_t p, std::uint64_t full, std::uint64_t crop,
                            std::uint64_t size) {
  std::uint64_t q = p < 0 ? 0 : static_cast<std::uint64_t>(p);
  if (full > 0) q = std::min(q, full - 1);
  q = q < crop ? 0 : q - crop;
  return std::min(q, size - 1);
}

ViewRows::ViewRows(const InferenceView& view, const FramePixels& frame)
    : view_(view), frame_(frame), readable_(frame_readable(frame)) {
  if (!readable_) return;
  const double x_step = view.src_w / view.scaled_w;
  // The columns inside the image form one run, as xc grows.
  bool any = false;
  for (std::size_t x = 0; x < kModelSize; ++x) {
    const double xc = static_cast<double>(x) + 0.5;
    if (xc < view.pad_x || xc >= view.pad_x + view.scaled_w) continue;
    if (!any) begin_ = x;
    any = true;
    end_ = x + 1;
  }
  off0_.resize(kModelSize);
  off1_.resize(kModelSize);
  fx_.resize(kModelSize);
  bool finite = true;
  for (std::size_t x = begin_; x < end_; ++x) {
    const double xc = static_cast<double>(x) + 0.5;
    const double sx = (xc - view.pad_x) * x_step + view.src_x - 0.5;
    const double sx_floor = std::floor(sx);
    const std::int64_t x0 = saturating_cast<std::int64_t>(sx_floor);
    off0_[x] = decoded_index(x0, frame.full_width, frame.crop_x, frame.width) * 3;
    off1_[x] = decoded_index(next_index(x0), frame.full_width, frame.crop_x, frame.width) * 3;
    fx_[x] = static_cast<float>(sx - sx_floor);
    finite = finite && std::isfinite(fx_[x]);
    max_off_ = std::max({max_off_, off0_[x], off1_[x]});
  }
  if (finite && max_off_ + 4 <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    vec_off0_.assign(off0_.begin(), off0_.end());
    vec_off1_.assign(off1_.begin(), off1_.end());
  }
}

void ViewRows::fill(std::size_t y, std::span<float> tensor) const {
  float* const planes[3] = {tensor.data() + y * kModelSize,
                            tensor.data() + kPlaneValues + y * kModelSize,
                            tensor.data() + 2 * kPlaneValues + y * kModelSize};
  const float pad[3] = {padding_value(0), padding_value(1), padding_value(2)};
  const double yc = static_cast<double>(y) + 0.5;
  // A frame without readable pixels (zero width or height) is all padding.
  if (!readable_ || yc < view_.pad_y || yc >= view_.pad_y + view_.scaled_h) {
    for (int c = 0; c < 3; ++c) std::fill_n(planes[c], kModelSize, pad[c]);
    return;
  }
  const double sy = (yc - view_.pad_y) * (view_.src_h / view_.scaled_h) + view_.src_y - 0.5;
  const double sy_floor = std::floor(sy);
  const std::int64_t y0 = saturating_cast<std::int64_t>(sy_floor);
  const std::size_t row_bytes = frame_.width * 3;
  const std::uint8_t* row0 =
      frame_.pixels.data() +
      decoded_index(y0, frame_.full_height, frame_.crop_y, frame_.height) * row_bytes;
  const std::uint8_t* row1 =
      frame_.pixels.data() +
      decoded_index(next_index(y0), frame_.full_height, frame_.crop_y, frame_.height) * row_bytes;
  const float fy = static_cast<float>(sy - sy_floor);
  for (int c = 0; c < 3; ++c) {
    std::fill(planes[c], planes[c] + begin_, pad[c]);
    std::fill(planes[c] + end_, planes[c] + kModelSize, pad[c]);
  }
  fill_columns(row0, row1, fy, begin_, end_, planes);
}

void ViewRows::fill_columns(const std::uint8_t* row0, const std::uint8_t* row1, float fy,
                            std::size_t begin, std::size_t end, float* const planes[3]) const {
  const NormalizeTable& table = normalize_table();
  std::size_t x = begin;
#if defined(__x86_64__)
  // The vector path reads one byte past each pixel: a row holding the last
  // pixel of the buffer is left to the scalar path.
  const std::uint8_t* buffer_end = frame_.pixels.data() + frame_.pixels.size();
  const auto room = [&](const std::uint8_t* row) {
    return static_cast<std::size_t>(buffer_end - row) >= max_off_ + 4;
  };
  if (kHasAvx2 && !vec_off0_.empty() && std::isfinite(fy) && room(row0) && room(row1)) {
    x = fill_columns_avx2(row0, row1, vec_off0_.data(), vec_off1_.data(), fx_.data(), fy, begin,
                          end, planes);
  }
#endif
  for (; x < end; ++x) {
    const std::uint8_t* p00 = row0 + off0_[x];
    const std::uint8_t* p10 = row0 + off1_[x];
    const std::uint8_t* p01 = row1 + off0_[x];
    const std::uint8_t* p11 = row1 + off1_[x];
    for (int c = 0; c < 3; ++c) {
      planes[c][x] = blend(p00[c], p10[c], p01[c], p11[c], fx_[x], fy, table.value[c], c);
    }
  }
}

}  // namespace velmora::analysis
