// The FFmpeg and ffprobe executables that ship beside the program.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace velmora::media {

// The path of `tool` ("ffmpeg", "ffprobe") in the folder of the running
// executable when anything exists there (links followed), or a text for the
// user that names the missing file. Asks the system again on every call.
Result<std::filesystem::path> resolve_tool_exe(std::string_view tool);

}  // namespace velmora::media
