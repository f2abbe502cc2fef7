// The FFmpeg frame decoder: ffprobe gives the frame size, one ffmpeg child
// decodes the first video stream from a second before the start time, crops it
// and writes raw RGB frames to its stdout; a showinfo filter logs one line per
// frame on stderr, whose presentation times a reader thread pairs with the
// frames in order. One frame is held back so that each carries its duration.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/result.h"

namespace velmora::analysis {

// The rectangle of the full frame that ffmpeg decodes, in full-frame pixels.
struct CropRect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// One decoded frame as the frame callback sees it; `data` borrows the
// decoder's buffer and is valid only during the call.
struct DecodedFrame {
  std::int64_t pts_us = 0;
  // Next frame's pts minus this one's; for the last frame the previous
  // frame's duration, none when the stream held one frame only.
  std::optional<std::int64_t> duration_us;
  std::span<const std::uint8_t> data;  // packed RGB rows, stride bytes each
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t stride = 0;  // width * 3
  std::uint64_t crop_x = 0;
  std::uint64_t crop_y = 0;
  std::uint64_t full_width = 0;  // as ffmpeg outputs it (after autorotation)
  std::uint64_t full_height = 0;
};

using CropFunction = std::function<CropRect(std::uint64_t full_width, std::uint64_t full_height)>;
// True to go on decoding, false to end it.
using FrameCallback = std::function<bool(const DecodedFrame&)>;

// Decodes `video_path` from start_time - 1 s with ffmpeg; ffprobe is taken
// from ffmpeg's folder. `crop` is called once, after the size probe; `stop`
// is read before each frame. Returns the description
// "FFmpeg ({}x{}, crop {}x{} at {},{}, hwaccel auto)" or an error text. The
// child is killed and reaped and the reader joined before it returns.
Result<std::string> open_ffmpeg_decoder(const std::filesystem::path& ffmpeg,
                                        const std::string& video_path, double start_time,
                                        const CropFunction& crop, const std::atomic<bool>& stop,
                                        const FrameCallback& on_frame);

// --- Pure pieces, also used by the tests -----------------------------------

// ffprobe beside ffmpeg, whatever ffmpeg's own file name is.
std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg);

// The ffprobe arguments that report the first video stream's width, height
// and rotation side data, one value per line.
std::vector<std::string> probe_size_args(const std::string& video_path);

struct ProbedSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Reads ffprobe's answer (raw bytes) into the size ffmpeg outputs: width and
// height swapped when the stream is rotated by an odd multiple of 90 degrees,
// as ffmpeg's autorotation turns it. Errors: "ffprobe: no width",
// "ffprobe: no height".
Result<ProbedSize> parse_probe_size(std::string_view ffprobe_stdout);

// The ffmpeg decode command line after the program name.
std::vector<std::string> decode_args(const std::string& video_path, double start_time,
                                     const CropRect& crop);

// The presentation time in seconds of a showinfo log line, none without a
// parsable "pts_time:" token.
std::optional<double> parse_showinfo_pts(std::string_view line);

// Seconds to whole microseconds, halves away from zero, saturating; NaN -> 0.
std::int64_t seconds_to_us(double seconds);

// ffmpeg's log as the stderr reader takes it in: bytes in any pieces, split
// into lines at "\n" (a "\r" before it dropped), each decoded lossily. Lines
// naming "Parsed_showinfo" yield their time; other lines that mention an
// error (any case) are kept, the first 5 of them.
class FfmpegLog {
 public:
  static constexpr std::size_t kMaxErrorLines = 5;
  // Times found in the complete lines of `bytes`, in order.
  std::vector<double> feed(std::string_view bytes);
  // The times of an unterminated last line; call once at the end of the stream.
  std::vector<double> finish();
  const std::vector<std::string>& error_lines() const { return errors_; }

 private:
  void line(std::string_view raw, std::vector<double>& times);
  std::string partial_;
  std::vector<std::string> errors_;
};

// Body of the stderr reader: reads ffmpeg's log to its end (decoded lossily,
// so no byte sequence ends it early), sends every showinfo time on `pts` and
// returns the first 5 lines that mention an error. Closes `fd` and drops `pts`.
std::vector<std::string> ffmpeg_stderr_reader(int fd, Sender<double> pts);

}  // namespace velmora::analysis
