// The local-video answers. The first byte picks what the rest is:
//   0: the Range header, on a fixed file: a served range matches the file;
//   1: the file's bytes, asked for without a range: the first answer is the
//      front of the file;
//   2: the URI path below a scratch folder: a path that climbs out is refused;
//   3: a file path, encoded as the page does: it decodes back to itself.
#include <charconv>
#include <fstream>

#include "common/numbers.h"
#include "desktop/local_video.h"
#include "fuzz/fuzz_support.h"

using namespace velmora;
using namespace velmora::desktop;
namespace fs = std::filesystem;

namespace {

std::string write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return std::string(bytes);
}

const std::string& fixed_file_bytes() {
  static const std::string bytes = [] {
    std::string b(300000, '\0');
    std::uint32_t x = 12345;
    for (char& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    // ftyp, then a moov box ending at 40000.
    const unsigned char head[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0,
                                  0, 0, 0x9C, 0x30, 'm', 'o', 'o', 'v'};
    b.replace(0, sizeof head, reinterpret_cast<const char*>(head), sizeof head);
    return b;
  }();
  return bytes;
}

std::string uri_path(const fs::path& file) { return "/" + encode_uri_component(file.string()); }

std::uint64_t number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  FUZZ_CHECK(ec == std::errc() && end == text.data() + text.size());
  return v;
}

// A 206 answer carries exactly the bytes its Content-Range names.
void check_served(const VideoResponse& r, const std::string& file) {
  if (r.status != 206) return;
  auto range = r.header("Content-Range");
  auto length = r.header("Content-Length");
  FUZZ_CHECK(range && length && range->starts_with("bytes "));
  std::string_view text = range->substr(6);
  auto dash = text.find('-');
  auto slash = text.find('/');
  FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  const std::uint64_t start = number(text.substr(0, dash));
  const std::uint64_t end = number(text.substr(dash + 1, slash - dash - 1));
  FUZZ_CHECK(number(text.substr(slash + 1)) == file.size());
  FUZZ_CHECK(start <= end && end < file.size());
  FUZZ_CHECK(number(*length) == r.body.size());
  FUZZ_CHECK(r.body.size() == end - start + 1);
  FUZZ_CHECK(std::string_view(file).substr(start, r.body.size()) == r.body);
}

bool climbs(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find_first_of("/\\", i);
    if (next == std::string_view::npos) next = path.size();
    if (path.substr(i, next - i) == "..") return true;
    i = next + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const fs::path folder = fuzz::scratch_folder();
  switch (data[0] % 4) {
    case 0: {
      static const fs::path file = folder / "fixed.mp4";
      static const std::string bytes = write_file(file, fixed_file_bytes());
      VideoResponse r = serve_local_video({"GET", uri_path(file), std::string(rest)});
      FUZZ_CHECK(r.status == 206 || r.status == 416);
      check_served(r, bytes);
      if (r.status == 206 && is_usable_range_value(rest)) {
        auto asked = requested_range(rest);
        FUZZ_CHECK(asked.has_value());
        FUZZ_CHECK(r.header("Content-Range")->substr(6).starts_with(std::to_string(asked->start) + "-"));
      }
      break;
    }
    case 1: {
      const fs::path file = folder / "written.mp4";
      const std::string bytes = write_file(file, rest);
      VideoResponse r = serve_local_video({"GET", uri_path(file), std::nullopt});
      if (bytes.empty()) {
        FUZZ_CHECK(r.status == 204);
      } else {
        FUZZ_CHECK(r.status == 206);
        check_served(r, bytes);
        FUZZ_CHECK(r.header("Content-Range")->starts_with("bytes 0-"));
      }
      break;
    }
    case 2: {
      VideoResponse r = serve_local_video({"GET", uri_path(folder) + "/" + std::string(rest), std::nullopt});
      const std::string path = decode_video_path(uri_path(folder) + "/" + std::string(rest));
      if (climbs(path)) FUZZ_CHECK(r.status == 403);
      FUZZ_CHECK(r.status != 206 || path.starts_with(folder.string() + "/"));
      break;
    }
    case 3: {
      FUZZ_CHECK(decode_video_path("/" + encode_uri_component(rest)) == lossy_utf8(rest));
      break;
    }
  }
  return 0;
}
