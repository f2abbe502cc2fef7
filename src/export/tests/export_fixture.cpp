/*
 * Test helpers for the export tests. RecordingApp builds a shell::App on data, cache and resources
 * folders under one root and stores every event it emits behind a mutex. The free functions
 * generate a clip whose frames encode their own index, then run the real ffmpeg and ffprobe to
 * read back indices, keyframe flags, packet times, stream types and duration. Others write bash
 * wrapper scripts, seed the SQLite store with project rows, and read files and folder listings.
 * Every child process goes through run_ok, which throws if the launch fails or the exit status is
 * not success.
 */
#include "export/tests/export_fixture.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/numbers.h"
#include "common/process.h"
#include "store/db_state.h"
#include "store/sqlite.h"

namespace velmora::video_export::testing {

namespace fs = std::filesystem;

RecordingApp::RecordingApp(const fs::path& root)
    : app_(std::make_shared<shell::App>(
          shell::AppPaths{root / "data", root / "cache", root / "resources"})) {
  // Only the data folder is created here; the cache and resources folders are left to whatever
  // uses them.
  fs::create_directories(root / "data");
  // The sink captures this, so events must stop arriving before this RecordingApp is destroyed,
  // even though handle() can keep the App alive longer.
  app_->set_event_sink([this](std::string_view name, const Json& payload) {
    // This lock pairs with the one in events(), so recording and reading may run on different
    // threads.
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  });
}

std::vector<RecordedEvent> RecordingApp::events() const {
  // Returns a copy taken under the lock, so callers iterate without holding the mutex while new
  // events keep arriving.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> RecordingApp::progress() const {
  std::vector<Json> out;
  // Filters a snapshot, so payloads keep the order in which the sink received them.
  for (auto& e : events()) {
    if (e.name == "export-progress") out.push_back(e.payload);
  }
  return out;
}

// Both getters dereference the App's answer unchecked, so they assume the App resolved its
// folders.
fs::path RecordingApp::data_dir() const { return *app_->app_data_dir(); }
fs::path RecordingApp::cache_dir() const { return *app_->app_cache_dir(); }

// The binaries come from the compile-time VELMORA_BIN_DIR, not from PATH, and write_script hands
// the same paths to wrapper scripts.
std::string real_ffmpeg() { return std::string(VELMORA_BIN_DIR) + "/ffmpeg"; }
std::string real_ffprobe() { return std::string(VELMORA_BIN_DIR) + "/ffprobe"; }

namespace {

// Two failure kinds both become std::runtime_error prefixed with the program: the process could
// not run (or passed the 120 s timeout), or it exited unsuccessfully, in which case stderr is
// attached.
ProcessOutput run_ok(const std::string& program, std::vector<std::string> args) {
  auto out = run_process(ProcessSpec{.program = program, .args = std::move(args),
                                     .timeout = std::chrono::milliseconds(120000)});
  if (!out) throw std::runtime_error(program + ": " + out.error());
  if (!out->status.success()) {
    throw std::runtime_error(program + " failed: " + lossy_utf8(out->stderr_bytes));
  }
  return std::move(*out);
}

}  // namespace

fs::path index_clip(const fs::path& folder, int seconds) {
  fs::path clip = folder / fmt::format("index-{}s.mp4", seconds);
  // The file name carries the length, so clips of different lengths never collide; an existing
  // file is reused without checking its content.
  if (fs::exists(clip)) return clip;
  fs::create_directories(folder);
  // Bit b of the frame number decides block b: white for 1, black for 0.
  std::string video = fmt::format(
      "nullsrc=s={}x{}:r={}:d={},geq=lum='255*mod(floor(N/pow(2,floor(X/16))),2)':cb=128:cr=128,"
      "format=yuv420p",
      kClipWidth, kClipHeight, kClipFps, seconds);
  // A 440 Hz sine of the same length gives the clip an audio stream; -shortest then ends the
  // output with the shorter input.
  std::string audio = fmt::format("sine=f=440:d={}:sample_rate=48000", seconds);
  // ffmpeg writes to a temporary name and the rename publishes the file, so an interrupted run
  // never leaves a partial file that the exists() check would accept.
  fs::path partial = clip;
  partial += ".tmp.mp4";
  // "-g 25" with "-sc_threshold 0" places a keyframe every 25 frames (once per second) and no
  // extra scene-cut keyframes; "-crf 10" keeps the blocks near pure black or white so the
  // threshold in read_frame_indices survives compression.
  run_ok(real_ffmpeg(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         video, "-f", "lavfi", "-i", audio, "-c:v", "libx264", "-g",
                         std::to_string(kClipFps), "-sc_threshold", "0", "-preset", "veryfast", "-crf", "10", "-c:a",
                         "aac", "-shortest", partial.string()});
  fs::rename(partial, clip);
  return clip;
}

std::vector<int> read_frame_indices(const fs::path& video) {
  // "-fps_mode passthrough" emits every stored frame once, without duplicating or dropping frames
  // to fit a rate.
  auto out = run_ok(real_ffmpeg(), {"-v", "error", "-nostdin", "-i", video.string(), "-fps_mode",
                                    "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  // One gray frame is 256 × 32 = 8192 bytes; a trailing partial frame fails the loop test and is
  // ignored.
  const std::size_t frame_size = kClipWidth * kClipHeight;
  std::vector<int> indices;
  const std::string& bytes = out.stdout_bytes;
  for (std::size_t f = 0; f + frame_size <= bytes.size(); f += frame_size) {
    int value = 0;
    for (int b = 0; b < 16; ++b) {
      // Samples the middle row (y = 16) at the centre of block b (x = b*16 + 8). Frame 5 has
      // blocks 0 and 2 white, giving 1 | 4 = 5.
      auto pixel = static_cast<unsigned char>(bytes[f + (kClipHeight / 2) * kClipWidth + b * 16 + 8]);
      if (pixel > 128) value |= 1 << b;
    }
    indices.push_back(value);
  }
  return indices;
}

std::vector<bool> read_key_flags(const fs::path& video) {
  // ffprobe prints one line per decoded frame, "1" for a keyframe and "0" otherwise; only the
  // first character is tested.
  auto out = run_ok(real_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "frame=key_frame", "-of", "csv=p=0", video.string()});
  std::vector<bool> flags;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) flags.push_back(line[0] == '1');
  }
  return flags;
}

std::vector<double> read_video_pts(const fs::path& video) {
  // Packet times arrive in decode order, which is why the list is sorted before returning.
  auto out = run_ok(real_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pts_time", "-of", "csv=p=0", video.string()});
  std::vector<double> pts;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    if (auto v = parse_f64(line)) pts.push_back(*v);
  }
  std::sort(pts.begin(), pts.end());
  return pts;
}

std::vector<std::string> stream_types(const fs::path& video) {
  // One line per stream, in the file's stream order.
  auto out = run_ok(real_ffprobe(), {"-v", "error", "-show_entries", "stream=codec_type", "-of",
                                     "csv=p=0", video.string()});
  std::vector<std::string> types;
  std::istringstream lines(out.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) types.push_back(line);
  }
  return types;
}

double format_duration(const fs::path& video) {
  auto out = run_ok(real_ffprobe(), {"-v", "error", "-show_entries", "format=duration", "-of",
                                     "csv=p=0", video.string()});
  std::string text = out.stdout_bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An unparsable or empty duration becomes -1.0 instead of throwing, so callers compare against a
  // negative value.
  return parse_f64(text).value_or(-1.0);
}

fs::path write_script(const fs::path& path, const std::string& body) {
  // std::ios::trunc replaces an existing script, and close() flushes it before the permissions
  // change and any run.
  std::ofstream file(path, std::ios::trunc);
  file << "#!/bin/bash\nREAL_FFMPEG='" << real_ffmpeg() << "'\nREAL_FFPROBE='" << real_ffprobe()
       << "'\n"
       << body << "\n";
  file.close();
  // Owner gets read, write and execute and group gets read and execute; others get nothing.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

void seed_project(const fs::path& data_dir, const std::string& project_id,
                  const std::optional<std::string>& video_path,
                  const std::optional<std::string>& intervals_json, bool with_edit_row) {
  // The ASSERT_* macros below return only from this function on failure, so a caller must check
  // HasFatalFailure() to stop its own test.
  fs::create_directories(data_dir);
  auto conn = store::open_and_migrate(data_dir / "velmora.db");
  ASSERT_TRUE(conn) << conn.error();
  auto insert = conn->prepare("INSERT INTO projects (id, name, video_path) VALUES (?1, 'test', ?2)");
  ASSERT_TRUE(insert) << insert.error();
  insert->bind_text(1, project_id);
  insert->bind_opt_text(2, video_path);
  ASSERT_EQ(insert->step(), SQLITE_DONE);
  // With with_edit_row false, only the projects row exists; otherwise an edit row is written even
  // when intervals_json is empty.
  if (!with_edit_row) return;
  auto edit = conn->prepare("INSERT INTO project_edits (project_id, intervals_json) VALUES (?1, ?2)");
  ASSERT_TRUE(edit) << edit.error();
  edit->bind_text(1, project_id);
  edit->bind_opt_text(2, intervals_json);
  ASSERT_EQ(edit->step(), SQLITE_DONE);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string instead of an error.
  s << file.rdbuf();
  return s.str();
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload ends the loop on a missing folder or a failed step rather than
  // throwing; sorting makes the list comparable regardless of directory order.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::video_export::testing
