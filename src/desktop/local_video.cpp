/*
 * Serves a local video file as one ranged response for the desktop player. serve_local_video
 * decodes the URI path and refuses traversal, relative and NUL-containing paths. It checks that
 * the target is a regular file both before and after a non-blocking open. It then answers 206 with
 * one byte range: the one the Range header asks for, capped by parse_range, or else the front of
 * the file through the end of its moov box as found by find_moov_end. The body is read whole, the
 * file size is checked again, and the MIME type is sniffed from the body; each response carries
 * Access-Control-Allow-Origin "*".
 */
#include "desktop/local_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "common/numbers.h"
#include "common/result.h"
#include "common/text.h"

namespace velmora::desktop {
namespace {

// Content type of every plain-text error and of the empty-file answer.
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kLogTarget = "app_lib";

// Owns one descriptor and closes it on scope exit, so each early return in serve_local_video
// closes the file; copying is deleted so it is never closed twice, and a negative value from a
// failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

VideoResponse error_response(int status, std::string body) {
  return {status,
          {{"Content-Type", std::string(kTextPlain)}, {"Access-Control-Allow-Origin", "*"}},
          std::move(body)};
}

VideoResponse unsatisfiable(uint64_t size) {
  return {416,
          {{"Content-Range", fmt::format("bytes */{}", size)}, {"Access-Control-Allow-Origin", "*"}},
          {}};
}

// Answer for a failed stat or open.
VideoResponse open_failure(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return error_response(404, "Not Found");
    case EACCES:
    case EPERM:
      return error_response(403, "Forbidden");
    default:
      return error_response(500, "Read failure: " + os_error(err));
  }
}

// Clamps at the maximum instead of wrapping, so start plus a cap never lands below start: max−1 +
// 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// -1 marks a non-hex character, which makes decode_video_path keep the '%' literally.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One or more decimal digits after an optional "+", within 64 bits.
std::optional<uint64_t> parse_position(std::string_view s) {
  // A single '+' is allowed; "++5" and "-5" fail at the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // value*10+digit fits exactly when value ≤ (max−digit)/10, so 18446744073709551615 is accepted
    // and 18446744073709551616 is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct ByteRange {
  uint64_t start;
  uint64_t end;  // inclusive
};

// Only the first range of the value is served; suffix ranges are refused.
std::optional<ByteRange> parse_range(std::string_view value, uint64_t size) {
  // size must be nonzero or last wraps to the maximum; serve_local_video answers empty files
  // before it gets here.
  const uint64_t last = size - 1;
  const auto asked = requested_range(value);
  if (!asked) return std::nullopt;
  // Open-ended "bytes=N-": a start past the last byte is unsatisfiable; otherwise the end is start
  // plus kOpenRangeCap, clamped to the last byte.
  if (!asked->end) {
    if (asked->start > last) return std::nullopt;
    return ByteRange{asked->start, std::min(last, saturating_add(asked->start, kOpenRangeCap))};
  }
  // A closed range that runs past the file is refused, not clamped; a valid one is still shortened
  // to kClosedRangeCap bytes past start.
  if (*asked->end < asked->start || *asked->end >= size) return std::nullopt;
  return ByteRange{asked->start, std::min({*asked->end, saturating_add(asked->start, kClosedRangeCap), last})};
}

// Splits on both '/' and '\\' and matches only a whole ".." component: "/a/../b" is caught,
// "/a/..b" and "/..." are not.
bool has_traversal_component(std::string_view path) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// Reads as much of the front of the file as it can; the rest stays zero.
std::vector<uint8_t> read_front(int fd, uint64_t length) {
  // The zero fill means a short read or a read error leaves zeros at the tail; no error is
  // reported.
  std::vector<uint8_t> buffer(length, 0);
  uint64_t done = 0;
  while (done < length) {
    // pread at explicit offsets leaves the file position alone; serve_local_video seeks before its
    // own read anyway.
    const ssize_t n = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return buffer;
}

// End (inclusive) of the first answer: the front of the file up to the end of
// its index, so that playback can start without a second request.
uint64_t first_answer_end(int fd, const std::string& path, uint64_t size) {
  const uint64_t scan_length = std::min(size, kIndexScanCap);
  const std::vector<uint8_t> scan = read_front(fd, scan_length);
  const std::optional<uint64_t> moov_end = find_moov_end(scan);
  log_info(kLogTarget,
           fmt::format("[velvideo] initial request for {}: total_size={}, scan_cap={}, moov_end={}",
                       path, size, scan_length,
                       moov_end ? fmt::format("Some({})", *moov_end) : std::string("None")));
  // Without a moov box in the scan the whole scan is served; with one, its end plus kIndexMargin,
  // and then the caps below apply either way.
  uint64_t end = moov_end ? saturating_add(*moov_end, kIndexMargin) : scan_length - 1;
  // A damaged index box may claim any size: the answer stays bounded.
  end = std::min({end, size - 1, kFirstAnswerCap});
  log_info(kLogTarget, fmt::format("[velvideo] serving bytes 0..={} (206)", end));
  return end;
}

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t read_be64(const uint8_t* p) {
  return (uint64_t{read_be32(p)} << 32) | read_be32(p + 4);
}

}  // namespace

// ASCII case-insensitive; the first matching header wins, and the view points into headers, so it
// lives only as long as they do unchanged.
std::optional<std::string_view> VideoResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// Only tab and printable ASCII pass; a value with any other byte is treated as if there were no
// Range header.
bool is_usable_range_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The "bytes=" prefix must match exactly, only the text before the first comma counts, and it is
// split at the first '-': " bytes= 100 - 200 , 300-" gives {100, 200}, while "bytes=-500" fails
// because the start is empty.
std::optional<RequestedRange> requested_range(std::string_view value) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  value = value.substr(0, value.find(','));
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_position(trim(value.substr(0, dash)));
  if (!start) return std::nullopt;
  const std::string_view second = trim(value.substr(dash + 1));
  if (second.empty()) return RequestedRange{*start, std::nullopt};
  const auto end = parse_position(second);
  if (!end) return std::nullopt;
  return RequestedRange{*start, *end};
}

// Strips every leading '/' before decoding, so "/%2Fhome%2Fa.mp4" becomes "/home/a.mp4" while
// "/home/a.mp4" becomes "home/a.mp4", which serve_local_video refuses as relative; a '%' without
// two hex digits after it stays literal.
std::string decode_video_path(std::string_view uri_path) {
  while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  std::string bytes;
  bytes.reserve(uri_path.size());
  for (size_t i = 0; i < uri_path.size();) {
    if (uri_path[i] == '%' && i + 2 < uri_path.size()) {
      const int hi = hex_value(static_cast<unsigned char>(uri_path[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(uri_path[i + 2]));
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 3;
        continue;
      }
    }
    bytes.push_back(uri_path[i]);
    ++i;
  }
  return lossy_utf8(bytes);
}

// Keeps ASCII letters, digits and -_.!~*'() and writes every other byte as %XX in uppercase hex,
// one byte at a time: "/a b" gives "%2Fa%20b".
std::string encode_uri_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kKept = "-_.!~*'()";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(ch);
    } else if (kKept.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Walks top-level boxes, each a 32-bit big-endian size and a 4-byte type, where size 1 means a
// 64-bit size at offset 8. It returns the end of moov even if that lies past the scan: boxes of 24
// and then a moov of 1000 give 1024. Another box running past the scan, or a size of 0 or below
// its header, ends the walk with no result.
std::optional<uint64_t> find_moov_end(std::span<const uint8_t> scan) {
  const uint64_t length = scan.size();
  uint64_t offset = 0;
  // Checking offset ≤ length first keeps length − offset from wrapping.
  while (offset <= length && length - offset >= 8) {
    const uint8_t* box = scan.data() + offset;
    uint64_t size = read_be32(box);
    uint64_t header = 8;
    if (size == 1) {
      if (length - offset < 16) return std::nullopt;
      size = read_be64(box + 8);
      header = 16;
    }
    if (size == 0 || size < header) return std::nullopt;
    if (offset > std::numeric_limits<uint64_t>::max() - size) return std::nullopt;
    const uint64_t end = offset + size;
    if (std::memcmp(box + 4, "moov", 4) == 0) return end;
    if (end > length) return std::nullopt;
    offset = end;
  }
  return std::nullopt;
}

// The bytes checked are the start of the body, which is the start of the file only when the range
// begins at 0.
std::string_view sniff_video_mime_type(std::span<const uint8_t> b) {
  const auto at = [&](size_t offset, std::string_view text) {
    return b.size() >= offset + text.size() &&
           std::memcmp(b.data() + offset, text.data(), text.size()) == 0;
  };
  if (b.size() >= 12 && at(4, "ftyp")) {
    // at(8, "3gp") compares three bytes, so any brand beginning with them counts.
    if (at(8, "qt  ") || at(8, "3gp")) return "video/quicktime";
    return "video/mp4";
  }
  if (b.size() < 4) return "application/octet-stream";
  if (at(0, "\x1A\x45\xDF\xA3")) return "video/x-matroska";
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "AVI ")) return "video/x-msvideo";
  if (at(0, "moov")) return "video/quicktime";
  return "application/octet-stream";
}

VideoResponse serve_local_video(const VideoRequest& request) {
  // The preflight is answered without touching the file; the method is compared case-sensitively,
  // and any other method is served like GET.
  if (request.method == "OPTIONS") {
    return {204,
            {{"Access-Control-Allow-Origin", "*"},
             {"Access-Control-Allow-Methods", "GET, OPTIONS"},
             {"Access-Control-Allow-Headers", "Range, Content-Type"},
             {"Access-Control-Max-Age", "86400"}},
            {}};
  }

  const std::string path = decode_video_path(request.path);
  // Checked after decoding, so "%2E%2E" counts as "..".
  if (has_traversal_component(path)) return error_response(403, "Path traversal not allowed");
  // Only absolute paths are served: a relative one would depend on the
  // process's working folder.
  if (path.empty() || path.front() != '/') return error_response(403, "Forbidden");
  // An embedded NUL would cut the C string passed to stat and open.
  if (path.find('\0') != std::string::npos) {
    return error_response(500, "Read failure: " + os_error(EINVAL));
  }

  // Only regular files: opening a FIFO or a device could block a pool thread
  // forever or have side effects, so look before opening, open without
  // blocking, and look again at what was opened.
  struct stat st {};
  // stat follows symlinks; the fstat after opening catches a path that was swapped between the two
  // calls.
  if (::stat(path.c_str(), &st) != 0) return open_failure(errno);
  if (!S_ISREG(st.st_mode)) return error_response(403, "Forbidden");
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return open_failure(errno);
  if (::fstat(fd.get(), &st) != 0) return error_response(500, "Metadata failure: " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return error_response(403, "Forbidden");

  const auto size = static_cast<uint64_t>(st.st_size);
  // Answering empty files here also keeps parse_range and first_answer_end from computing size − 1
  // on zero.
  if (size == 0) {
    return {204,
            {{"Content-Type", std::string(kTextPlain)}, {"Access-Control-Allow-Origin", "*"}},
            {}};
  }

  ByteRange range{};
  // A header with unusable bytes falls back to the first answer; a readable but unsatisfiable one
  // gets 416.
  if (request.range && is_usable_range_value(*request.range)) {
    const auto parsed = parse_range(*request.range, size);
    if (!parsed) return unsatisfiable(size);
    range = *parsed;
  } else {
    range = ByteRange{0, first_answer_end(fd.get(), path, size)};
  }

  // The caps in parse_range and first_answer_end bound this allocation.
  std::string body(range.end - range.start + 1, '\0');
  // read() uses the file position, so the seek must come first.
  if (::lseek(fd.get(), static_cast<off_t>(range.start), SEEK_SET) < 0) {
    return error_response(500, "Seek failure: " + os_error(errno));
  }
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::read(fd.get(), body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_response(500, "Read failure: " + os_error(errno));
    // End of file before the range is filled means the file shrank after the fstat.
    if (n == 0) return error_response(500, "Read failure: failed to fill whole buffer");
    done += static_cast<size_t>(n);
  }
  // A file cut short while it was read can hand out zeros for the part it
  // lost (the kernel clears it under the copy); its size afterwards tells.
  if (::fstat(fd.get(), &st) != 0) return error_response(500, "Metadata failure: " + os_error(errno));
  // The size after the read must still cover range.end; otherwise part of the body may be zeros
  // the file lost.
  if (static_cast<uint64_t>(st.st_size) <= range.end) {
    return error_response(500, "Read failure: failed to fill whole buffer");
  }

  const std::string_view mime = sniff_video_mime_type(body);
  // Content-Range reports the size from the first fstat, not the one just checked.
  return {206,
          {{"Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, size)},
           {"Content-Type", std::string(mime)},
           {"Accept-Ranges", "bytes"},
           {"Content-Length", fmt::format("{}", body.size())},
           {"Cache-Control", "no-store"},
           {"Access-Control-Allow-Origin", "*"},
           {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"}},
          std::move(body)};
}

}  // namespace velmora::desktop
