// How the output's colours are described, and the encoders' bit-rate target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media/probe.h"

namespace velmora::video_export {

struct ColorPlan {
  std::string primaries;
  std::string transfer;
  std::string matrix;
  std::optional<std::string> master_display;
  std::optional<std::string> max_cll;
  bool hdr = false;
  bool convert_to_bt709 = false;
};

ColorPlan plan_output_colors(const media::SourceProbe& probe);

// Bits per second for bit-rate mode; none means fixed-quality encoding.
std::optional<std::uint64_t> target_bitrate(const media::SourceProbe& probe, bool hdr);

}  // namespace velmora::video_export
