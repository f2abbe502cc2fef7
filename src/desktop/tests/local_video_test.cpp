// serve_local_video on real files: ranges, the index-first answer on generated
// MP4 files, and files that are not regular.
#include "desktop/local_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/tests/test_files.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the request path as "/" followed by the percent-encoded absolute file path.
// decode_video_path undoes the encoding on the server side.
std::string url_path(const fs::path& file) { return "/" + encode_uri_component(file.string()); }

// A Range value of nullopt means the request has no Range header at all. That is the case that
// takes the first-answer (index scan) path.
VideoResponse get(const fs::path& file, std::optional<std::string> range = std::nullopt) {
  return serve_local_video({"GET", url_path(file), std::move(range)});
}

class LocalVideoTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The file's bytes are the digits 0 to 9, so each byte's offset equals its digit and a body
  // shows directly which range was served.
  fs::path ten = dir.path() / "ten bytes.bin";
  void SetUp() override { write_file(ten, "0123456789"); }
};

// Each row gives a Range value and the status, Content-Range and body it must produce. Only a
// lowercase "bytes=" with nothing before the "=" is accepted. Spaces, a tab and a leading "+"
// around the numbers are tolerated. Only the first range of a list is served. An end past the last
// byte ("0-10" on 10 bytes) is refused rather than clamped, and so are suffix ranges ("-5") and
// numbers that overflow 64 bits.
TEST_F(LocalVideoTest, RangeTable) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=9-", 206, "bytes 9-9/10", "9"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=0-10", 416, "bytes */10", ""},
      {"bytes=5-3", 416, "bytes */10", ""},
      {"bytes=-5", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 206, "bytes 0-1/10", "01"},
      {"bytes= 2 - 4 ", 206, "bytes 2-4/10", "234"},
      {"  bytes=2-4\t", 206, "bytes 2-4/10", "234"},
      {"bytes=+2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=3-3", 206, "bytes 3-3/10", "3"},
      {"bytes=0-9", 206, "bytes 0-9/10", "0123456789"},
      {"Bytes=0-1", 416, "bytes */10", ""},
      {"bytes =0-1", 416, "bytes */10", ""},
      {"items=0-1", 416, "bytes */10", ""},
      {"bytes=", 416, "bytes */10", ""},
      {"bytes=5", 416, "bytes */10", ""},
      {"bytes=+-4", 416, "bytes */10", ""},
      {"bytes=--4", 416, "bytes */10", ""},
      {"bytes=1x-4", 416, "bytes */10", ""},
      {"bytes=2-+4", 206, "bytes 2-4/10", "234"},
      {"bytes=18446744073709551616-", 416, "bytes */10", ""},
      {"bytes=18446744073709551615-", 416, "bytes */10", ""},
      {"bytes=1-18446744073709551616", 416, "bytes */10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const VideoResponse r = get(ten, std::string(c.range));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(r.body, c.body);
    // Every 416 answer carries exactly these two headers, in this order, with no length or type.
    if (c.status == 416) {
      const HeaderList expected{{"Content-Range", "bytes */10"}, {"Access-Control-Allow-Origin", "*"}};
      EXPECT_EQ(r.headers, expected);
    }
  }
}

TEST_F(LocalVideoTest, ServedAnswerCarriesEveryHeaderInOrder) {
  const VideoResponse r = get(ten, "bytes=2-4");
  ASSERT_EQ(r.status, 206);
  const HeaderList expected{
      {"Content-Range", "bytes 2-4/10"},
      {"Content-Type", "application/octet-stream"},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", "3"},
      {"Cache-Control", "no-store"},
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
  };
  EXPECT_EQ(r.headers, expected);
}

// A Range value holding a control byte, a non-ASCII byte or a newline is ignored as a whole rather
// than partly parsed. The request is then served as if it had no Range, so "bytes 0-9/10" comes
// back instead of 2-4.
TEST_F(LocalVideoTest, RangeWithUnusableBytesCountsAsAbsent) {
  for (std::string range : {std::string("bytes=2-4\x01"), std::string("bytes=2-4\xC3\xA9"),
                            std::string("bytes=2-4\n")}) {
    const VideoResponse r = get(ten, range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 0-9/10");
  }
}

// The decoded path names no existing file, yet the answer is 204, which shows the preflight is
// answered before any file lookup.
TEST_F(LocalVideoTest, PreflightTouchesNoFile) {
  const VideoResponse r = serve_local_video({"OPTIONS", "/%2Fno%2Fsuch%2Ffile", std::nullopt});
  EXPECT_EQ(r.status, 204);
  const HeaderList expected{{"Access-Control-Allow-Origin", "*"},
                            {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                            {"Access-Control-Allow-Headers", "Range, Content-Type"},
                            {"Access-Control-Max-Age", "86400"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_TRUE(r.body.empty());
}

// serve_local_video gives HEAD and POST the same answer as GET, body included. Dropping a HEAD
// body is left to the transport layer.
TEST_F(LocalVideoTest, OtherMethodsAreServedWithABody) {
  for (const char* method : {"HEAD", "POST"}) {
    const VideoResponse r = serve_local_video({method, url_path(ten), "bytes=0-1"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "01");
  }
}

// Decoding rules: leading slashes collapse to one, and %XX escapes are decoded with either hex
// case. A truncated or non-hex escape is kept literally. A lone %FF byte, which is not valid
// UTF-8, is replaced, while a valid two-byte UTF-8 sequence passes unchanged. "/" alone decodes to
// an empty path.
TEST_F(LocalVideoTest, PathDecoding) {
  EXPECT_EQ(decode_video_path("/%2Fa%2Fb.mp4"), "/a/b.mp4");
  EXPECT_EQ(decode_video_path("///C:/video.mp4"), decode_video_path("/C:/video.mp4"));
  EXPECT_EQ(decode_video_path("/x%41%4a%4A"), "xAJJ");
  EXPECT_EQ(decode_video_path("/x%4"), "x%4");
  EXPECT_EQ(decode_video_path("/x%"), "x%");
  EXPECT_EQ(decode_video_path("/x%zz%4g"), "x%zz%4g");
  EXPECT_EQ(decode_video_path("/a%FFb"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_video_path("/%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(decode_video_path("/"), "");
}

// A ".." component is refused even when the path would resolve back inside the folder, and
// backslashes count as separators too. A relative or empty path is Forbidden. A missing file, or a
// path that continues through a regular file, gives 404. Every error answer has the same two text
// headers.
TEST_F(LocalVideoTest, PathsThatAreRefused) {
  struct Case {
    std::string path;
    int status;
    const char* body;
  };
  const std::string inside = (dir.path() / "sub").string();
  fs::create_directory(inside);
  const Case cases[] = {
      {"/" + encode_uri_component(inside + "/../ten bytes.bin"), 403, "Path traversal not allowed"},
      {"/%2Ftmp%2F%2E%2E%2Fetc%2Fpasswd", 403, "Path traversal not allowed"},
      {"/%2Ftmp%5C..%5Cx", 403, "Path traversal not allowed"},
      // Not absolute: would depend on the working folder.
      {"/ten%20bytes.bin", 403, "Forbidden"},
      {"/", 403, "Forbidden"},
      {"/" + encode_uri_component((dir.path() / "missing.mp4").string()), 404, "Not Found"},
      {"/" + encode_uri_component((dir.path() / "ten bytes.bin" / "x").string()), 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const VideoResponse r = serve_local_video({"GET", c.path, std::nullopt});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const HeaderList expected{{"Content-Type", "text/plain; charset=utf-8"},
                              {"Access-Control-Allow-Origin", "*"}};
    EXPECT_EQ(r.headers, expected);
  }
}

// ".." is refused only as a whole path component. Names that merely contain dots are served.
TEST_F(LocalVideoTest, DotsInsideNamesAreAllowed) {
  const fs::path odd = dir.path() / "a..b" / "...";
  fs::create_directories(odd.parent_path());
  write_file(odd, "xyz");
  EXPECT_EQ(get(odd, "bytes=0-").body, "xyz");
}

TEST_F(LocalVideoTest, UnreadableFileIsForbidden) {
  // Permission bits do not stop root from reading, so the 403 cannot be produced there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const fs::path locked = dir.path() / "locked.mp4";
  write_file(locked, "data");
  fs::permissions(locked, fs::perms::none);
  const VideoResponse r = get(locked);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Forbidden");
}

// An empty file answers 204 with the text headers whether or not a Range is given. A "bytes=0-"
// request on it is therefore not a 416.
TEST_F(LocalVideoTest, EmptyFileAnswers204EvenWithARange) {
  const fs::path empty = dir.path() / "empty.mp4";
  write_file(empty, "");
  for (auto range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
    const VideoResponse r = get(empty, range);
    EXPECT_EQ(r.status, 204);
    const HeaderList expected{{"Content-Type", "text/plain; charset=utf-8"},
                              {"Access-Control-Allow-Origin", "*"}};
    EXPECT_EQ(r.headers, expected);
    EXPECT_TRUE(r.body.empty());
  }
}

// The sparse file gives a 100 MB size without using the disk. An open-ended range from 0 is cut to
// 2 MiB (2,097,152 bytes, last byte 2097151). An explicit range is cut to 16 MiB (16,777,216
// bytes, last byte 16777215). A 10-byte tail from 99999990 is under both caps and is served whole.
TEST_F(LocalVideoTest, CapsOnALargeFile) {
  const fs::path big = dir.path() / "big.bin";
  make_sparse_file(big, 100'000'000);
  VideoResponse r = get(big, "bytes=0-");
  EXPECT_EQ(r.body.size(), 2'097'152u);
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 0-2097151/100000000");
  r = get(big, "bytes=0-99999999");
  EXPECT_EQ(r.body.size(), 16'777'216u);
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 0-16777215/100000000");
  r = get(big, "bytes=99999990-");
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 99999990-99999999/100000000");
}

// Files that are not regular must be refused at once: opening a FIFO for
// reading waits for a writer, and reading a device may never end.
TEST_F(LocalVideoTest, NonRegularFilesAnswer403WithoutBlocking) {
  const fs::path fifo = dir.path() / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link_to_fifo = dir.path() / "link.mp4";
  fs::create_symlink(fifo, link_to_fifo);
  // Covers a FIFO, a symlink to it (which must be followed and still refused), a directory and two
  // devices, each with and without a Range.
  for (const fs::path& p : {fifo, link_to_fifo, dir.path(), fs::path("/dev/zero"), fs::path("/dev/null")}) {
    for (auto range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
      SCOPED_TRACE(p.string());
      auto done = std::make_shared<std::promise<VideoResponse>>();
      auto answer = done->get_future();
      // Detached: if the call blocks, the test fails instead of hanging.
      std::thread([done, p, range] { done->set_value(get(p, range)); }).detach();
      ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "blocked on " << p;
      const VideoResponse r = answer.get();
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden");
    }
  }
}

// The four bytes after "ftyp" at offset 4 pick the type: "isom" maps to mp4, while "qt  " and a
// brand starting "3gp" map to quicktime. A brand cut short, such as "qt " at the end, falls back
// to octet-stream. "moov" is recognised only at offset 0, not after a size field. RIFF is
// recognised only with the AVI form, not WAVE.
TEST(SniffVideoMimeType, Table) {
  struct Case {
    std::string bytes;
    const char* type;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"\0\0\0\x18" "ftypqt  \0\0\0\0"s, "video/quicktime"},
      {"\0\0\0\x18" "ftyp3gp5\0\0\0\0"s, "video/quicktime"},
      {"\0\0\0\x18" "ftyp3gpX"s, "video/quicktime"},
      {"\0\0\0\x18" "ftypisom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypqt "s, "application/octet-stream"},
      {"abc", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", "video/x-matroska"},
      {"RIFF\0\0\0\0AVI "s, "video/x-msvideo"},
      {"RIFF\0\0\0\0WAVE"s, "application/octet-stream"},
      {"moov", "video/quicktime"},
      {"\0\0\0\x08moov"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_video_mime_type(c.bytes), c.type) << testing::PrintToString(c.bytes);
  }
}

// The first, range-less answer reaches to the end of the index.
class FirstAnswerTest : public ::testing::Test {
 protected:
  TempDir dir;

  // Takes the last served byte from between "-" and "/" in Content-Range. For example, "bytes
  // 0-70535/…" gives 70535.
  static uint64_t served_end(const VideoResponse& r) {
    const std::string range(r.header("Content-Range").value_or(""));
    const auto dash = range.find('-');
    const auto slash = range.find('/');
    return std::stoull(range.substr(dash + 1, slash - dash - 1));
  }
};

// The ftyp box is 8 header bytes plus 8 payload bytes, 16 in all. The moov box is 8 header bytes
// plus 4976 payload bytes, so it ends at offset 5000. The answer runs to byte 5000 + 65535 =
// 70535, which is 70,536 bytes. When the index end plus this margin passes the end of the file,
// the whole file is served.
TEST_F(FirstAnswerTest, IndexAfterTypeBoxServesIndexAndMargin) {
  Mp4Builder b;
  b.box("ftyp", std::string("isom\0\0\0\0", 8));
  b.box("moov", std::string(5000 - 16 - 8, 'm'));  // ends at offset 5000
  b.box("mdat", std::string(200'000, 'd'));
  const fs::path file = dir.path() / "front.mp4";
  write_file(file, b.bytes());
  const VideoResponse r = get(file);
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range").value_or(""), fmt::format("bytes 0-70535/{}", b.bytes().size()));
  EXPECT_EQ(r.body.size(), 70'536u);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "video/mp4");

  // A shorter file is served to its last byte.
  Mp4Builder small;
  small.box("ftyp", std::string("isom\0\0\0\0", 8));
  small.box("moov", std::string(100, 'm'));
  small.box("mdat", std::string(1000, 'd'));
  write_file(file, small.bytes());
  EXPECT_EQ(get(file).body, small.bytes());
}

// A size field of 1 means a 64-bit size follows the type. The scan must use that size to step over
// the 100,000-byte box and find moov. moov is 992 + 8 = 1000 bytes, so the answer ends at
// moov_start + 1000 + 65535.
TEST_F(FirstAnswerTest, SixtyFourBitBoxIsFollowed) {
  Mp4Builder b;
  b.box("ftyp", std::string("isom\0\0\0\0", 8));
  b.large_box("free", std::string(100'000, 'f'));  // size field 1, 16-byte header
  const uint64_t moov_start = b.bytes().size();
  b.box("moov", std::string(992, 'm'));
  b.box("mdat", std::string(300'000, 'd'));
  const fs::path file = dir.path() / "large-box.mp4";
  write_file(file, b.bytes());
  EXPECT_EQ(served_end(get(file)), moov_start + 1000 + 65535);
}

// A box size of 0 (meaning the box runs to the end of the file) or one below the 8-byte header
// stops the scan. The moov box behind it is never seen. The fallback then serves the scanned
// front, which here covers the whole file of about 200 KB.
TEST_F(FirstAnswerTest, SizeZeroOrTooSmallBoxEndsTheScan) {
  for (uint32_t bad_size : {0u, 4u}) {
    Mp4Builder b;
    b.box("ftyp", std::string("isom\0\0\0\0", 8));
    b.raw_header(bad_size, "free");
    b.box("moov", std::string(100, 'm'));
    b.append(std::string(200'000, 'd'));
    const fs::path file = dir.path() / "zero.mp4";
    write_file(file, b.bytes());
    // Not found: the whole file (under 8 MiB) is served.
    EXPECT_EQ(served_end(get(file)), b.bytes().size() - 1) << bad_size;
  }
}

// Without an index box, the answer is the scan window: the first 8 MiB (8,388,608 bytes) of the 20
// MB file.
TEST_F(FirstAnswerTest, NoIndexServesTheScannedFront) {
  const fs::path file = dir.path() / "noindex.bin";
  make_sparse_file(file, 20'000'000);
  const VideoResponse r = get(file);
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 0-8388607/20000000");
  EXPECT_EQ(r.body.size(), 8'388'608u);
}

// A damaged index box claiming an enormous size must not make one request
// read gigabytes into memory.
TEST_F(FirstAnswerTest, DamagedIndexSizeIsCapped) {
  Mp4Builder b;
  b.box("ftyp", std::string("isom\0\0\0\0", 8));
  // The moov box claims about 1 TB, far past the end of the 40 MB file. The answer is cut to 16
  // MiB (16,777,216 bytes) instead of reaching the claimed index end.
  b.large_header(0x0000'00FF'FFFF'FF00ull, "moov");
  const fs::path file = dir.path() / "damaged.mp4";
  write_file(file, b.bytes());
  make_sparse_file(file, 40'000'000, /*keep_content=*/true);
  const VideoResponse r = get(file);
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 0-16777215/40000000");
  EXPECT_EQ(r.body.size(), 16'777'216u);
}

TEST_F(FirstAnswerTest, GeneratedClipWithIndexAtFront) {
  const fs::path file = dir.path() / "faststart.mp4";
  // The "+faststart" option makes the encoder place the index before the media data. That lets the
  // first answer end well before the end of the file.
  ASSERT_TRUE(make_clip(file, {"-movflags", "+faststart"}, 6, "320x240"));
  const auto size = fs::file_size(file);
  const VideoResponse r = get(file);
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "video/mp4");
  // The answer holds the index, less than the whole file, and a player can
  // read the streams from it alone.
  ASSERT_LT(r.body.size(), size);
  const fs::path prefix = dir.path() / "prefix.mp4";
  write_file(prefix, r.body);
  const auto probe = probe_duration(prefix);
  ASSERT_TRUE(probe.has_value());
  // The probe reads only the served prefix, so a duration within 0.2 s of the 6 s clip shows the
  // prefix holds the whole index.
  EXPECT_NEAR(*probe, 6.0, 0.2);
}

TEST_F(FirstAnswerTest, GeneratedClipWithIndexAtEnd) {
  const fs::path file = dir.path() / "indexlast.mp4";
  // Noisy frames at high quality: well over 8 MiB, index written last.
  ASSERT_TRUE(make_clip(file, {"-vf", "noise=alls=80:allf=t", "-c:v", "mpeg4", "-q:v", "2"}, 3));
  const auto size = fs::file_size(file);
  ASSERT_GT(size, 8'388'608u);
  const VideoResponse r = get(file);
  ASSERT_EQ(r.status, 206);
  // The index lies past the 8 MiB scan window, so the first answer is just that window, bytes 0 to
  // 8388607.
  EXPECT_EQ(r.header("Content-Range").value_or(""), fmt::format("bytes 0-8388607/{}", size));
  EXPECT_EQ(r.header("Content-Type").value_or(""), "video/mp4");
  // The rest comes with range requests.
  const VideoResponse tail = get(file, fmt::format("bytes={}-", size - 100));
  EXPECT_EQ(tail.body.size(), 100u);
}

}  // namespace
}  // namespace velmora::desktop
