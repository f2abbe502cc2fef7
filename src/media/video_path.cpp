/*
 * Refuses video paths unfit to pass to ffprobe and ffmpeg.
 */
#include "media/video_path.h"

#include <filesystem>
#include <system_error>

namespace velmora::media {

Status check_video_path(const std::string& video) {
  const std::filesystem::path p(video);
  std::error_code ec;
  // A stat error counts as no file; links are followed to their target.
  if (video.empty() || !p.is_absolute() || !std::filesystem::is_regular_file(p, ec)) {
    return fail("The project's video must be an absolute path to an existing file: " + video);
  }
  return {};
}

}  // namespace velmora::media
