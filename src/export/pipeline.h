// One export from the chosen intervals to the finished file: probes, segments
// encoded in parallel, the join and the final rename, with progress events.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "export/color_plan.h"
#include "export/encoder_choice.h"
#include "export/export_types.h"
#include "media/probe.h"

namespace velmora::shell {
class App;
}

namespace velmora::video_export {

inline constexpr const char* kExportProgressEvent = "export-progress";

Result<ExportResult> run_export_pipeline(const shell::App& app, const std::string& video_path,
                                         const std::vector<Raw>& intervals,
                                         const std::optional<std::vector<std::uint64_t>>& selected,
                                         const std::string& output_path, const std::string& ffmpeg,
                                         const std::string& ffprobe,
                                         const std::filesystem::path& work_dir);

Result<std::vector<Raw>> select_segments(const std::vector<Raw>& intervals,
                                         const std::optional<std::vector<std::uint64_t>>& selected);

struct WorkerPlan {
  unsigned workers = 1;
  unsigned cap = 8;
  bool above_1080p = false;
};
// parallelism: the threads the system offers, 0 when unknown.
WorkerPlan plan_workers(const media::SourceProbe& probe, std::uint8_t hwaccel, unsigned parallelism);

std::vector<EncodeAttempt> build_attempts(std::uint8_t hwaccel, const EncoderChoice& encoder,
                                          bool hdr);

// "seg_0007.mp4"
std::string segment_file_name(std::size_t index);

// True when the interval yields no frame: nothing of it lies between the
// start of the video and its end (when the duration is known).
bool is_empty_segment(const Raw& segment, std::optional<double> source_duration);

// Refuses an output path that cannot name the file to write: empty, not
// absolute (it would land in the process's working folder), or a folder.
Status check_output_path(const std::string& output_path);

// A segment's outcome: its file, none for a segment left out as empty, or
// its error.
using SegmentOutcome = Result<std::optional<std::filesystem::path>>;

struct SegmentJobContext {
  std::filesystem::path work_dir;
  std::vector<EncodeAttempt> attempts;
  std::string ffmpeg;
  std::string ffprobe;
  std::string video;
  std::optional<std::uint64_t> target_bitrate;
  ColorPlan colors;
  std::vector<double> keyframes;
  std::optional<double> source_duration;
  std::atomic<std::uint32_t> completed{0};
  std::uint32_t total = 0;
  const shell::App* app = nullptr;
};

// The segment's file, none for a segment left out as empty, or the last
// attempt's error.
SegmentOutcome extract_segment_job(SegmentJobContext& context, std::size_t index, const Raw& segment);

// Runs job(i) for every i below n on exactly `workers` threads of their own,
// every job to its end even when another one failed. Each outcome starts as a
// failure that only a job's answer replaces: a job that throws fails its
// segment with the exception's text. Fails with "Failed to build worker pool:
// {}" when a thread cannot be started.
Result<std::vector<SegmentOutcome>> run_segment_jobs(std::size_t n, unsigned workers,
                                                     const std::function<SegmentOutcome(std::size_t)>& job);

void emit_export_progress(const shell::App& app, const ExportProgress& progress);
void emit_export_done(const shell::App& app, std::uint32_t current, std::uint32_t total);

}  // namespace velmora::video_export
