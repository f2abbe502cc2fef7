// Cutting one interval into a freshly encoded segment, reading the source's
// keyframe times, and joining the segments by stream copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "export/color_plan.h"
#include "export/encoder_choice.h"

namespace velmora::video_export {

struct SegmentRequest {
  std::string ffmpeg;
  std::string video;
  double start = 0.0;     // as stored; may be negative
  double duration = 0.0;  // never below 0
  std::filesystem::path segment_path;
  std::optional<std::uint64_t> target_bitrate;
  ColorPlan colors;
  EncodeAttempt attempt;
  const std::vector<double>* keyframes = nullptr;  // may be null: no keyframes known
};

// Input seek point and the exact offset after it, in seconds.
struct SeekPlan {
  double seek = 0.0;
  double offset = 0.0;
};
SeekPlan plan_seek(double start, const std::vector<double>& keyframes);

// Keyframe times from "pts_time,flags" packet lines: the times of lines whose
// flags hold a "K", sorted, repeats removed.
std::vector<double> parse_packet_keyframes(std::string_view csv);
// Times from "pts_time" frame lines, in the order given.
std::vector<double> parse_frame_times(std::string_view csv);

// Sorted keyframe times of the first video stream; an error only when
// ffprobe cannot be started.
Result<std::vector<double>> probe_keyframes(const std::string& ffprobe, const std::string& video);

// The ffmpeg arguments of one segment (without the program).
std::vector<std::string> segment_args(const SegmentRequest& request);
Status extract_segment(const SegmentRequest& request);

std::vector<std::string> build_concat_list(const std::vector<std::filesystem::path>& segments);
Status concat_segments(const std::string& ffmpeg, const std::vector<std::filesystem::path>& segments,
                       const std::filesystem::path& list_path, const std::filesystem::path& output,
                       bool hdr);

// Succeeds when the segment file exists and ffprobe lists at least one stream
// in it: an encode that produced no frame leaves an MP4 with no stream.
Status check_segment(const std::string& ffprobe, std::size_t index,
                     const std::filesystem::path& segment);

// Six digits after the point, as the seek options take them.
std::string seconds_arg(double seconds);
// Last non-empty line of a child's standard error, trimmed.
std::string last_line(std::string_view text);

}  // namespace velmora::video_export
