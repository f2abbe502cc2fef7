// The encoder and decoder probes against wrapper scripts that log every call:
// the order of the tests, their arguments, the answers and the caches.
#include <gtest/gtest.h>

#include "export/encoder_choice.h"
#include "export/tests/export_fixture.h"

namespace velmora::video_export {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One line per call: the arguments joined by spaces.
std::vector<std::string> calls(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ProbeOrder : public ::testing::Test {
 protected:
  void SetUp() override { clear_probe_caches(); }
  void TearDown() override { clear_probe_caches(); }
  // A stand-in ffmpeg that logs its arguments and runs `tail` as its body.
  std::string script(const std::string& tail) {
    return testing::write_script(dir_.path() / "ffmpeg", "echo \"$*\" >> '" + log().string() +
                                                             "'\n" + tail)
        .string();
  }
  fs::path log() const { return dir_.path() / "calls.log"; }
  TempDir dir_;
};

TEST_F(ProbeOrder, EncodersAreTriedInOrderAndSoftwareIsCached) {
  auto ffmpeg = script("exit 1");
  auto choice = probe_encoders(ffmpeg, false);
  EXPECT_EQ(choice, (EncoderChoice{false, EncoderFamily::software}));
  auto lines = calls(log());
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[] = {"-c:v h264_nvenc", "-c:v h264_qsv", "-c:v h264_amf",
                            "-c:v h264_videotoolbox"};
  const char* formats[] = {"format=yuv420p", "format=nv12", "format=nv12", "format=yuv420p"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(formats[i]), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].rfind("-y -hide_banner -loglevel error -f lavfi -i "
                             "color=c=black:s=1920x1080:d=0.04:r=30 -vf ",
                             0),
              0u)
        << lines[i];
    EXPECT_NE(lines[i].find("-f null -"), std::string::npos);
  }
  // A second export of the same kind starts no test, even with another ffmpeg.
  EXPECT_EQ(probe_encoders("/nonexistent/ffmpeg", false).family, EncoderFamily::software);
  EXPECT_EQ(calls(log()).size(), 4u);
}

TEST_F(ProbeOrder, HdrTestsUseTenBitHevcAndTheFirstWorkingFamilyWins) {
  // Only Quick Sync "works"; vaapi is never tested.
  auto ffmpeg = script(R"(case "$*" in *hevc_qsv*) exit 0;; esac; exit 1)");
  auto choice = probe_encoders(ffmpeg, true);
  EXPECT_EQ(choice, (EncoderChoice{true, EncoderFamily::qsv}));
  auto lines = calls(log());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("format=p010le"), std::string::npos) << line;
    EXPECT_NE(line.find("-profile:v main10"), std::string::npos) << line;
    EXPECT_NE(line.find("-tag:v hvc1"), std::string::npos) << line;
  }
  // The SDR answer is a separate cache entry.
  EXPECT_EQ(probe_encoders(ffmpeg, false).family, EncoderFamily::software);
  EXPECT_EQ(calls(log()).size(), 2u + 4u);
}

TEST_F(ProbeOrder, MissingFfmpegMeansSoftware) {
  EXPECT_EQ(probe_encoders((dir_.path() / "absent").string(), false).family,
            EncoderFamily::software);
}

TEST_F(ProbeOrder, DecodersCudaThenD3d11vaWithTheErrorTextsChecked) {
  // cuda exits 0 but reports a failed initialisation; d3d11va works.
  auto ffmpeg = script(R"(case "$*" in
  *"-hwaccel cuda"*) echo "hwaccel initialisation returned error" >&2; exit 0;;
  *"-hwaccel d3d11va"*) exit 0;;
esac
exit 1)");
  media::SourceProbe probe;
  probe.video_codec = "hevc";
  EXPECT_EQ(probe_hwaccel(ffmpeg, probe, "/v/clip.mp4"), kHwaccelD3d11va);
  auto lines = calls(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "-hide_banner -nostdin -loglevel warning -hwaccel cuda -t 0.5 -i /v/clip.mp4 -map 0:v:0 "
            "-f null -");
  EXPECT_NE(lines[1].find("-hwaccel d3d11va"), std::string::npos);

  // Cached under hevc/?: no further test for the same codec and format.
  EXPECT_EQ(probe_hwaccel(ffmpeg, probe, "/v/other.mp4"), kHwaccelD3d11va);
  EXPECT_EQ(calls(log()).size(), 2u);
  // Another pixel format is another key; nothing works: software, cached too.
  probe.pix_fmt = "yuv420p10le";
  auto failing = script("exit 1");
  EXPECT_EQ(probe_hwaccel(failing, probe, "/v/clip.mp4"), kSoftwareDecode);
  EXPECT_EQ(probe_hwaccel(failing, probe, "/v/clip.mp4"), kSoftwareDecode);
  EXPECT_EQ(calls(log()).size(), 4u);
}

TEST_F(ProbeOrder, CodecsOutsideTheFiveStartNoTest) {
  auto ffmpeg = script("exit 0");
  media::SourceProbe probe;
  probe.video_codec = "mpeg4";
  EXPECT_EQ(probe_hwaccel(ffmpeg, probe, "/v/clip.avi"), kSoftwareDecode);
  probe.video_codec.reset();
  EXPECT_EQ(probe_hwaccel(ffmpeg, probe, "/v/clip.avi"), kSoftwareDecode);
  EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
}  // namespace velmora::video_export
