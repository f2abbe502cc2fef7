// Small text readers for ffmpeg and ffprobe output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::video_export {

std::string_view trim(std::string_view text);

// Lines split at "\n" with a "\r" before it dropped; a final line break does
// not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace velmora::video_export
