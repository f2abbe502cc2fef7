// The analysis decoder's readers of ffmpeg's and ffprobe's output. The first
// byte picks: 0 ffprobe's size answer; 1 ffmpeg's log, which gives the same
// frame times and error lines however its bytes are cut into pieces (the
// second byte is the piece length).
#include <algorithm>

#include "analysis/run/decoder.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;
using namespace velmora::analysis;

namespace {

struct LogReading {
  std::vector<double> times;
  std::vector<std::string> errors;
};

LogReading read_log(std::string_view bytes, std::size_t piece) {
  FfmpegLog log;
  LogReading out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto times = log.feed(bytes.substr(at, piece));
    out.times.insert(out.times.end(), times.begin(), times.end());
  }
  auto last = log.finish();
  out.times.insert(out.times.end(), last.begin(), last.end());
  out.errors = log.error_lines();
  return out;
}

bool same_times(const std::vector<double>& a, const std::vector<double>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](double x, double y) { return x == y || (x != x && y != y); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text = fuzz::as_text(data + 2, size - 2);
  if (data[0] % 2 == 0) {
    auto probed = parse_probe_size(text);
    if (!probed) FUZZ_CHECK(probed.error() == "ffprobe: no width" || probed.error() == "ffprobe: no height");
    return 0;
  }
  const LogReading whole = read_log(text, std::max<std::size_t>(text.size(), 1));
  const LogReading pieces = read_log(text, 1 + data[1] % 16);
  FUZZ_CHECK(same_times(whole.times, pieces.times));
  FUZZ_CHECK(whole.errors == pieces.errors);
  FUZZ_CHECK(whole.errors.size() <= FfmpegLog::kMaxErrorLines);
  return 0;
}
