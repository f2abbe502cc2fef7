// The request reader's texts, case by case, in the object and the array form.
#include "analysis/run_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora::analysis {
namespace {

// The 13 members the object form requires, each value held as JSON text and pasted in verbatim, so
// the string keeps its quotes. They are listed in the order the missing-field cases below expect
// them to be reported.
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"videoPath", R"("/v.mp4")"},  {"startTime", "1.5"},       {"startFrame", "45"},
    {"targetFps", "30"},           {"durationSec", "10"},      {"drawPreview", "true"},
    {"cropOnlyWithRoi", "false"},  {"idleSampling", "true"},   {"idleWindowSec", "2.5"},
    {"idleStride", "3"},           {"idleIgnoreStatic", "true"}, {"idleKeepAliveSec", "2"},
    {"idleHitMinConf", "0.4"}};

// The 13 required members (less those in `drop`), then `extra` as written.
std::string object_text(const std::string& extra = "", const std::vector<std::string>& drop = {}) {
  // The text starts as "{", so a size above 1 means a member is already written and the next one
  // needs a comma. Dropping all 13 keys and passing "a":1 gives {"a":1}.
  std::string out = "{";
  for (const auto& [key, value] : kRequired) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  // `extra` goes after the required members as written. A key in it that is also in kRequired and
  // was not dropped therefore appears twice, which is what the duplicate-key case relies on.
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

// The array form: the 14 leading elements, then `tail` as written.
std::string array_text(const std::string& tail = "") {
  // Elements in order: videoPath, startTime, startFrame, targetFps, durationSec, then null in the
  // areaPolygon slot, then the remaining eight required values. A tail adds title, totalFrames and
  // projectId, for at most 17, and must begin with its own comma.
  std::string out = R"(["/v.mp4",1.5,45,30,10,null,true,false,true,2.5,3,true,2,0.4)";
  return out + tail + "]";
}

// Every fixture must be valid JSON. A bad one is reported here and returns a failure, so a success
// check on it fails, and an error case reads "bad fixture" and fails on the text comparison.
Result<RunRequest> parse(const std::string& text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  if (!json) return fail("bad fixture");
  return parse_run_request(*json);
}

// `name` and `text` only label failure messages. `error` is the exact text the reader must return.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

// Rules these cases pin. A wrongly typed value is reported before any missing field. Among several
// wrongly typed values, the key that sorts first wins wherever it sits: cropOnlyWithRoi beats
// videoPath, and areaPolygon beats videoPath. Missing fields follow declared order, so startTime
// comes before drawPreview even though drawPreview sorts first. Key case matters. In the array
// form a bad element is reported before a bad length.
TEST(RunRequest, RejectsWithTheReaderTexts) {
  const std::vector<ErrorCase> cases = {
      {"startFrame 3.0", object_text(R"("startFrame":3.0)", {"startFrame"}),
       "invalid type: floating point `3.0`, expected u64"},
      {"startFrame -1", object_text(R"("startFrame":-1)", {"startFrame"}),
       "invalid value: integer `-1`, expected u64"},
      {"startFrame text", object_text(R"("startFrame":"1")", {"startFrame"}),
       "invalid type: string \"1\", expected u64"},
      {"totalFrames -5", object_text(R"("totalFrames":-5)"),
       "invalid value: integer `-5`, expected u64"},
      {"totalFrames 1.5", object_text(R"("totalFrames":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"drawPreview text", object_text(R"("drawPreview":"true")", {"drawPreview"}),
       "invalid type: string \"true\", expected a boolean"},
      {"videoPath null", object_text(R"("videoPath":null)", {"videoPath"}),
       "invalid type: null, expected a string"},
      {"startTime bool", object_text(R"("startTime":true)", {"startTime"}),
       "invalid type: boolean `true`, expected f64"},
      {"idleStride null", object_text(R"("idleStride":null)", {"idleStride"}),
       "invalid type: null, expected f64"},
      {"title number", object_text(R"("title":5)"), "invalid type: integer `5`, expected a string"},
      {"bad value before missing key",
       object_text(R"("durationSec":"x")", {"durationSec", "videoPath"}),
       "invalid type: string \"x\", expected f64"},
      {"smallest bad key wins", object_text(R"("videoPath":1,"cropOnlyWithRoi":1)", {"cropOnlyWithRoi", "videoPath"}),
       "invalid type: integer `1`, expected a boolean"},
      {"smallest of two bad keys",
       object_text(R"("areaPolygon":"x")", {"videoPath"}) .insert(1, R"("videoPath":7,)"),
       "invalid type: string \"x\", expected a sequence"},
      {"key case differs", object_text(R"("videopath":"/v.mp4","extra":{"a":[1]})", {"videoPath"}),
       "missing field `videoPath`"},
      {"first missing in declared order",
       object_text("", {"idleHitMinConf", "startTime", "drawPreview"}), "missing field `startTime`"},
      {"missing after startTime order", object_text("", {"idleStride", "drawPreview"}),
       "missing field `drawPreview`"},
      {"last required missing", object_text("", {"idleHitMinConf"}),
       "missing field `idleHitMinConf`"},
      {"empty object", "{}", "missing field `videoPath`"},
      {"duplicate key", object_text(R"("startTime":2)"), "duplicate field `startTime`"},
      {"polygon map", object_text(R"("areaPolygon":{})"), "invalid type: map, expected a sequence"},
      {"point missing y", object_text(R"("areaPolygon":[{"x":1}])"), "missing field `y`"},
      {"point missing both", object_text(R"("areaPolygon":[{}])"), "missing field `x`"},
      {"point null x", object_text(R"("areaPolygon":[{"x":null,"y":1}])"),
       "invalid type: null, expected f64"},
      {"point duplicate x", object_text(R"("areaPolygon":[{"x":1,"x":2,"y":3}])"),
       "duplicate field `x`"},
      {"point of three", object_text(R"("areaPolygon":[[1,2,3]])"),
       "invalid length 3, expected fewer elements in array"},
      {"point empty", object_text(R"("areaPolygon":[[]])"),
       "invalid length 0, expected struct Point with 2 elements"},
      {"point of one", object_text(R"("areaPolygon":[[1]])"),
       "invalid length 1, expected struct Point with 2 elements"},
      {"point text element", object_text(R"("areaPolygon":[["a",2,3]])"),
       "invalid type: string \"a\", expected f64"},
      {"point second element", object_text(R"("areaPolygon":[[1,true]])"),
       "invalid type: boolean `true`, expected f64"},
      {"point as text", object_text(R"("areaPolygon":[[1,2],"p"])"),
       "invalid type: string \"p\", expected struct Point"},
      {"array of 13", R"(["/v.mp4",1.5,45,30,10,null,true,false,true,2.5,3,true,2])",
       "invalid length 13, expected struct RunRequest with 17 elements"},
      {"array of 18", array_text(R"(,"t",5,"p",1)"),
       "invalid length 18, expected fewer elements in array"},
      {"array bad element before length", R"(["/v.mp4",1.5,3.0])",
       "invalid type: floating point `3.0`, expected u64"},
      {"array of 18 with a bad element", array_text(R"(,1,5,"p",1)"),
       "invalid type: integer `1`, expected a string"},
      {"array null required", R"(["/v.mp4",null])", "invalid type: null, expected f64"},
      {"empty array", "[]", "invalid length 0, expected struct RunRequest with 17 elements"},
      {"number", "7", "invalid type: integer `7`, expected struct RunRequest"},
      {"text", R"("req")", "invalid type: string \"req\", expected struct RunRequest"},
      {"null", "null", "invalid type: null, expected struct RunRequest"},
  };
  // ASSERT_FALSE ends the test at the first case that parses, so a later case's text is only
  // compared once every earlier case has been rejected.
  for (const ErrorCase& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.name << ": " << c.text;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << c.text;
  }
}

// wrap_arg_error puts the argument name and command name in front of the reader's text and keeps
// that text unchanged after the colon.
TEST(RunRequest, ErrorsBecomeTheDispatcherRejection) {
  auto r = parse(object_text(R"("startFrame":3.0)", {"startFrame"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(wrap_arg_error("request", "analysis_start", r.error()),
            "invalid args `request` for command `analysis_start`: invalid type: floating point "
            "`3.0`, expected u64");
}

TEST(RunRequest, ReadsTheObjectForm) {
  auto r = parse(object_text());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->video_path, "/v.mp4");
  EXPECT_EQ(r->start_time, 1.5);
  EXPECT_EQ(r->start_frame, 45u);
  // The integer 30 is accepted where a floating-point value is expected and read as 30.0.
  EXPECT_EQ(r->target_fps, 30.0);  // written as an integer
  EXPECT_EQ(r->duration_sec, 10.0);
  EXPECT_TRUE(r->draw_preview);
  EXPECT_FALSE(r->crop_only_with_roi);
  EXPECT_TRUE(r->idle_sampling);
  EXPECT_EQ(r->idle_window_sec, 2.5);
  EXPECT_EQ(r->idle_stride, 3.0);
  EXPECT_TRUE(r->idle_ignore_static);
  EXPECT_EQ(r->idle_keep_alive_sec, 2.0);
  EXPECT_EQ(r->idle_hit_min_conf, 0.4);
  // Optional members that are left out come back as empty optionals.
  EXPECT_FALSE(r->area_polygon);
  EXPECT_FALSE(r->title);
  EXPECT_FALSE(r->total_frames);
  EXPECT_FALSE(r->project_id);

  // An explicit null for an optional member reads the same as leaving it out.
  auto nulls = parse(
      object_text(R"("areaPolygon":null,"title":null,"totalFrames":null,"projectId":null)"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->area_polygon || nulls->title || nulls->total_frames || nulls->project_id);

  // Points may be [x,y] pairs or {x,y} objects, and extra members such as "z" are skipped. 3e2
  // reads as 300. An empty title and totalFrames 0 are present values, not absent ones. startFrame
  // takes the largest u64 exactly. "VideoPath" is an unknown key, so its wrong type causes no
  // error.
  auto set = parse(object_text(
      R"("areaPolygon":[[10,20],{"x":1.5,"y":-2,"z":"skipped"},[3e2,4]],"title":"","totalFrames":0,"projectId":"p-1","startFrame":18446744073709551615,"VideoPath":5)",
      {"startFrame"}));
  ASSERT_TRUE(set) << set.error();
  ASSERT_TRUE(set->area_polygon);
  ASSERT_EQ(set->area_polygon->size(), 3u);
  EXPECT_EQ((*set->area_polygon)[0].x, 10.0);
  EXPECT_EQ((*set->area_polygon)[0].y, 20.0);
  EXPECT_EQ((*set->area_polygon)[1].x, 1.5);
  EXPECT_EQ((*set->area_polygon)[1].y, -2.0);
  EXPECT_EQ((*set->area_polygon)[2].x, 300.0);
  EXPECT_EQ(set->title, std::optional<std::string>(""));
  EXPECT_EQ(set->total_frames, std::optional<std::uint64_t>(0));
  EXPECT_EQ(set->project_id, std::optional<std::string>("p-1"));
  EXPECT_EQ(set->start_frame, 18446744073709551615ull);

  // A negative startTime and targetFps 0 both parse. Range limits are enforced later by
  // check_sampling_request, not by this reader.
  auto negative = parse(object_text(R"("startTime":-4,"targetFps":0)", {"startTime", "targetFps"}));
  ASSERT_TRUE(negative) << negative.error();  // no range checks here
  EXPECT_EQ(negative->start_time, -4.0);

  // An empty array gives a polygon that is present but holds no points, which differs from a
  // missing polygon.
  auto empty_polygon = parse(object_text(R"("areaPolygon":[])"));
  ASSERT_TRUE(empty_polygon);
  ASSERT_TRUE(empty_polygon->area_polygon);
  EXPECT_TRUE(empty_polygon->area_polygon->empty());
}

// Trailing optional elements may stop anywhere after the 14th. A null in the 15th slot leaves the
// title absent, just like leaving it off.
TEST(RunRequest, ReadsTheArrayForm) {
  for (const std::string& tail : {std::string(), std::string(",null"), std::string(",\"T\",9"),
                                  std::string(",\"T\",9,\"p\"")}) {
    auto r = parse(array_text(tail));
    ASSERT_TRUE(r) << tail << ": " << r.error();
    EXPECT_EQ(r->video_path, "/v.mp4");
    EXPECT_EQ(r->start_frame, 45u);
    EXPECT_EQ(r->idle_hit_min_conf, 0.4);
    EXPECT_FALSE(r->area_polygon);
  }
  // These results are dereferenced without a check because the loop above has already asserted
  // that both tails parse.
  auto fourteen = parse(array_text());
  EXPECT_FALSE(fourteen->title || fourteen->total_frames || fourteen->project_id);
  auto full = parse(array_text(",\"T\",9,\"p\""));
  EXPECT_EQ(full->title, std::optional<std::string>("T"));
  EXPECT_EQ(full->total_frames, std::optional<std::uint64_t>(9));
  EXPECT_EQ(full->project_id, std::optional<std::string>("p"));
}

}  // namespace
}  // namespace velmora::analysis
