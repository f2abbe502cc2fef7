// The export's diagnostic lines, "[velmora-export] " first, on the process's
// standard output or standard error.
#pragma once

#include <string_view>

namespace velmora::video_export {

void log_out(std::string_view line);
void log_err(std::string_view line);

}  // namespace velmora::video_export
