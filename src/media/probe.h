// What the export and the analysis need to know of a source video, read from
// ffprobe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace velmora::media {

struct SourceProbe {
  std::optional<double> fps;
  std::optional<std::uint64_t> video_bit_rate;
  std::optional<std::uint64_t> audio_bit_rate;
  std::optional<std::uint64_t> format_bit_rate;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::string> format_name;
  std::optional<std::string> pix_fmt;
  std::optional<std::string> color_transfer;
  std::optional<std::string> color_primaries;
  std::optional<std::string> color_space;
  std::optional<std::string> master_display;
  std::optional<std::string> max_cll;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // The container's duration in seconds, when ffprobe reports a finite one;
  // lets the pipeline leave out intervals that start past the end.
  std::optional<double> duration;
};

// Runs ffprobe on the source (and, for PQ sources, on its first frame's side
// data). Errors: "Failed to spawn ffprobe: {}", "ffprobe failed (exit {}): {}",
// "Invalid ffprobe JSON: {}".
Result<SourceProbe> probe_source(const std::string& ffprobe, const std::string& video);

// Reads ffprobe's JSON output (formats and streams) into a probe; the side-data
// probe is not run. Error: "Invalid ffprobe JSON: {}".
Result<SourceProbe> read_probe_output(std::string_view json_text);

// "num/den" as a quotient; none without a slash, with an unreadable part or a
// zero denominator.
std::optional<double> parse_rate(std::string_view text);

struct HdrSideData {
  std::optional<std::string> master_display;
  std::optional<std::string> max_cll;
};

// The mastering-display and content-light texts x265 takes, from the first
// frame's side data; none for anything unusable.
HdrSideData parse_hdr_side_data(std::string_view text);

// "+"? digits, fitting in 64 bits; anything else is none.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace velmora::media
