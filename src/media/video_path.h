// The one rule for a video path that ffprobe and ffmpeg are given.
#pragma once

#include <string>

#include "common/result.h"

namespace velmora::media {

// The path reaches ffprobe and ffmpeg as a plain argument: only an absolute
// path to an existing regular file can never be read as an option ("-i") or
// as a protocol URL ("concat:", "http:"). Error: "The project's video must be
// an absolute path to an existing file: {path}".
Status check_video_path(const std::string& video);

}  // namespace velmora::media
