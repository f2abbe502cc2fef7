#include "export/export_log.h"

#include <fmt/format.h>

#include <cstdio>

namespace velmora::video_export {

namespace {
void write_line(std::FILE* stream, std::string_view line) {
  // One write per line, so lines of parallel segment jobs never interleave.
  std::string text = fmt::format("[velmora-export] {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void log_out(std::string_view line) { write_line(stdout, line); }
void log_err(std::string_view line) { write_line(stderr, line); }

}  // namespace velmora::video_export
