// The export's rules without child processes: interval text, records,
// colour plan, bit rate, encoder arguments, seek points,
// keyframe lines, join list, segment selection, workers and attempts.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "export/color_plan.h"
#include "export/encoder_choice.h"
#include "export/export_types.h"
#include "export/pipeline.h"
#include "export/segments.h"
#include "media/probe.h"

namespace velmora::video_export {
namespace {

using Args = std::vector<std::string>;

TEST(Intervals, ReadsObjectsAndPairsAndRejectsTheRest) {
  // Objects (extra keys such as "label" are ignored) and two-number arrays may be mixed in one
  // list.
  auto two = parse_intervals(R"([{"start":1,"end":2,"label":"x"}, [3.5, 7]])");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].start, 1.0);
  EXPECT_EQ((*two)[0].end, 2.0);
  EXPECT_EQ((*two)[1].start, 3.5);
  EXPECT_EQ((*two)[1].end, 7.0);
  // A reversed range parses unchanged; ordering is judged later, by held_span and
  // is_empty_segment.
  auto reversed = parse_intervals(R"( [{"start":5,"end":-1}] )");
  ASSERT_TRUE(reversed);
  EXPECT_EQ((*reversed)[0].end, -1.0);

  struct Case {
    const char* text;
    const char* message_part;
  };
  // Each bad input must fail with the shared prefix and contain its message part; the final case
  // has an empty part, so only the prefix is checked.
  for (auto c : std::vector<Case>{
           {"null", "invalid type: null, expected a sequence"},
           {R"([{"start":1}])", "missing field `end`"},
           {R"([{"start":1,"end":2,"start":3}])", "duplicate field `start`"},
           {R"([{"start":"1","end":2}])", "invalid type: string \"1\", expected f64"},
           {R"([[1]])", "invalid length 1"},
           {R"([[1,2,3]])", "invalid length 3"},
           {R"([1])", "expected struct Raw"},
           {R"([] x)", "trailing characters"},
           {"\xEF\xBB\xBF[]", ""},
       }) {
    auto r = parse_intervals(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind(prefix, 0) == 0 is the starts-with check.
    EXPECT_EQ(r.error().rfind("Invalid intervals JSON: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
  }
}

TEST(Records, ResultAndProgressKeepTheirKeyOrder) {
  // dump() keeps insertion order of the keys; an absent percent prints as null and 1.0 keeps its
  // decimal point.
  EXPECT_EQ(write_export_result({"/tmp/a b.mp4", 7.5}).dump(),
            R"({"outputPath":"/tmp/a b.mp4","totalSeconds":7.5})");
  EXPECT_EQ(write_export_progress({"probe", 0, 5, std::nullopt}).dump(),
            R"({"stage":"probe","current":0,"total":5,"percent":null})");
  EXPECT_EQ(write_export_progress({"done", 5, 5, 1.0}).dump(),
            R"({"stage":"done","current":5,"total":5,"percent":1.0})");
}

// What an interval adds to the output: [-3, 2] once counted (and cut) 5 s,
// and [8, 50] on a 10 s video counted 42 s.
TEST(Intervals, HeldSpanIsThePartTheVideoHolds) {
  struct Case {
    Raw interval;
    std::optional<double> duration;
    double start;
    double length;
  };
  // Traced cases: start is clamped to 0 and the end to the duration, so {8, 50} on 10 s gives 8 +
  // 2 and {-2, 30} gives 0 + 10; a start past the duration keeps its value with length 0; a NaN
  // start gives 0, 0 and a NaN end gives length 0.
  const Case cases[] = {
      {{1, 4}, std::nullopt, 1, 3},   {{10, 9}, std::nullopt, 10, 0}, {{-3, 2}, std::nullopt, 0, 2},
      {{-3, -1}, 10.0, 0, 0},         {{8, 50}, 10.0, 8, 2},          {{-2, 30}, 10.0, 0, 10},
      {{12, 14}, 10.0, 12, 0},        {{NAN, 3}, 10.0, 0, 0},         {{2, NAN}, 10.0, 2, 0},
  };
  for (const Case& c : cases) {
    const HeldSpan span = held_span(c.interval, c.duration);
    EXPECT_EQ(span.start, c.start) << c.interval.start << ", " << c.interval.end;
    EXPECT_EQ(span.length, c.length) << c.interval.start << ", " << c.interval.end;
  }
}

TEST(ColorPlan, HdrTransfersKeepSourceColoursOthersBecomeBt709) {
  media::SourceProbe pq;
  pq.color_transfer = "smpte2084";
  auto plan = plan_output_colors(pq);
  EXPECT_TRUE(plan.hdr);
  EXPECT_EQ(plan.primaries, "bt2020");
  EXPECT_EQ(plan.transfer, "smpte2084");
  EXPECT_EQ(plan.matrix, "bt2020nc");

  // The HDR test is case-sensitive: "SMPTE2084" is treated as non-HDR and gets the bt709 transfer.
  media::SourceProbe upper;
  upper.color_transfer = "SMPTE2084";
  EXPECT_FALSE(plan_output_colors(upper).hdr);
  EXPECT_EQ(plan_output_colors(upper).transfer, "bt709");

  media::SourceProbe sd;
  sd.color_transfer = "bt709";
  sd.color_space = "bt470bg";
  EXPECT_TRUE(plan_output_colors(sd).convert_to_bt709);
  // Conversion to bt709 is planned only for a known colour space; "unknown" and an absent value
  // both leave the colours as they are.
  sd.color_space = "unknown";
  EXPECT_FALSE(plan_output_colors(sd).convert_to_bt709);
  sd.color_space.reset();
  EXPECT_FALSE(plan_output_colors(sd).convert_to_bt709);
}

TEST(TargetBitrate, SourceRateCodecFactorAndCap) {
  auto make = [](std::optional<std::uint64_t> video, std::optional<std::uint64_t> format,
                 std::optional<std::string> codec, std::optional<std::uint32_t> w,
                 std::optional<std::uint32_t> h, std::optional<double> fps) {
    media::SourceProbe p;
    p.video_bit_rate = video;
    p.format_bit_rate = format;
    p.video_codec = codec;
    p.width = w;
    p.height = h;
    p.fps = fps;
    return p;
  };
  // 8,000,000 from an hevc source becomes 12,000,000, and vp9 the same, but with the second
  // argument true the vp9 rate passes through as 8,000,000.
  EXPECT_EQ(target_bitrate(make(8000000, {}, "hevc", 1920, 1080, 30000.0 / 1001), false), 12000000u);
  // Without a video rate the format rate is used: 5,128,000 gives 5,000,000, while 100,000 gives
  // no target at all.
  EXPECT_FALSE(target_bitrate(make({}, 100000, {}, {}, {}, {}), false));
  EXPECT_EQ(target_bitrate(make({}, 5128000, {}, {}, {}, {}), false), 5000000u);
  EXPECT_EQ(target_bitrate(make(8000000, {}, "vp9", {}, {}, {}), false), 12000000u);
  EXPECT_EQ(target_bitrate(make(8000000, {}, "vp9", {}, {}, {}), true), 8000000u);
  // Very high source rates are capped by picture size and frame rate: 720p without fps lands on
  // 6,912,000, and 100×100 gives 600,000 at 1000 fps versus 2,500 at 0.5 fps.
  EXPECT_EQ(target_bitrate(make(100000000, {}, "h264", 1280, 720, {}), false), 6912000u);
  EXPECT_EQ(target_bitrate(make(1000000000, {}, "h264", 100, 100, 1000.0), false), 600000u);
  EXPECT_EQ(target_bitrate(make(1000000000, {}, "h264", 100, 100, 0.5), false), 2500u);
  // A zero width gives a zero target rather than none; no rate at all gives none.
  EXPECT_EQ(target_bitrate(make(8000000, {}, "h264", 0, 1080, {}), false), 0u);
  EXPECT_FALSE(target_bitrate(make({}, {}, "h264", 1920, 1080, {}), false));
}

TEST(EncoderArgs, FamiliesModesAndHwaccel) {
  // With a target, maxrate is 1.5× and bufsize 2× the target: 12,000,000 gives 18,000,000 and
  // 24,000,000, and vaapi's 5,000,000 gives 7,500,000 and 10,000,000.
  EXPECT_EQ(encoder_args(true, EncoderFamily::nvenc, 12000000),
            (Args{"-c:v", "hevc_nvenc", "-profile:v", "main10", "-preset", "p4", "-rc", "vbr",
                  "-b:v", "12000000", "-maxrate", "18000000", "-bufsize", "24000000", "-tag:v",
                  "hvc1"}));
  EXPECT_EQ(encoder_args(false, EncoderFamily::software, std::nullopt),
            (Args{"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"}));
  EXPECT_EQ(encoder_args(true, EncoderFamily::software, std::nullopt),
            (Args{"-c:v", "libx265", "-profile:v", "main10", "-preset", "faster", "-crf", "20",
                  "-tag:v", "hvc1"}));
  EXPECT_EQ(encoder_args(false, EncoderFamily::videotoolbox, 5000000),
            (Args{"-c:v", "h264_videotoolbox", "-prio_speed", "1", "-b:v", "5000000"}));
  EXPECT_EQ(encoder_args(false, EncoderFamily::vaapi, 5000000),
            (Args{"-c:v", "h264_vaapi", "-b:v", "5000000", "-maxrate", "7500000", "-bufsize",
                  "10000000", "-rc_mode", "VBR"}));
  EXPECT_EQ(encoder_args(false, EncoderFamily::amf, std::nullopt),
            (Args{"-c:v", "h264_amf", "-quality", "speed", "-rc", "cqp", "-qp_i", "20", "-qp_p", "20"}));
  // A target of 0 still counts as a target: amf switches from constant QP to peak-constrained VBR.
  EXPECT_EQ(encoder_args(false, EncoderFamily::amf, 0).back(), "vbr_peak");
  // The largest target does not wrap around in the derived rates.
  auto big = encoder_args(false, EncoderFamily::qsv, UINT64_MAX);
  // The expected value is 1.5 × UINT64_MAX, which only fits if the derived rate is computed wider
  // than 64 bits or as decimal text.
  EXPECT_EQ(big[7], "27670116110564327422");
  EXPECT_TRUE(hwaccel_args(kSoftwareDecode).empty());
  EXPECT_EQ(hwaccel_args(kHwaccelD3d11va), (Args{"-hwaccel", "d3d11va"}));
  EXPECT_EQ(encoder_label(EncoderFamily::software, false), "software, fallback (libx264)");
  EXPECT_EQ(decoder_label(kHwaccelCuda), "hardware (cuda)");
}

TEST(Segments, SeekPointsFromKeyframes) {
  struct Case {
    double start;
    std::vector<double> keyframes;
    double seek, offset;
  };
  for (auto c : std::vector<Case>{{0.0, {0, 2, 4}, 0, 0},
                                  {-3.0, {1, 2}, 0, 0},
                                  {3.5, {0, 2, 4}, 2, 1.5},
                                  {4.0, {0, 2, 4}, 4, 0},
                                  {0.5, {1, 3}, 1, 0},
                                  {7.25, {}, 7, 0.25}}) {
    auto plan = plan_seek(c.start, c.keyframes);
    EXPECT_EQ(plan.seek, c.seek) << c.start;
    EXPECT_EQ(plan.offset, c.offset) << c.start;
  }
  // seconds_arg always prints six decimals.
  EXPECT_EQ(seconds_arg(0.0), "0.000000");
  EXPECT_EQ(seconds_arg(12.5), "12.500000");
}

TEST(Segments, KeyframeLinesAndLastErrorLine) {
  // Only lines whose flag field starts with K are kept; N/A, comma-less and blank lines are
  // dropped; the times are sorted and deduplicated, so 1.001, 2.0, 1.0, 2.0 becomes {1.0, 1.001,
  // 2.0}.
  EXPECT_EQ(parse_packet_keyframes("1.001000,K__\n0.5,__\n2.0,K_\r\n1.0,K\n2.0,K\nN/A,K\nnocomma\n\n"),
            (std::vector<double>{1.0, 1.001, 2.0}));
  // Frame times keep input order and duplicates; a trailing comma is stripped and "x" is skipped.
  EXPECT_EQ(parse_frame_times("3.0\n1.0,\n\n3.0\nx\n"), (std::vector<double>{3.0, 1.0, 3.0}));
  // last_line returns the last non-empty line with surrounding spaces trimmed, and empty text
  // gives an empty string.
  EXPECT_EQ(last_line("first line\n   second line  \n"), "second line");
  EXPECT_EQ(last_line(""), "");
}

TEST(Segments, CommandLineAndJoinList) {
  std::vector<double> keyframes{0, 2, 4};
  SegmentRequest r;
  r.ffmpeg = "ffmpeg";
  r.video = "/v/in.mp4";
  r.start = 3.5;
  r.duration = 1.25;
  r.segment_path = "/w/seg_0000.mp4";
  r.colors = plan_output_colors({});
  r.attempt = {kHwaccelCuda, false, EncoderFamily::nvenc};
  r.keyframes = &keyframes;
  // Start 3.5 with keyframes {0, 2, 4} gives a fast input seek "-ss 2.000000" before -i and an
  // exact output seek "-ss 1.500000" after it; SDR output is tagged bt709 with tv range.
  EXPECT_EQ(segment_args(r),
            (Args{"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-hwaccel", "cuda", "-ss",
                  "2.000000", "-i", "/v/in.mp4", "-ss", "1.500000", "-t", "1.250000", "-vf",
                  "format=yuv420p", "-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "19",
                  "-b:v", "0", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace",
                  "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "128k", "-fflags",
                  "+genpts", "-movflags", "+faststart", "/w/seg_0000.mp4"}));

  media::SourceProbe pq;
  pq.color_transfer = "smpte2084";
  pq.master_display = "G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)";
  pq.max_cll = "1000,400";
  r.colors = plan_output_colors(pq);
  r.attempt = {kSoftwareDecode, true, EncoderFamily::software};
  auto hdr = segment_args(r);
  auto at = [&](const std::string& key) {
    auto it = std::find(hdr.begin(), hdr.end(), key);
    return it == hdr.end() || it + 1 == hdr.end() ? std::string() : *(it + 1);
  };
  // The software HDR attempt switches to a 10-bit pixel format and passes the master-display and
  // max-cll values verbatim inside x265-params.
  EXPECT_EQ(at("-vf"), "format=yuv420p10le");
  EXPECT_EQ(at("-x265-params"),
            "colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:repeat-headers=1:hdr10=1:"
            "master-display=G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10):max-cll=1000,400");

  media::SourceProbe sd;
  sd.color_space = "smpte170m";
  r.colors = plan_output_colors(sd);
  r.attempt = {kSoftwareDecode, false, EncoderFamily::vaapi};
  auto vaapi = segment_args(r);
  // For vaapi the bt709 conversion, nv12 format and hwupload form one filter string, and no
  // -avoid_negative_ts is added.
  EXPECT_NE(std::find(vaapi.begin(), vaapi.end(),
                      "scale=out_color_matrix=bt709:out_range=tv,format=nv12,hwupload"),
            vaapi.end());
  EXPECT_EQ(std::find(vaapi.begin(), vaapi.end(), "-avoid_negative_ts"), vaapi.end());

  // Each path is wrapped in single quotes, and an embedded quote becomes '\'' (close, escaped
  // quote, reopen).
  EXPECT_EQ(build_concat_list({"/w/seg_0000.mp4", "/w/it's/seg_0001.mp4"}),
            (Args{"file '/w/seg_0000.mp4'", "file '/w/it'\\''s/seg_0001.mp4'"}));
}

TEST(Pipeline, SegmentSelection) {
  std::vector<Raw> intervals{{0, 1}, {1, 2}, {2, 3}};
  // Selection follows the given order and keeps repeats, so {2, 0, 2} yields three segments.
  auto picked = select_segments(intervals, std::vector<std::uint64_t>{2, 0, 2});
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 3u);
  EXPECT_EQ((*picked)[0].start, 2.0);
  EXPECT_EQ((*picked)[1].start, 0.0);
  EXPECT_EQ((*picked)[2].start, 2.0);
  // The error names the first bad index (7), not every one; an empty list fails, while nullopt
  // selects all intervals.
  EXPECT_EQ(select_segments(intervals, std::vector<std::uint64_t>{0, 7, 9}).error(),
            "selected index 7 is out of range for 3 intervals");
  EXPECT_EQ(select_segments(intervals, std::vector<std::uint64_t>{}).error(),
            "Selected intervals resolved to zero segments; nothing to export.");
  EXPECT_EQ(select_segments(intervals, std::nullopt)->size(), 3u);
  EXPECT_EQ(segment_file_name(0), "seg_0000.mp4");
  EXPECT_EQ(segment_file_name(12), "seg_0012.mp4");
  // Indices are padded to four digits, and longer ones are written in full rather than truncated.
  EXPECT_EQ(segment_file_name(12345), "seg_12345.mp4");
}

TEST(Pipeline, EmptyAndPastTheEndSegments) {
  // A segment is empty when its length is not positive, its start is NaN, it ends at or before 0,
  // or it starts at or after the known duration; without a duration a late start is still
  // exported.
  EXPECT_TRUE(is_empty_segment({2, 2}, std::nullopt));
  EXPECT_TRUE(is_empty_segment({3, 1}, 10.0));
  EXPECT_TRUE(is_empty_segment({NAN, 1}, 10.0));
  EXPECT_TRUE(is_empty_segment({10, 12}, 10.0));
  EXPECT_FALSE(is_empty_segment({9.5, 12}, 10.0));
  EXPECT_FALSE(is_empty_segment({-2, 3}, 10.0));
  EXPECT_TRUE(is_empty_segment({-3, -1}, 10.0));
  EXPECT_FALSE(is_empty_segment({50, 52}, std::nullopt));
}

// A worker that throws once left its segment counted as done, and the export
// joined what was there.
TEST(Pipeline, ASegmentJobThatThrowsFailsItsSegment) {
  // Exceptions inside a job become per-segment errors instead of failing the whole run:
  // std::exception keeps its what() text, any other thrown value reads "unknown error", and the
  // remaining segments still complete.
  auto results = run_segment_jobs(5, 2, [](std::size_t i) -> SegmentOutcome {
    if (i == 1) throw std::runtime_error("out of memory");
    if (i == 3) throw 7;
    return std::optional<std::filesystem::path>("seg" + std::to_string(i));
  });
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 5u);
  ASSERT_FALSE((*results)[1]);
  EXPECT_EQ((*results)[1].error(), "Segment 1 failed: out of memory");
  ASSERT_FALSE((*results)[3]);
  EXPECT_EQ((*results)[3].error(), "Segment 3 failed: unknown error");
  for (std::size_t i : {0u, 2u, 4u}) {
    ASSERT_TRUE((*results)[i]) << i;
    EXPECT_EQ(*(*results)[i], "seg" + std::to_string(i));
  }
}

TEST(Pipeline, WorkerCountsAndAttempts) {
  media::SourceProbe hd;
  hd.width = 1920;
  hd.height = 1080;
  hd.video_codec = "h264";
  // For 1080p h264 with cuda, 16 cores give 8 workers, 1 gives 1 and 0 gives 4.
  EXPECT_EQ(plan_workers(hd, kHwaccelCuda, 16).workers, 8u);
  EXPECT_EQ(plan_workers(hd, kHwaccelCuda, 1).workers, 1u);
  EXPECT_EQ(plan_workers(hd, kHwaccelCuda, 0).workers, 4u);
  media::SourceProbe uhd = hd;
  uhd.width = 3840;
  uhd.height = 2160;
  auto p = plan_workers(uhd, kHwaccelCuda, 16);
  // Above 1080p the cap drops to 4, and to 2 for hevc with software decoding.
  EXPECT_EQ(p.cap, 4u);
  EXPECT_TRUE(p.above_1080p);
  uhd.video_codec = "hevc";
  EXPECT_EQ(plan_workers(uhd, kSoftwareDecode, 16).cap, 2u);
  EXPECT_FALSE(plan_workers(hd, kSoftwareDecode, 16).above_1080p);

  // Hardware decode with a hardware encoder gives three attempts: both in hardware, software
  // decode with the same encoder, then all software; an all-software start gives only one.
  auto three = build_attempts(kHwaccelCuda, {false, EncoderFamily::nvenc}, false);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].hwaccel, kHwaccelCuda);
  EXPECT_EQ(three[1].hwaccel, kSoftwareDecode);
  EXPECT_EQ(three[1].family, EncoderFamily::nvenc);
  EXPECT_EQ(three[2].family, EncoderFamily::software);
  EXPECT_EQ(build_attempts(kSoftwareDecode, {true, EncoderFamily::software}, true).size(), 1u);
}

}  // namespace
}  // namespace velmora::video_export
