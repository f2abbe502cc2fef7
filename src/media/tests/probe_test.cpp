// Reading ffprobe's output: streams, format, strict types, rates, bit rates
// and HDR side data.
#include "media/probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::media {
namespace {

// One document tests the choice of streams: the attached-picture mjpeg is still the first video
// stream, the nameless audio stream gives way to aac, and "N/A" gives no bit rate.
TEST(SourceProbeReading, StreamsFormatAndStrictTypes) {
  auto probe = read_probe_output(R"({
    "streams": [
      {"codec_type": "video", "codec_name": "mjpeg", "r_frame_rate": "0/0", "avg_frame_rate": "25/1",
       "width": 64, "height": 48, "disposition": {"attached_pic": 1}},
      {"codec_type": "video", "codec_name": "h264"},
      {"codec_type": "audio", "bit_rate": "96000"},
      {"codec_type": "audio", "codec_name": "aac"},
      {"codec_type": "audio", "codec_name": "opus", "bit_rate": "5"}
    ],
    "format": {"format_name": "mov,mp4", "bit_rate": "N/A", "duration": "12.500000"}})");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->video_codec, "mjpeg");
  EXPECT_FALSE(probe->fps);  // r_frame_rate present and unreadable
  EXPECT_EQ(probe->width, 64u);
  EXPECT_EQ(probe->audio_codec, "aac");
  // aac has no bit_rate, and the earlier nameless stream's 96000 was replaced along with its slot,
  // so there is none.
  EXPECT_FALSE(probe->audio_bit_rate);
  EXPECT_EQ(probe->format_name, "mov,mp4");
  EXPECT_FALSE(probe->format_bit_rate);
  // "12.500000" parses to exactly 12.5.
  EXPECT_EQ(probe->duration, 12.5);

  // There is no r_frame_rate, so avg_frame_rate gives 25; a null width is none, and a leading plus
  // is accepted in a bit rate.
  auto avg = read_probe_output(R"({"streams":[{"codec_type":"video","avg_frame_rate":"25/1","width":null,"bit_rate":"+8000000"}]})");
  ASSERT_TRUE(avg);
  EXPECT_EQ(avg->fps, 25.0);
  EXPECT_FALSE(avg->width);
  EXPECT_EQ(avg->video_bit_rate, 8000000u);

  auto empty = read_probe_output(R"({"streams":[]})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->video_codec || empty->format_name || empty->fps || empty->duration);

  // Sequence form: Stream has 11 positions, codec_type through bit_rate, and Format only two
  // because duration is object-only.
  auto seq = read_probe_output(R"([[["video","h264",null,null,1,2,null,null,null,null,null]], ["mp4","100"]])");
  ASSERT_TRUE(seq) << seq.error();
  EXPECT_EQ(seq->height, 2u);
  EXPECT_EQ(seq->format_bit_rate, 100u);

  struct Case {
    const char* text;
    const char* part;
  };
  // Each bad document fails with the common prefix and a text naming the cause; a JSON number for
  // bit_rate is refused because these fields are texts, and a negative width does not fit the
  // unsigned field.
  for (auto c : std::vector<Case>{
           {R"({"streams":[{"codec_name":"h264"}]})", "missing field `codec_type`"},
           {R"({"format":{}})", "missing field `streams`"},
           {R"({"streams":[{"codec_type":"audio","bit_rate":128000}]})", "integer `128000`"},
           {R"({"streams":[{"codec_type":"video","width":-1}]})", "integer `-1`"},
           {R"({"streams":[],"streams":[]})", "duplicate field `streams`"},
           {R"({"streams":[]} {})", "trailing characters"},
           {R"([[]])", "struct FfProbe with 2 elements"},
           {R"({"streams":[],"format":["x"]})", "struct Format with 2 elements"},
       }) {
    auto r = read_probe_output(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().rfind("Invalid ffprobe JSON: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.part), std::string::npos) << r.error();
  }
}

TEST(SourceProbeReading, RatesBitRatesAndHdrSideData) {
  // 30000/1001 is about 29.97; "0/0" has a zero denominator, "30" has no slash, and a leading
  // space makes a part unreadable.
  EXPECT_NEAR(*parse_rate("30000/1001"), 29.97002997002997, 1e-12);
  EXPECT_EQ(parse_rate("25/1"), 25.0);
  EXPECT_FALSE(parse_rate("0/0"));
  EXPECT_FALSE(parse_rate("30"));
  EXPECT_FALSE(parse_rate(" 1/2"));
  // 2^64-1 is the largest value accepted; one more overflows and gives none.
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  for (auto bad : {"", "+", "-1", " 1", "1.5", "N/A", "18446744073709551616"}) {
    EXPECT_FALSE(parse_decimal_u64(bad)) << bad;
  }

  // The first two entries supply the values; the later ones, with a negative max_content or with
  // only red_x, cannot be used and leave those values alone.
  auto hdr = parse_hdr_side_data(R"({"frames":[{"side_data_list":[
    {"side_data_type":"Mastering display metadata","red_x":"34000/50000","red_y":"16000/50000",
     "green_x":"13250/50000","green_y":"34500/50000","blue_x":"7500/50000","blue_y":"3000/50000",
     "white_point_x":"15635/50000","white_point_y":"16450/50000",
     "max_luminance":"10000000/10000","min_luminance":"50/10000"},
    {"side_data_type":"Content light level metadata","max_content":1000,"max_average":400},
    {"side_data_type":"Content light level metadata","max_content":-1,"max_average":400},
    {"side_data_type":"Mastering display metadata","red_x":0.5}]}]})");
  // Each "n/d" is scaled back: 34000/50000 times 50000 is 34000, and 10000000/10000 times 10000 is
  // 10000000.
  EXPECT_EQ(hdr.master_display, "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
  EXPECT_EQ(hdr.max_cll, "1000,400");
  // No frames, or text that is not JSON, gives neither field.
  auto none = parse_hdr_side_data(R"({"frames":[]})");
  EXPECT_FALSE(none.master_display || none.max_cll);
  EXPECT_FALSE(parse_hdr_side_data("not json").max_cll);
}

}  // namespace
}  // namespace velmora::media
