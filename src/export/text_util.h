// Trimming of ffmpeg and ffprobe output (its lines: split_lines in common/text.h).
#pragma once

#include <string_view>

namespace velmora::video_export {

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

}  // namespace velmora::video_export
