// The messages of a run's onEvent channel. Every object is written with its
// keys in ascending byte order; absent optional fields are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/detection.h"
#include "common/json.h"

namespace velmora::analysis {

// Measured durations of one frame, in milliseconds.
struct Timings {
  std::optional<double> frame_wait;
  std::optional<double> pre_full;
  std::optional<double> run_full;
  std::optional<double> dec_full;
  std::optional<double> pre_crop;
  std::optional<double> run_crop;
  std::optional<double> dec_crop;
  std::optional<double> preview;
  std::optional<double> delivery;
};

// One delivered frame of a "results" message.
struct FrameEvent {
  std::uint64_t frame_idx = 0;
  double timestamp = 0;
  std::vector<Detection> detections;
  Timings timings;
  std::string log;
  std::optional<std::string> preview_jpeg;  // base64 JPEG
};

Json serialize_detection(const Detection& detection);
Json serialize_timings(const Timings& timings);
Json serialize_frame_event(const FrameEvent& frame);

// Message builders.
Json log_event(std::vector<std::string> lines);
Json results_event(const std::vector<FrameEvent>& frames);
Json start_error_event(std::string_view stage, std::string_view reason);
Json error_event(std::string_view error);
Json ended_event();
Json stopped_event();
Json interrupted_event(std::string_view reason);

// The compact wire text of a message; never throws (invalid UTF-8 replaced,
// non-finite numbers as null).
std::string write_run_event(const Json& event);

}  // namespace velmora::analysis
