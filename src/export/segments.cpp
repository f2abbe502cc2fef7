/*
 * Builds and runs the ffmpeg and ffprobe commands of an export. segment_args turns a
 * SegmentRequest into one encode: the plan_seek seek, decoder arguments, a filter chain for pixel
 * format and optional color conversion, encoder and color tags, and fixed AAC audio.
 * extract_segment runs that command, and check_segment confirms the file exists and lists a
 * stream. probe_keyframes supplies plan_seek's keyframe times from packet flags, or else from key
 * frames. concat_segments writes the list file and joins the segments by stream copy.
 */
#include "export/segments.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "common/numbers.h"
#include "common/text.h"
#include "media/child.h"
#include "export/export_log.h"
#include "common/text.h"

namespace velmora::video_export {

namespace fs = std::filesystem;

namespace {

double raise_to_zero(double v) { return (std::isnan(v) || v < 0.0) ? 0.0 : v; }

std::string pixel_format(const EncodeAttempt& attempt) {
  // Ten-bit HEVC uses yuv420p10le for the software encoder and p010le for the others. Eight-bit
  // output uses nv12 for qsv, amf and vaapi, and yuv420p otherwise.
  if (attempt.hevc) return attempt.family == EncoderFamily::software ? "yuv420p10le" : "p010le";
  switch (attempt.family) {
    case EncoderFamily::qsv:
    case EncoderFamily::amf:
    case EncoderFamily::vaapi: return "nv12";
    default: return "yuv420p";
  }
}

std::string filter_chain(const SegmentRequest& r) {
  std::string chain = "format=" + pixel_format(r.attempt);
  if (r.attempt.family == EncoderFamily::vaapi) chain += ",hwupload";
  // The conversion is placed before the format step. A vaapi attempt with conversion gives
  // "scale=out_color_matrix=bt709:out_range=tv,format=nv12,hwupload".
  if (r.colors.convert_to_bt709) chain = "scale=out_color_matrix=bt709:out_range=tv," + chain;
  return chain;
}

std::string x265_params(const ColorPlan& plan) {
  std::string params = fmt::format("colorprim={}:transfer={}:colormatrix={}:repeat-headers=1",
                                   plan.primaries, plan.transfer, plan.matrix);
  if (plan.master_display) {
    params += fmt::format(":hdr10=1:master-display={}", *plan.master_display);
    // max-cll is written only together with master-display metadata.
    if (plan.max_cll) params += fmt::format(":max-cll={}", *plan.max_cll);
  }
  return params;
}

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

// Fixed notation with six decimals: 1.5 becomes "1.500000", and tiny values never take exponent
// form.
std::string seconds_arg(double seconds) { return fmt::format("{:.6f}", seconds); }

std::string last_line(std::string_view text) {
  auto lines = split_lines(text);
  // Only the final line is kept, trimmed; if it is blank, the result is empty.
  if (lines.empty()) return {};
  return std::string(trim(lines.back()));
}

// Seeks the input to the last keyframe at or before the start and leaves the rest as an output
// offset. Start 12.4 with keyframes [0, 10, 20] gives seek 10 and offset 2.4; with no keyframes it
// gives seek 12. A start of 0, below 0 or NaN gives seek 0 and offset 0.
SeekPlan plan_seek(double start, const std::vector<double>& keyframes) {
  double s = raise_to_zero(start);
  if (!(s > 0.0)) return {};
  double seek = 0.0;
  if (!keyframes.empty()) {
    // upper_bound counts the keyframes at or below s and needs the list in ascending order.
    auto count = std::upper_bound(keyframes.begin(), keyframes.end(), s) - keyframes.begin();
    // No keyframe at or before the start: decode from the first one.
    seek = count > 0 ? keyframes[static_cast<std::size_t>(count - 1)] : keyframes.front();
  } else {
    seek = std::floor(s);
  }
  // If the start lies before the first keyframe, the offset comes out negative and is raised to 0.
  return {seek, raise_to_zero(s - seek)};
}

// Each line is "pts_time,flags", and only lines whose flags contain K are kept. "0.5,K__" yields
// 0.5, while "2.0,___" is dropped. The times come back sorted with duplicates removed.
std::vector<double> parse_packet_keyframes(std::string_view csv) {
  std::vector<double> times;
  for (auto raw : split_lines(csv)) {
    auto line = trim(raw);
    if (line.empty()) continue;
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    if (line.substr(comma + 1).find('K') == std::string_view::npos) continue;
    auto value = parse_f64(trim(line.substr(0, comma)));
    if (value && std::isfinite(*value)) times.push_back(*value);
  }
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  return times;
}

// Takes the field before the first comma, or the whole line, and keeps the times in the order
// received.
std::vector<double> parse_frame_times(std::string_view csv) {
  std::vector<double> times;
  for (auto raw : split_lines(csv)) {
    auto line = trim(raw);
    auto comma = line.find(',');
    auto part = trim(comma == std::string_view::npos ? line : line.substr(0, comma));
    if (part.empty()) continue;
    auto value = parse_f64(part);
    if (value && std::isfinite(*value)) times.push_back(*value);
  }
  return times;
}

Result<std::vector<double>> probe_keyframes(const std::string& ffprobe, const std::string& video) {
  auto packets = media::run_child(ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts_time,flags", "-of", "csv=p=0", video});
  if (!packets) return std::unexpected("Failed to spawn ffprobe for keyframes: " + packets.error());
  auto times = parse_packet_keyframes(lossy_utf8(packets->stdout_bytes));
  // The packet listing is used whenever it yields a time, whatever ffprobe's exit status; only an
  // empty result leads to the frame-based probe.
  if (!times.empty()) return times;

  log_err(fmt::format("Packet keyframe probe returned 0 entries (exit {}); stderr: {}",
                      media::exit_status_text(packets->status), trim(lossy_utf8(packets->stderr_bytes))));
  auto frames = media::run_child(ffprobe, {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                                    "-show_entries", "frame=pts_time", "-of", "csv=p=0", video});
  if (!frames) {
    return std::unexpected("Failed to spawn ffprobe for keyframe frame fallback: " + frames.error());
  }
  times = parse_frame_times(lossy_utf8(frames->stdout_bytes));
  log_err(fmt::format("Frame-based keyframe probe found {} entries (exit {})", times.size(),
                      media::exit_status_text(frames->status)));
  // This result is returned even if it is empty, which leaves every seek at the whole second below
  // its start.
  return times;
}

std::vector<std::string> segment_args(const SegmentRequest& r) {
  // Stands in for a null keyframes pointer, so plan_seek always receives a list.
  static const std::vector<double> kNoKeyframes;
  SeekPlan seek = plan_seek(r.start, r.keyframes ? *r.keyframes : kNoKeyframes);
  double duration = raise_to_zero(r.duration);

  std::vector<std::string> args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  for (auto& a : hwaccel_args(r.attempt.hwaccel)) args.push_back(std::move(a));
  // The first -ss seeks the input to the keyframe. The second -ss, after -i, skips the offset
  // within the decoded frames, and -t limits the output to the held duration.
  args.insert(args.end(), {"-ss", seconds_arg(seek.seek), "-i", r.video, "-ss",
                           seconds_arg(seek.offset), "-t", seconds_arg(duration), "-vf",
                           filter_chain(r)});
  for (auto& a : encoder_args(r.attempt.hevc, r.attempt.family, r.target_bitrate)) {
    args.push_back(std::move(a));
  }
  args.insert(args.end(), {"-color_primaries", r.colors.primaries, "-color_trc", r.colors.transfer,
                           "-colorspace", r.colors.matrix, "-color_range", "tv"});
  // x265 parameters apply only to the software HEVC encoder; they carry the color tags and any
  // HDR10 metadata into the stream.
  if (r.attempt.family == EncoderFamily::software && r.attempt.hevc) {
    args.insert(args.end(), {"-x265-params", x265_params(r.colors)});
  }
  // No "-avoid_negative_ts make_zero": it shifts every segment's video by the
  // encoder's reorder delay, which the join turns into a gap at each junction.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-fflags", "+genpts", "-movflags",
                           "+faststart", path_text(r.segment_path)});
  return args;
}

Status extract_segment(const SegmentRequest& r) {
  auto out = media::run_child(r.ffmpeg, segment_args(r));
  if (!out) return std::unexpected("Failed to spawn ffmpeg for segment: " + out.error());
  if (out->status.success()) return {};
  // The message shows the start as saved, before any raise to 0, and only the last line of
  // ffmpeg's error output.
  return std::unexpected(fmt::format(
      "ffmpeg segment extraction failed (exit {}) for start={:.3f}s duration={:.3f}s: {}",
      media::exit_status_text(out->status), r.start, r.duration, last_line(lossy_utf8(out->stderr_bytes))));
}

std::vector<std::string> build_concat_list(const std::vector<fs::path>& segments) {
  std::vector<std::string> lines;
  lines.reserve(segments.size());
  for (const auto& segment : segments) {
    std::string text = path_text(segment);
    std::string escaped;
    for (char c : text) {
      if (c == '\'') {
        // Each single quote becomes '\'' (close, escaped quote, reopen): "it's.mp4" becomes "file
        // 'it'\''s.mp4'".
        escaped += "'\\''";
      } else {
        escaped += c;
      }
    }
    lines.push_back("file '" + escaped + "'");
  }
  return lines;
}

Status concat_segments(const std::string& ffmpeg, const std::vector<fs::path>& segments,
                       const fs::path& list_path, const fs::path& output, bool hdr) {
  if (segments.empty()) return std::unexpected("concat called with no segments");
  std::string text;
  auto lines = build_concat_list(segments);
  // Lines are joined with newlines, with none after the last line.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  {
    // trunc overwrites a list left in the working folder by an earlier write.
    std::ofstream file(list_path, std::ios::binary | std::ios::trunc);
    if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (file) file.flush();
    if (!file) {
      return std::unexpected("Failed to write segments list: " +
                             std::error_code(errno, std::generic_category()).message());
    }
  }
  // "-safe 0" lets the list name absolute paths, and "-c copy" joins the segments without encoding
  // them again.
  std::vector<std::string> args{"-y", "-f", "concat", "-safe", "0", "-i", list_path.native(), "-c",
                                "copy", "-fflags", "+genpts", "-async", "1"};
  // HDR output is HEVC, and it is tagged hvc1 in the MP4 container.
  if (hdr) args.insert(args.end(), {"-tag:v", "hvc1"});
  args.insert(args.end(), {"-f", "mp4", output.native()});
  auto out = media::run_child(ffmpeg, args);
  if (!out) return std::unexpected("Failed to spawn ffmpeg for concat: " + out.error());
  if (!out->status.success()) {
    return std::unexpected(fmt::format("ffmpeg concat failed (exit {})", media::exit_status_text(out->status)));
  }
  return {};
}

Status check_segment(const std::string& ffprobe, std::size_t index, const fs::path& segment) {
  std::error_code ec;
  // A missing file is reported before ffprobe runs, with its own message.
  if (!fs::is_regular_file(segment, ec)) {
    return std::unexpected(fmt::format("Segment {} was not written ({}); nothing was joined", index,
                                       path_text(segment)));
  }
  auto out = media::run_child(ffprobe, {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                                 "csv=p=0", path_text(segment)});
  if (!out) return std::unexpected("Failed to spawn ffprobe: " + out.error());
  // The views of split_lines point into this text: it must outlive the loop.
  const std::string streams = lossy_utf8(out->stdout_bytes);
  bool has_stream = false;
  for (auto line : split_lines(streams)) {
    // Any non-blank line of the listing counts as a stream; a failing exit status still fails the
    // segment below.
    if (!trim(line).empty()) has_stream = true;
  }
  if (!out->status.success() || !has_stream) {
    return std::unexpected(fmt::format(
        "Segment {} holds no video or audio stream ({}); nothing was joined", index,
        path_text(segment)));
  }
  return {};
}

}  // namespace velmora::video_export
