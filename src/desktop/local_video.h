// Local video files for the page's player: byte ranges, an index-first answer
// for the first request, content-type sniffing and CORS headers. A pure
// function from a request record to a response record, shared by the
// velvideo scheme handler and the loopback HTTP listener.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::desktop {

// Only these parts of a request are read.
struct VideoRequest {
  std::string method;
  std::string path;                  // URI path without the query; "/" when none
  std::optional<std::string> range;  // first "Range" header value
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct VideoResponse {
  int status = 500;
  HeaderList headers;  // in the order they are sent
  std::string body;

  // First value of a header (name compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Answers one request; never fails: every failure becomes an error response.
VideoResponse serve_local_video(const VideoRequest& request);

// Content type of the served bytes (looked at from the range's start).
std::string_view sniff_video_mime_type(std::span<const uint8_t> bytes);
inline std::string_view sniff_video_mime_type(std::string_view bytes) {
  return sniff_video_mime_type(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The file path carried by a URI path: leading "/" removed, percent-decoded
// byte by byte, invalid UTF-8 replaced.
std::string decode_video_path(std::string_view uri_path);

// A "Range" value is read only when every byte is a tab or printable ASCII.
bool is_usable_range_value(std::string_view value);

// The first range of a "Range" value as the client asked for it, before any
// cap: its start, and its end for the form "a-b". Nothing when the value does
// not follow the grammar (suffix ranges included).
struct RequestedRange {
  uint64_t start;
  std::optional<uint64_t> end;
};
std::optional<RequestedRange> requested_range(std::string_view value);

// The page's encodeURIComponent: how a path becomes part of a video URL.
std::string encode_uri_component(std::string_view text);

// End offset of the top-level "moov" box found by walking the boxes of the
// scanned front of a file; nothing when the walk finds none.
std::optional<uint64_t> find_moov_end(std::span<const uint8_t> scan);

// Caps of one answer.
inline constexpr uint64_t kOpenRangeCap = 0x1FFFFF;     // "a-": at most 2 MiB
inline constexpr uint64_t kClosedRangeCap = 0xFFFFFF;   // "a-b": at most 16 MiB
inline constexpr uint64_t kIndexScanCap = 0x800000;     // bytes scanned for the index
inline constexpr uint64_t kIndexMargin = 0xFFFF;        // served beyond the index
inline constexpr uint64_t kFirstAnswerCap = 0xFFFFFF;   // first answer: at most 16 MiB

}  // namespace velmora::desktop
