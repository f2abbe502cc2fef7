// The trimmed export through the real application: the page saves intervals
// for a project, listens for "export-progress", calls export_trimmed_video and
// gets the result; the file holds the chosen frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/numbers.h"
#include "common/process.h"
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace velmora;
using namespace velmora::e2e;

namespace {

namespace fs = std::filesystem;

fs::path export_cache() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  return fs::path(cache ? cache : "") / "com.velmora.app" / "export";
}

// Listens for progress, runs the export, and answers once the call settled
// and (bounded) the "done" event arrived.
constexpr const char* kExport = R"(
const [args, done] = arguments;
const events = [];
const unlisten = window.__velmora.listen('export-progress', (e) => events.push(e));
const finish = (answer) => {
  let waited = 0;
  const check = () => {
    if (events.some((e) => e.payload.stage === 'done') || waited >= 3000 || answer.err !== undefined) {
      unlisten();
      answer.events = events;
      done(answer);
    } else {
      waited += 50;
      setTimeout(check, 50);
    }
  };
  check();
};
window.__velmora.invoke('export_trimmed_video', args).then((v) => finish({ ok: v }), (e) => finish({ err: e }));
)";

// 4 s at 25 fps, 64x16: each frame shows its index as 8-pixel blocks (bit b
// white when set), with an audio track.
fs::path make_clip(const fs::path& folder) {
  fs::path clip = folder / "match.mp4";
  make_clip_with_ffmpeg({"-f", "lavfi", "-i",
                         "nullsrc=s=64x16:r=25:d=4,geq=lum='255*mod(floor(N/pow(2,floor(X/8))),2)':cb=128:cr=128,"
                         "format=yuv420p",
                         "-f", "lavfi", "-i", "sine=d=4", "-c:v", "libx264", "-g", "25", "-sc_threshold", "0",
                         "-crf", "10", "-c:a", "aac", "-shortest", clip.string()});
  return clip;
}

std::vector<int> frame_indices(const fs::path& video) {
  auto out = run_process(ProcessSpec{
      .program = kFfmpeg,
      .args = {"-v", "error", "-nostdin", "-i", video.string(), "-fps_mode", "passthrough", "-f",
               "rawvideo", "-pix_fmt", "gray", "-"},
      .timeout = std::chrono::milliseconds(60000)});
  std::vector<int> indices;
  if (!out) return indices;
  const std::string& bytes = out->stdout_bytes;
  for (std::size_t f = 0; f + 64 * 16 <= bytes.size(); f += 64 * 16) {
    int value = 0;
    for (int b = 0; b < 8; ++b) {
      if (static_cast<unsigned char>(bytes[f + 8 * 64 + b * 8 + 4]) > 128) value |= 1 << b;
    }
    indices.push_back(value);
  }
  return indices;
}

}  // namespace

TEST(ExportE2E, SavedIntervalsBecomeOneVideoWithProgress) {
  test_support::TempDir dir;
  const fs::path& folder = dir.path();
  const fs::path clip = make_clip(folder);

  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  Json created = invoke(wd, "create_project", {{"name", "Esportazione"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"].value("id", "");
  ASSERT_FALSE(id.empty());
  Json video = invoke(wd, "update_project_video_path", {{"id", id}, {"videoPath", clip.string()}});
  ASSERT_TRUE(video.contains("ok")) << video.dump();
  Json saved = invoke(wd, "save_edit_intervals",
                      {{"projectId", id}, {"intervalsJson", R"([{"start":0.4,"end":1.0},{"start":2.0,"end":2.8}])"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  const fs::path output = folder / "out" / "rallies.mp4";
  auto answer = wd.execute_async(
      kExport, Json::array({Json{{"projectId", id}, {"outputPath", output.string()}, {"selectedIndices", {1, 0}}}}));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  const Json& result = (*answer)["ok"];
  EXPECT_EQ(result["outputPath"], output.string());
  EXPECT_NEAR(result["totalSeconds"].get<double>(), 1.4, 1e-9);

  std::vector<std::string> stages;
  for (const Json& e : (*answer)["events"]) {
    EXPECT_EQ(e["event"], "export-progress");
    stages.push_back(e["payload"]["stage"].get<std::string>());
    EXPECT_EQ(e["payload"]["total"], 3);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"probe", "extract", "extract", "concat", "done"}))
      << (*answer)["events"].dump();

  std::vector<int> expected;
  for (int f = 50; f < 70; ++f) expected.push_back(f);
  for (int f = 10; f < 25; ++f) expected.push_back(f);
  EXPECT_EQ(frame_indices(output), expected);

  // A second call onto the project's own video is refused and leaves it whole.
  auto size_before = fs::file_size(clip);
  Json refused = invoke(wd, "export_trimmed_video", {{"projectId", id}, {"outputPath", clip.string()}});
  EXPECT_EQ(refused, Json({{"err", "The output path is the project's source video; choose another file for the export."}}));
  EXPECT_EQ(fs::file_size(clip), size_before);

  (void)wd.delete_session();
}

// An output folder that cannot be written into (/proc takes no new entry,
// even from root) is refused at once, before any probe or encode, with a text
// that names the folder; no working folder and no output stay behind.
TEST(ExportE2E, UnwritableOutputFolderIsRefusedAtOnce) {
  test_support::TempDir dir;
  const fs::path clip = make_clip(dir.path());

  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  Json created = invoke(wd, "create_project", {{"name", "Cartella protetta"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"].value("id", "");
  ASSERT_TRUE(invoke(wd, "update_project_video_path", {{"id", id}, {"videoPath", clip.string()}}).contains("ok"));
  ASSERT_TRUE(invoke(wd, "save_edit_intervals",
                     {{"projectId", id}, {"intervalsJson", R"([{"start":0.4,"end":1.0},{"start":2.0,"end":2.8}])"}})
                  .contains("ok"));

  const fs::path output = "/proc/velmora-e2e/rallies.mp4";
  const auto started = std::chrono::steady_clock::now();
  auto answer = wd.execute_async(kExport, Json::array({Json{{"projectId", id}, {"outputPath", output.string()}}}));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["err"],
            std::string("Cannot write into the output folder `/proc/velmora-e2e`: No such file or directory (os error 2)"))
      << answer->dump();
  EXPECT_EQ((*answer)["events"], Json::array()) << "the export got as far as probing the video";
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(!fs::exists(export_cache()) || fs::is_empty(export_cache())) << "a working folder stayed behind";
  std::error_code ec;
  EXPECT_FALSE(fs::exists(output, ec));

  (void)wd.delete_session();
}
