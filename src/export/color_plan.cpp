/*
 * Chooses how the export describes the output's colours and what bit rate the encoders aim for,
 * both from a probed source. An HDR transfer keeps the source's colour description, with BT.2020
 * defaults. Anything else is written as BT.709 and flagged for conversion when the source names
 * another colour space. The bit rate is derived from the source's video or container rate, raised
 * for efficient codecs and capped by a per-pixel budget.
 */
#include "export/color_plan.h"

#include <algorithm>
#include <cmath>

namespace velmora::video_export {

namespace {

// Only these four transfer names count as HDR. A missing transfer counts as SDR.
bool is_hdr_transfer(const std::optional<std::string>& transfer) {
  if (!transfer) return false;
  return *transfer == "hlg" || *transfer == "smpte428" || *transfer == "smpte2084" ||
         *transfer == "arib-std-b67";
}

// Rounds half away from zero and saturates into the unsigned 64-bit range.
std::uint64_t round_to_u64(double value) {
  // NaN, zero and negative values give 0. The upper threshold is 2^64 as a double.
  if (std::isnan(value) || value <= 0.0) return 0;
  double r = std::round(value);
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

ColorPlan plan_output_colors(const media::SourceProbe& probe) {
  ColorPlan plan;
  if (is_hdr_transfer(probe.color_transfer)) {
    // A missing primaries or colour space falls back to the BT.2020 names, while the transfer
    // itself is always the source's.
    plan.primaries = probe.color_primaries.value_or("bt2020");
    plan.transfer = *probe.color_transfer;
    plan.matrix = probe.color_space.value_or("bt2020nc");
    plan.master_display = probe.master_display;
    plan.max_cll = probe.max_cll;
    plan.hdr = true;
    return plan;
  }
  plan.primaries = plan.transfer = plan.matrix = "bt709";
  // An absent or "unknown" colour space is not converted.
  plan.convert_to_bt709 =
      probe.color_space && *probe.color_space != "unknown" && *probe.color_space != "bt709";
  return plan;
}

std::optional<std::uint64_t> target_bitrate(const media::SourceProbe& probe, bool hdr) {
  std::uint64_t v = 0;
  if (probe.video_bit_rate) {
    v = *probe.video_bit_rate;
  } else if (probe.format_bit_rate) {
    // Without a video rate, the container rate minus the audio rate is used, assuming 128 kb/s
    // audio when unknown. Audio above the total gives 0 and thus no target.
    std::uint64_t audio = probe.audio_bit_rate.value_or(128000);
    v = audio > *probe.format_bit_rate ? 0 : *probe.format_bit_rate - audio;
  } else {
    return std::nullopt;
  }
  if (v == 0) return std::nullopt;

  const auto& codec = probe.video_codec;
  bool efficient_codec = codec && (*codec == "hevc" || *codec == "vp9" || *codec == "av1");
  // An SDR source in HEVC, VP9 or AV1 gets 1.5 times its rate.
  double factor = (!hdr && efficient_codec) ? 1.5 : 1.0;
  double t = static_cast<double>(v) * factor;

  if (probe.width && probe.height) {
    double f = probe.fps.value_or(30.0);
    if (!std::isnan(f)) f = std::clamp(f, 1.0, 240.0);
    // The cap is pixels per second times 0.25 bits, or 0.18 for HDR. For example, a 5,000,000 b/s
    // HEVC SDR source at 1920x1080 and 30 fps gives 7,500,000, under the cap of 15,552,000.
    double cap = static_cast<double>(*probe.width) * static_cast<double>(*probe.height) * f *
                 (hdr ? 0.18 : 0.25);
    // A NaN fps skips the clamp, makes the cap NaN and leaves the target uncapped.
    if (!std::isnan(cap)) t = std::min(t, cap);
  }
  return round_to_u64(t);
}

}  // namespace velmora::video_export
