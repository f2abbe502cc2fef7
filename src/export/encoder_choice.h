// Encoder families and hardware decoders, the probes that find which work on
// this machine (cached for the life of the process), and their FFmpeg
// arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/probe.h"

namespace velmora::video_export {

enum class EncoderFamily : std::uint8_t {
  nvenc = 0,
  qsv = 1,
  amf = 2,
  videotoolbox = 3,
  vaapi = 4,
  software = 5,
};

// Hwaccel indices; kSoftwareDecode means no "-hwaccel".
inline constexpr std::uint8_t kHwaccelVideotoolbox = 0;
inline constexpr std::uint8_t kHwaccelCuda = 1;
inline constexpr std::uint8_t kHwaccelD3d11va = 2;
inline constexpr std::uint8_t kHwaccelVaapi = 3;
inline constexpr std::uint8_t kSoftwareDecode = 255;

struct EncodeAttempt {
  std::uint8_t hwaccel = kSoftwareDecode;
  bool hevc = false;
  EncoderFamily family = EncoderFamily::software;
};

struct EncoderChoice {
  bool hevc = false;
  EncoderFamily family = EncoderFamily::software;
  bool operator==(const EncoderChoice&) const = default;
};

std::string_view family_description(EncoderFamily family);
std::string_view encoder_name(EncoderFamily family, bool hevc);
// "software", or "" for an index that names no method.
std::string_view hwaccel_name(std::uint8_t hwaccel);
// "software" or "hardware (cuda)", as the log lines show a decoder.
std::string decoder_label(std::uint8_t hwaccel);
// "software, fallback (libx264)", as the log lines show an encoder.
std::string encoder_label(EncoderFamily family, bool hevc);

std::vector<std::string> hwaccel_args(std::uint8_t hwaccel);
std::vector<std::string> encoder_args(bool hevc, EncoderFamily family,
                                      std::optional<std::uint64_t> target_bitrate);

// The first family whose test encode works (vaapi never, software without a
// test); cached per HDR flag.
EncoderChoice probe_encoders(const std::string& ffmpeg, bool hdr);

// The first hardware decoder that decodes the source's first half second
// (cuda, then d3d11va), or kSoftwareDecode; cached per codec and pixel format.
std::uint8_t probe_hwaccel(const std::string& ffmpeg, const media::SourceProbe& probe,
                           const std::string& video);

// Empties both caches, so tests can run the probes again with another ffmpeg.
void clear_probe_caches();

}  // namespace velmora::video_export
