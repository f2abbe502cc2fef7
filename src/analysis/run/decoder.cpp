/*
 * Decodes a video into cropped RGB frames with their presentation times. ffprobe first reports the
 * stream size, which the caller's crop callback turns into a rectangle; then one ffmpeg child
 * writes raw rgb24 frames to stdout and one showinfo line per frame to stderr. A reader thread
 * parses stderr and sends each frame's time, in order, on an unbounded channel; the main loop
 * reads one frame-sized block, takes the next time from that channel, and holds the frame back
 * until the following time gives its duration. DecodeChild kills and reaps the child and joins the
 * reader on every return after the spawn.
 */
#include "analysis/run/decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/numbers.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/text.h"
#include "media/child.h"
#include "media/video_path.h"

namespace velmora::analysis {

namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked read looks at the stop flag.
constexpr int kStopPollMs = 50;
// How long a child whose output has ended may take to exit by itself before it
// is killed (its exit status decides whether a decode without frames failed).
constexpr std::chrono::milliseconds kExitGrace{5000};
// ffmpeg's own image size limit (av_image_check_size): larger frames are
// never decoded, so their buffers are never allocated either.
constexpr std::uint64_t kMaxImageArea = std::numeric_limits<int>::max() / 8;
// A log line longer than this (no line break in sight) is taken as it is.
constexpr std::size_t kMaxLogLine = 1 << 20;

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  // Besides ASCII tab through carriage return and space, this takes NEL, NBSP and the other
  // White_Space points, so any of them ends the pts token.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point.
std::size_t next_code_point(std::string_view s, char32_t& cp) {
  // The lead byte sets the length; a lone continuation or invalid lead byte counts as one byte.
  // `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of `s` falls back to one byte, so the loop never reads past
  // `s`.
  if (len > s.size()) len = 1;
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each following byte adds its low six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return len;
}

// a - b clamped to the int64 range: an overflow with negative b can only go upward, so INT64_MAX -
// (-1) gives INT64_MAX.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Full: the buffer is filled; End: EOF or a read error, a partial frame included; Stopped: the
// stop flag was seen.
enum class ReadEnd { Full, End, Stopped };

// Reads exactly buffer.size() bytes from the non-blocking `fd`, looking at the
// stop flag while ffmpeg is slow to write. End: the stream ended or failed first.
ReadEnd read_frame(int fd, std::span<std::uint8_t> buffer, const std::atomic<bool>& stop) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // Checked before every read, so a stop is noticed within one poll interval even while ffmpeg
    // writes nothing.
    if (stop.load()) return ReadEnd::Stopped;
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return ReadEnd::End;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ReadEnd::End;
    // The pipe is non-blocking: EAGAIN waits up to kStopPollMs, and a timeout loops back to the
    // stop check.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kStopPollMs) < 0 && errno != EINTR) return ReadEnd::End;
  }
  return ReadEnd::Full;
}

// Fewer, larger reads of the frames: a bigger pipe (best effort) that the
// reading loop drains without blocking.
void prepare_frame_pipe(int fd) {
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is what lets read_frame return EAGAIN and poll the stop flag instead of blocking in
  // read.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Kills and reaps the child and joins the reader on every way out.
struct DecodeChild {
  std::optional<ChildProcess> child;
  std::thread reader;
  std::vector<std::string> reader_lines;
  bool waited = false;

  // Sets `waited` first so the destructor does nothing more. The grace lets a child that finished
  // writing exit by itself, so its exit status is its own. The kill afterwards hits only a child
  // still running, and the reader is joined after the reap.
  Result<ExitStatus> finish(bool let_it_exit) {
    waited = true;
    if (let_it_exit) (void)child->wait_for(kExitGrace);
    (void)child->kill();
    auto status = child->wait();
    if (reader.joinable()) reader.join();
    return status;
  }
  ~DecodeChild() {
    // Reached only by returns between the spawn and finish(); the child is killed without a grace.
    if (!child || waited) return;
    (void)child->kill();
    (void)child->wait();
    if (reader.joinable()) reader.join();
  }
};

}  // namespace

std::filesystem::path ffprobe_beside(const std::filesystem::path& ffmpeg) {
  return ffmpeg.parent_path() / exe_name("ffprobe");
}

// The default writer without wrappers prints plain key=value lines for the first video stream
// only.
std::vector<std::string> probe_size_args(const std::string& video_path) {
  return {"-v", "error", "-select_streams", "v:0", "-show_entries",
          "stream=width,height:stream_side_data=rotation", "-of", "default=noprint_wrappers=1",
          video_path};
}

Result<ProbedSize> parse_probe_size(std::string_view ffprobe_stdout) {
  const std::string text = lossy_utf8(ffprobe_stdout);
  std::optional<std::string_view> width;
  std::optional<std::string_view> height;
  std::optional<std::string_view> rotation;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = trim(line.substr(eq + 1));
    // Only the first occurrence of each key counts.
    if (key == "width" && !width) width = value;
    if (key == "height" && !height) height = value;
    if (key == "rotation" && !rotation) rotation = value;
  }
  std::optional<std::uint64_t> w = width ? parse_u64(*width) : std::nullopt;
  // An unparsable or zero width or height is an error.
  if (!w || *w == 0) return fail("ffprobe: no width");
  std::optional<std::uint64_t> h = height ? parse_u64(*height) : std::nullopt;
  if (!h || *h == 0) return fail("ffprobe: no height");
  ProbedSize size{*w, *h};
  // ffmpeg turns a frame rotated by a quarter turn upright (autorotation), so
  // its output has the stored height as its width.
  if (rotation) {
    if (std::optional<double> r = parse_f64(*rotation); r && std::isfinite(*r)) {
      // fmod keeps the sign, so -90 becomes -90 and then 270: a 1920x1080 stream tagged -90 yields
      // 1080x1920. Within 1 degree of 90 or 270 counts.
      double turn = std::fmod(*r, 360.0);
      if (turn < 0) turn += 360.0;
      if (std::fabs(turn - 90.0) < 1.0 || std::fabs(turn - 270.0) < 1.0) {
        std::swap(size.width, size.height);
      }
    }
  }
  return size;
}

std::vector<std::string> decode_args(const std::string& video_path, double start_time,
                                     const CropRect& crop) {
  // Input seeking one second early, clamped at 0 (start 0.5 gives "0.000"). With -copyts the
  // showinfo times stay on the file's timeline. Passthrough emits each decoded frame once, so
  // every frame on stdout has exactly one showinfo line, which comes after the crop.
  return {"-hide_banner",
          "-nostdin",
          "-loglevel",
          "info",
          "-hwaccel",
          "auto",
          "-copyts",
          "-ss",
          fmt::format("{:.3f}", std::max(start_time - 1.0, 0.0)),
          "-i",
          video_path,
          "-map",
          "0:v:0",
          "-vf",
          fmt::format("crop={}:{}:{}:{},showinfo", crop.width, crop.height, crop.x, crop.y),
          "-fps_mode",
          "passthrough",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "rgb24",
          "pipe:1"};
}

// For "... pts_time:12.5 duration:..." the token stops at the space and yields 12.5.
std::optional<double> parse_showinfo_pts(std::string_view line) {
  constexpr std::string_view kKey = "pts_time:";
  std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kKey.size());
  std::size_t end = 0;
  while (end < rest.size()) {
    char32_t cp = 0;
    std::size_t len = next_code_point(rest.substr(end), cp);
    if (is_unicode_space(cp)) break;
    end += len;
  }
  return parse_f64(rest.substr(0, end));
}

std::int64_t seconds_to_us(double seconds) {
  return saturating_cast<std::int64_t>(std::round(seconds * 1'000'000.0));
}

// A line split across calls builds up in partial_. A complete line with nothing pending is parsed
// straight from `bytes` without a copy.
std::vector<double> FfmpegLog::feed(std::string_view bytes) {
  std::vector<double> times;
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      // Past 1 MiB without a newline the buffered text is parsed as one line. Whatever follows up
      // to the next newline becomes a separate line.
      if (partial_.size() > kMaxLogLine) {
        line(partial_, times);
        partial_.clear();
      }
      break;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, nl), times);
    } else {
      partial_.append(bytes.substr(0, nl));
      line(partial_, times);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return times;
}

std::vector<double> FfmpegLog::finish() {
  std::vector<double> times;
  if (!partial_.empty()) line(partial_, times);
  partial_.clear();
  return times;
}

void FfmpegLog::line(std::string_view raw, std::vector<double>& times) {
  // The carriage return is stripped before the lossy decode. showinfo lines return early, so they
  // never count as errors even if they contain "error".
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string text = lossy_utf8(raw);
  if (text.find("Parsed_showinfo") != std::string::npos) {
    if (auto t = parse_showinfo_pts(text)) times.push_back(*t);
    return;
  }
  // Once five error lines are kept, the lowercase copy is skipped for every later line.
  if (errors_.size() >= kMaxErrorLines) return;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  if (lower.find("error") != std::string::npos) errors_.push_back(std::move(text));
}

std::vector<std::string> ffmpeg_stderr_reader(int fd, Sender<double> pts) {
  UniqueFd pipe(fd);
  FfmpegLog log;
  char buffer[8192];
  for (;;) {
    // A read error or EOF (a zero count) ends the log.
    auto n = read_fd(pipe.get(), buffer, sizeof buffer);
    if (!n || *n == 0) break;
    // A send fails only when the decoder has stopped listening; read on, so
    // ffmpeg never blocks on a full log pipe.
    for (double t : log.feed(std::string_view(buffer, *n))) (void)pts.send(t);
  }
  for (double t : log.finish()) (void)pts.send(t);
  pipe.reset();
  // Dropping the sender closes the channel, so the decode loop's recv_timeout sees Closed instead
  // of waiting for a time that will not come.
  pts.reset();
  return log.error_lines();
}

Result<std::string> open_ffmpeg_decoder(const std::filesystem::path& ffmpeg,
                                        const std::string& video_path, double start_time,
                                        const CropFunction& crop_of, const std::atomic<bool>& stop,
                                        const FrameCallback& on_frame) {
  if (auto ok = media::check_video_path(video_path); !ok) return std::unexpected(ok.error());

  // Size probe; its exit status and log are not examined, its answer is.
  auto probed = media::run_child(ffprobe_beside(ffmpeg).string(), probe_size_args(video_path));
  if (!probed) return fail("ffprobe: " + probed.error());
  auto size = parse_probe_size(probed->stdout_bytes);
  if (!size) return std::unexpected(size.error());

  const CropRect crop = crop_of(size->width, size->height);
  // Rejects an empty crop and any area above the limit, dividing instead of multiplying so the
  // test cannot overflow. Once it passes, frame_bytes below fits as well.
  if (crop.width == 0 || crop.height == 0 || crop.width > kMaxImageArea / crop.height) {
    return fail(fmt::format("ffprobe: unusable frame size {}x{}", size->width, size->height));
  }
  const std::string description =
      fmt::format("FFmpeg ({}x{}, crop {}x{} at {},{}, hwaccel auto)", size->width, size->height,
                  crop.width, crop.height, crop.x, crop.y);

  // Start-up.
  ProcessSpec launch{.program = ffmpeg.string(), .args = decode_args(video_path, start_time, crop)};
  auto spawned = ChildProcess::spawn(launch, Stdio::Pipe, Stdio::Pipe);
  if (!spawned) return fail("ffmpeg: " + spawned.error());
  // Owned right after the spawn, so every early return below still kills and reaps the child.
  DecodeChild run;
  run.child.emplace(std::move(*spawned));
  UniqueFd err = run.child->take_stderr();
  if (!err) return fail("ffmpeg: no stderr");
  // Unbounded, so the reader never blocks on a send while the frame loop lags behind ffmpeg's log.
  auto [pts_tx, pts_rx] = make_unbounded_channel<double>();
  try {
    // `run` is captured by reference; this is safe because finish() or the destructor joins the
    // thread before `run` goes away.
    run.reader = std::thread([&run, fd = std::move(err), tx = std::move(pts_tx)]() mutable {
      try {
        run.reader_lines = ffmpeg_stderr_reader(fd.release(), std::move(tx));
      } catch (...) {
        // An empty list: the decode's result does not depend on the log.
      }
    });
  } catch (const std::system_error& e) {
    return fail("ffmpeg: cannot start the log reader: " + std::string(e.what()));
  }
  UniqueFd out = run.child->take_stdout();
  if (!out) return fail("ffmpeg: no stdout");
  prepare_frame_pipe(out.get());

  // rgb24 packs three bytes per pixel with no row padding, so the stride is width * 3.
  const std::size_t frame_bytes = crop.width * crop.height * 3;
  std::vector<std::uint8_t> buffer(frame_bytes, 0);
  // `pending` holds the frame waiting for its successor's time; `buffer` receives the next read.
  // After the first swap both stay frame_bytes long.
  std::vector<std::uint8_t> pending;
  std::optional<std::int64_t> pending_pts;
  std::optional<std::int64_t> last_duration;
  bool delivered_in_loop = false;
  bool ended_early = false;
  bool reached_end = false;

  // `data` is a span over `pending`, so it is valid only during on_frame.
  auto frame_of = [&](std::int64_t pts, std::optional<std::int64_t> duration) {
    return DecodedFrame{.pts_us = pts,
                        .duration_us = duration,
                        .data = pending,
                        .width = crop.width,
                        .height = crop.height,
                        .stride = crop.width * 3,
                        .crop_x = crop.x,
                        .crop_y = crop.y,
                        .full_width = size->width,
                        .full_height = size->height};
  };

  for (;;) {
    if (stop.load()) {
      ended_early = true;
      break;
    }
    ReadEnd read = read_frame(out.get(), buffer, stop);
    if (read == ReadEnd::Stopped) {
      ended_early = true;
      break;
    }
    if (read == ReadEnd::End) {
      reached_end = true;
      break;
    }
    std::optional<double> seconds;
    // The nth frame read is paired with the nth showinfo time. The wait polls every kStopPollMs so
    // a stop is seen, and ends when the reader has closed the channel.
    for (;;) {
      auto got = pts_rx.recv_timeout(std::chrono::milliseconds(kStopPollMs));
      if (got) {
        seconds = *got;
        break;
      }
      if (got.error() == RecvError::Closed || stop.load()) break;
    }
    // A frame without a time is dropped: it counts as a stop if the flag is set, otherwise as the
    // end of the stream.
    if (!seconds) {
      if (stop.load()) {
        ended_early = true;
      } else {
        reached_end = true;
      }
      break;
    }
    const std::int64_t pts = seconds_to_us(*seconds);
    // The first frame only becomes pending; its duration needs the next time.
    if (!pending_pts) {
      pending.resize(frame_bytes);
      std::swap(pending, buffer);
      pending_pts = pts;
      continue;
    }
    // For example 1033367 - 1000000 gives 33367 us.
    const std::int64_t duration = sat_sub(pts, *pending_pts);
    delivered_in_loop = true;
    if (!on_frame(frame_of(*pending_pts, duration))) {
      ended_early = true;
      break;
    }
    last_duration = duration;
    // The two buffers trade places: no copy, and both stay allocated.
    std::swap(pending, buffer);
    pending_pts = pts;
  }

  // The held-back last frame goes out only at a natural end, reusing the previous duration; its
  // return value is ignored because nothing follows it.
  if (reached_end && pending_pts) {
    (void)on_frame(frame_of(*pending_pts, delivered_in_loop ? last_duration : std::nullopt));
  }
  // Closing the read end means an ffmpeg still writing frames is not left blocked on a full pipe
  // while finish waits.
  out.reset();

  // After a stop or a callback refusal the child is killed at once.
  auto status = run.finish(/*let_it_exit=*/reached_end);
  if (!status) return std::unexpected(status.error());
  // A failed exit status is an error only when no frame went out from the loop and nothing stopped
  // the decode. A single-frame stream with a failing exit is reported as a failure, joining the
  // kept log lines with " | ".
  if (status->success() || ended_early || delivered_in_loop) return description;
  std::string lines;
  for (const std::string& line : run.reader_lines) {
    if (!lines.empty()) lines += " | ";
    lines += line;
  }
  return fail("ffmpeg failed: " + lines);
}

}  // namespace velmora::analysis
