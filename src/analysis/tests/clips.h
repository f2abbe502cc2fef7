// Small generated clips for the decoder tests: every frame shows its own index
// as 16 black or white 4-pixel blocks, so a frame read back tells which one it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/numbers.h"
#include "common/process.h"

namespace velmora::analysis::testing {

inline constexpr int kIndexWidth = 64;
inline constexpr int kIndexHeight = 16;
inline constexpr int kIndexFps = 25;

inline std::filesystem::path real_ffmpeg() { return std::filesystem::path(VELMORA_BIN_DIR) / "ffmpeg"; }

// Runs the real ffmpeg to its end (2 minutes at most); false with a test failure otherwise.
inline bool run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-v", "error", "-y"});
  auto out = run_process({.program = real_ffmpeg().string(), .args = args,
                          .timeout = std::chrono::seconds(120)});
  if (!out) {
    ADD_FAILURE() << "ffmpeg: " << out.error();
    return false;
  }
  if (!out->status.success()) ADD_FAILURE() << "ffmpeg: " << lossy_utf8(out->stderr_bytes);
  return out->status.success();
}

// A lossless 64x16 clip at 25 fps of `seconds`, frame n showing n; `extra`
// goes before the output name (metadata, for example).
inline std::filesystem::path index_clip(const std::filesystem::path& out, double seconds,
                                        std::vector<std::string> extra = {}) {
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "nullsrc=s=64x16:r=25:d=" + std::to_string(seconds) +
          ",format=gray,geq=lum='255*mod(floor(N/pow(2,floor(X/4))),2)'",
      "-c:v", "ffv1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  run_ffmpeg(args);
  return out;
}

// The index an index-clip frame shows (packed RGB, `stride` bytes per row).
inline int shown_index(std::span<const std::uint8_t> rgb, std::uint64_t stride) {
  int value = 0;
  for (int b = 0; b < 16; ++b) {
    if (rgb[8 * stride + (b * 4 + 2) * 3] > 128) value |= 1 << b;
  }
  return value;
}

}  // namespace velmora::analysis::testing
