// The real application killed with SIGKILL in the middle of its writes: while
// the page saves batches of frame results, and while it exports. What was
// acknowledged stays, nothing is half-written, and the next start cleans up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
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
using namespace std::chrono_literals;

fs::path xdg(const char* name) {
  const char* value = std::getenv(name);
  return fs::path(value ? value : "");
}
fs::path database() { return xdg("XDG_DATA_HOME") / "com.velmora.app" / "velmora.db"; }
fs::path export_cache() { return xdg("XDG_CACHE_HOME") / "com.velmora.app" / "export"; }

// Polls `ready` every 20 ms for at most `limit`.
template <typename F>
bool wait_until(F ready, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Kills the app of the session at once and waits until it is gone.
void kill_app(WebDriver& wd) {
  const pid_t pid = wd.browser_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 20s));
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

constexpr int kBatchRows = 200;

// Saves batches of frame results one after the other until the page dies;
// window.__acks lists the batches whose save was answered.
constexpr const char* kSaveLoop = R"(
const [projectId, first, rows] = arguments;
window.__acks = [];
window.__failure = null;
(async () => {
  for (let b = first; ; ++b) {
    const batch = [];
    for (let i = 0; i < rows; ++i) {
      batch.push({ frameIndex: b * rows + i, timestamp: (b * rows + i) / 25, hasBall: i % 2 === 0,
                   conf: 0.5, posX: i, posY: b });
    }
    try {
      await window.__velmora.invoke('save_frame_results', { projectId, rows: batch });
      window.__acks.push(b);
    } catch (e) {
      window.__failure = String(e);
      return;
    }
  }
})();
)";

}  // namespace

TEST(CrashE2E, KilledWhileSavingFrameResults) {
  std::string id;
  std::set<int> acknowledged;
  for (int round = 0; round < 4; ++round) {
    auto driver = start_app_session();
    ASSERT_TRUE(driver) << driver.error();
    WebDriver& wd = **driver;
    if (id.empty()) {
      Json created = invoke(wd, "create_project", {{"name", "Interrotto"}});
      ASSERT_TRUE(created.contains("ok")) << created.dump();
      id = created["ok"].value("id", "");
    }
    const int first = round * 1000;
    ASSERT_TRUE(wd.execute(kSaveLoop, Json::array({id, first, kBatchRows})));
    // Kill after a different number of answered batches each round.
    Json acks;
    ASSERT_TRUE(wait_until([&] {
      auto a = wd.execute("return [window.__acks, window.__failure];");
      if (!a) return false;
      acks = (*a)[0];
      EXPECT_TRUE((*a)[1].is_null()) << (*a)[1].dump();
      return acks.size() >= static_cast<std::size_t>(3 + round * 4) || !(*a)[1].is_null();
    })) << "no batch was answered";
    kill_app(wd);
    for (const Json& b : acks) acknowledged.insert(b.get<int>());
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
  std::string integrity;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) integrity += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  EXPECT_EQ(integrity, "ok");

  std::map<int, std::set<int>> batches;  // batch -> its frame indices
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT frame_index FROM frame_results WHERE project_id = ?1", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  std::size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int frame = sqlite3_column_int(stmt, 0);
    batches[frame / kBatchRows].insert(frame);
    ++rows;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  std::size_t distinct = 0;
  for (const auto& [batch, frames] : batches) {
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(kBatchRows)) << "batch " << batch << " is half-written";
    distinct += frames.size();
  }
  EXPECT_EQ(rows, distinct) << "a batch was written twice";
  for (int b : acknowledged) EXPECT_TRUE(batches.count(b)) << "acknowledged batch " << b << " is lost";
}

namespace {

// 20 s at 25 fps, 320x240, with an audio track: long enough that an export of
// many intervals is still running when it is killed.
fs::path make_clip(const fs::path& folder) {
  fs::path clip = folder / "partita.mp4";
  make_clip_with_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=20", "-f", "lavfi", "-i", "sine=d=20",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-shortest",
                         clip.string()});
  return clip;
}

// Starts the export and records its progress stages in window.__stages.
constexpr const char* kStartExport = R"(
const [args] = arguments;
window.__stages = [];
window.__velmora.listen('export-progress', (e) => window.__stages.push(e.payload.stage));
window.__velmora.invoke('export_trimmed_video', args).then(() => window.__stages.push('ok'),
                                                           (e) => window.__stages.push('err ' + e));
)";

// Nine one-second intervals, one every two seconds.
std::string intervals_json() {
  std::string text = "[";
  for (int i = 0; i < 9; ++i) {
    text += (i ? "," : "") + std::string("{\"start\":") + std::to_string(2 * i) + ",\"end\":" +
            std::to_string(2 * i + 1) + "}";
  }
  return text + "]";
}

double duration_of(const fs::path& video) {
  auto out = run_process(ProcessSpec{
      .program = std::string(VELMORA_BIN_DIR) + "/ffprobe",
      .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", video.string()},
      .timeout = std::chrono::milliseconds(60000)});
  if (!out || !out->status.success()) return -1;
  return parse_f64(lossy_utf8(out->stdout_bytes).substr(0, out->stdout_bytes.find('\n'))).value_or(-1);
}

}  // namespace

TEST(CrashE2E, KilledWhileExporting) {
  test_support::TempDir dir;
  const fs::path clip = make_clip(dir.path());
  const std::string source = file_bytes(clip);
  ASSERT_FALSE(source.empty());
  std::string id;
  // Killed while segments are cut (a working folder is there), then while
  // they are joined.
  for (const std::string kill_at : {"extract", "concat"}) {
    auto driver = start_app_session();
    ASSERT_TRUE(driver) << driver.error();
    WebDriver& wd = **driver;
    if (id.empty()) {
      Json created = invoke(wd, "create_project", {{"name", "Esportazione interrotta"}});
      ASSERT_TRUE(created.contains("ok")) << created.dump();
      id = created["ok"].value("id", "");
      ASSERT_TRUE(invoke(wd, "update_project_video_path", {{"id", id}, {"videoPath", clip.string()}}).contains("ok"));
      ASSERT_TRUE(invoke(wd, "save_edit_intervals", {{"projectId", id}, {"intervalsJson", intervals_json()}})
                      .contains("ok"));
    }
    const fs::path output = dir.path() / "out" / (kill_at + ".mp4");
    ASSERT_TRUE(wd.execute(kStartExport, Json::array({Json{{"projectId", id}, {"outputPath", output.string()}}})));
    Json stages;
    ASSERT_TRUE(wait_until([&] {
      auto s = wd.execute("return window.__stages;");
      if (!s) return false;
      stages = *s;
      for (const Json& stage : stages) {
        if (stage == kill_at || stage == "ok" || stage.get<std::string>().starts_with("err")) return true;
      }
      return false;
    })) << stages.dump();
    if (kill_at == "extract") {
      EXPECT_FALSE(entries(export_cache()).empty()) << "no working folder while cutting";
    }
    kill_app(wd);

    // Nothing at the final path unless it is the whole export; the source is untouched.
    if (fs::exists(output)) {
      EXPECT_NEAR(duration_of(output), 9.0, 0.5) << "a partial export at " << output;
    }
    EXPECT_EQ(file_bytes(clip), source);
  }

  // The next start removes the working folders of the killed exports.
  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  EXPECT_EQ(invoke(**driver, "get_project", {{"id", id}})["ok"]["id"], id);
  EXPECT_TRUE(entries(export_cache()).empty()) << export_cache();
  (void)(*driver)->delete_session();
}
