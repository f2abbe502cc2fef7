// The detector's input: one 1x3xNxN tensor of normalised RGB planes. The
// sampler fills it from decoded frames and the benchmark from its synthetic
// frame, both with these values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::engine {

inline constexpr std::size_t kModelInputSide = 512;
inline constexpr std::size_t kModelInputValues = 3 * kModelInputSide * kModelInputSide;  // 786,432

// Per channel (red, green, blue), on values scaled to [0, 1].
inline constexpr float kModelInputMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kModelInputStd[3] = {0.229f, 0.224f, 0.225f};

// The grey of every position outside the image.
inline constexpr std::uint8_t kModelInputGrey = 114;

// A channel value of 0..255 as the model reads it.
constexpr float normalised_input(float value, int channel) {
  return (value / 255.0f - kModelInputMean[channel]) / kModelInputStd[channel];
}

}  // namespace velmora::engine
