// Shared pieces of the export tests: temporary folders, an application handle
// that records its events, a generated clip whose frames carry their own
// index, frame read-back, wrapper scripts in place of ffmpeg, and the database
// rows an export reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace velmora::video_export::testing {

using test_support::TempDir;

struct RecordedEvent {
  std::string name;
  Json payload;
};

// An App on temporary data/cache folders whose events are recorded.
class RecordingApp {
 public:
  explicit RecordingApp(const std::filesystem::path& root);
  shell::App& app() { return *app_; }
  std::shared_ptr<shell::App> handle() { return app_; }
  std::vector<RecordedEvent> events() const;
  // The payloads of "export-progress" events, in the order they were sent.
  std::vector<Json> progress() const;
  std::filesystem::path data_dir() const;
  std::filesystem::path cache_dir() const;

 private:
  std::shared_ptr<shell::App> app_;
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

inline constexpr int kClipFps = 25;
inline constexpr int kClipWidth = 256;
inline constexpr int kClipHeight = 32;

std::string real_ffmpeg();
std::string real_ffprobe();

// A clip of `seconds` at 25 fps, 256x32, each frame showing its index as 16
// black or white 16-pixel blocks, a keyframe exactly every second, with a sine audio
// track; generated into `folder` once per path.
std::filesystem::path index_clip(const std::filesystem::path& folder, int seconds = 8);

// The frame indices a video shows, every stored frame once (no frame-rate
// conversion on read-back).
std::vector<int> read_frame_indices(const std::filesystem::path& video);

// Per stored frame in presentation order: whether it is a keyframe.
std::vector<bool> read_key_flags(const std::filesystem::path& video);

// Presentation times of the video frames, ascending.
std::vector<double> read_video_pts(const std::filesystem::path& video);

// Codec types of the streams ("video", "audio").
std::vector<std::string> stream_types(const std::filesystem::path& video);
double format_duration(const std::filesystem::path& video);

// Writes an executable bash script; "$REAL_FFMPEG" in the body is the real
// ffmpeg.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// Creates velmora.db in the data folder with the store's schema, and a
// project with the given video path and intervals text (none: no edit row).
void seed_project(const std::filesystem::path& data_dir, const std::string& project_id,
                  const std::optional<std::string>& video_path,
                  const std::optional<std::string>& intervals_json, bool with_edit_row = true);

std::string read_file(const std::filesystem::path& path);

// Names of the entries in a folder (empty when it does not exist).
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace velmora::video_export::testing
