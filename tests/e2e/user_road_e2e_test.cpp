// A new user's whole road through the real application and its page: create
// a project, choose a video (native open dialog), draw the playing area,
// analyse with progress and preview, find the three rallies of a generated
// clip, delete one, export the other two (native save dialog) and check the
// exported file's length; reopening the app shows the project with its
// thumbnail and its edited intervals. A second road closes the app in the
// middle of an analysis (answering the native question with "Chiudi") and
// finds the project interrupted, ready to resume, when the app comes back.
// Screenshots of every screen at 1280x800 and 1024x680 are written to the
// build folder's "screenshots".
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/numbers.h"
#include "common/process.h"
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "webdriver.h"
#include "x_input.h"  // last: Xlib defines macros that clash with C++ names

using namespace velmora;
using namespace velmora::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kBin = VELMORA_BIN_DIR;

// The clip's rallies (seconds): a yellow-green ball moving over a court.
// Between them: nothing, or (9 to 12 s) a ball lying still.
struct Span { double start, end; };
constexpr Span kRallies[] = {{3, 7}, {12, 16}, {19, 23}};
constexpr double kClipSeconds = 27;

bool make_clip(const fs::path& out) {
  const std::string court = "color=c=0x1c2430:s=640x360:r=25:d=27,drawbox=x=40:y=40:w=560:h=280:color=0x2e3a48:t=fill";
  const std::string ball = "color=c=0xd4ff20:s=16x16:r=25:d=27";
  const std::string moving = "between(t,3,6.999)+between(t,12,15.999)+between(t,19,22.999)";
  auto result = run_process(ProcessSpec{
      .program = kBin + "/ffmpeg",
      .args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", court, "-f", "lavfi",
               "-i", ball, "-filter_complex",
               "[1]split[b1][b2];[0][b1]overlay=x='312+200*sin(2*t)':y='172+80*cos(3*t)':eval=frame:enable='" +
                   moving + "'[m];[m][b2]overlay=x=200:y=250:enable='between(t,9,11.999)',format=yuv420p",
               "-c:v", "libx264", "-g", "25", "-crf", "18", out.string()},
      .timeout = std::chrono::milliseconds(120000)});
  return result && result->status.success();
}

double probe_duration(const fs::path& file) {
  auto result = run_process(ProcessSpec{
      .program = kBin + "/ffprobe",
      .args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()},
      .timeout = std::chrono::milliseconds(30000)});
  if (!result || !result->status.success()) return -1;
  std::string text = lossy_utf8(result->stdout_bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return parse_f64(text).value_or(-1);
}

// Polls a page expression until it is truthy (bounded); gives its last value.
Json wait_for(WebDriver& wd, const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  Json value;
  while (std::chrono::steady_clock::now() < until) {
    auto answer = wd.execute("return (" + expression + ") || null;");
    if (answer && !answer->is_null() && *answer != Json(false)) return *answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "timed out waiting for: " << expression;
  return value;
}

void run_js(WebDriver& wd, const std::string& script, const Json& args = Json::array()) {
  auto answer = wd.execute(script, args);
  ASSERT_TRUE(answer) << script << ": " << answer.error();
}

void click(WebDriver& wd, const std::string& selector) {
  run_js(wd, "const el = document.querySelector(arguments[0]); if (!el) throw new Error('no ' + arguments[0]); el.click();",
         Json::array({selector}));
}

// Types into a field as the page sees it: value, then input and change events.
void fill(WebDriver& wd, const std::string& selector, const std::string& value) {
  run_js(wd,
         "const el = document.querySelector(arguments[0]); el.focus(); el.value = arguments[1];"
         "el.dispatchEvent(new Event('input', { bubbles: true })); el.dispatchEvent(new Event('change', { bubbles: true }));",
         Json::array({selector, value}));
}

// Clicks the playing-area overlay at a point of the 640 reference space.
void click_area_point(WebDriver& wd, double x, double y) {
  run_js(wd, R"(
const svg = document.querySelector('svg.area-overlay');
const p = new DOMPoint(arguments[0], arguments[1]).matrixTransform(svg.getScreenCTM());
svg.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: p.x, clientY: p.y }));
)", Json::array({x, y}));
}

// Answers the open or save dialog with a path typed into its location field.
// Keys that reach the dialog before it is ready for them are lost, so the path
// is typed again while the dialog stays open.
void answer_file_dialog(Display* display, const std::string& path, bool save) {
  Window dialog = wait_for_dialog(display, true);
  ASSERT_NE(dialog, 0u) << "no file dialog appeared";
  for (int attempt = 0; attempt < 3 && dialog != 0; ++attempt) {
    focus_dialog(display, dialog);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The open dialog's location field comes with Ctrl+L; the save dialog's
    // name field has the focus. Either way the whole field is replaced.
    if (!save) {
      tap(display, XK_l, false, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    tap(display, XK_a, false, true);
    type_text(display, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tap(display, XK_Return);
    dialog = wait_for_dialog(display, false);
  }
  EXPECT_EQ(dialog, 0u) << "the file dialog stayed open";
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_until_gone(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Closes the app with the title bar's button and answers the question that
// an analysis is running with "Chiudi": the focus starts on "Annulla", so the
// key on its left is chosen first. Keys that reach the dialog before it is
// ready are lost, and a lost Left makes Enter answer "Annulla": then the
// window is still there and the whole step is repeated.
void close_through_the_question(WebDriver& wd, Display* display, pid_t app) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (find_dialog(display) == 0) click(wd, "#btn-close");
    Window dialog = wait_for_dialog(display, true);
    ASSERT_NE(dialog, 0u) << "no question appeared when closing during the analysis";
    focus_dialog(display, dialog);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tap(display, XK_Left);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tap(display, XK_Return);
    if (wait_for_dialog(display, false) != 0) continue;  // the keys were lost: again
    if (wait_until_gone(app, std::chrono::seconds(3))) return;
  }
  ASSERT_TRUE(wait_until_gone(app, std::chrono::seconds(30))) << "the app did not end after \"Chiudi\"";
}

// Waits until the page has painted twice, so a screenshot shows its state.
void painted(WebDriver& wd) {
  (void)wd.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

void set_size(WebDriver& wd, int width, int height) {
  (void)wd.command("POST", "/window/rect", Json{{"width", width}, {"height", height}});
  (void)wait_for(wd, "window.innerWidth === " + std::to_string(width) + " || window.outerWidth === " + std::to_string(width),
                 std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// The screen as the user sees it, at both sizes the window is meant for.
void shoot(WebDriver& wd, const std::string& name) {
  const fs::path dir = fs::path(VELMORA_SCREENSHOT_DIR);
  fs::create_directories(dir);
  for (auto [w, h] : {std::pair{1280, 800}, std::pair{1024, 680}}) {
    set_size(wd, w, h);
    painted(wd);
    auto png = wd.screenshot();
    ASSERT_TRUE(png) << png.error();
    std::ofstream(dir / (name + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png"), std::ios::binary) << *png;
  }
  set_size(wd, 1280, 800);
}

std::vector<Span> saved_intervals(WebDriver& wd, const std::string& project_id) {
  Json answer = invoke(wd, "get_edit_data", Json{{"projectId", project_id}});
  std::vector<Span> spans;
  if (!answer.contains("ok") || !answer["ok"].is_object()) return spans;
  for (const Json& i : Json::parse(answer["ok"]["intervals_json"].get<std::string>())) {
    spans.push_back({i["start"].get<double>(), i["end"].get<double>()});
  }
  return spans;
}

// Notes in the page whether progress, frame counts and the preview were on
// screen while the run was going.
constexpr const char* kWatchRun = R"(
window.__seen = { progress: false, preview: false, frames: 0 };
const look = () => {
  const running = !!document.getElementById('analysis-stop');
  const text = document.getElementById('analysis-progress')?.textContent ?? '';
  const m = text.match(/Fotogrammi (\d+) \/ (\d+)/);
  if (running && m && Number(m[2]) > 0) { window.__seen.progress = true; window.__seen.frames = Math.max(window.__seen.frames, Number(m[1])); }
  if (running && document.getElementById('analysis-preview')) window.__seen.preview = true;
};
new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
)";

}  // namespace

TEST(UserRoadE2E, FromANewProjectToTheExportedRallies) {
  Display* display = open_display();
  ASSERT_TRUE(display) << "no X display";
  test_support::TempDir dir;
  const fs::path clip = dir.path() / "partita.mp4";
  const fs::path exported = dir.path() / "rally-scelti.mp4";
  ASSERT_TRUE(make_clip(clip));
  std::string project_id;

  {
    auto driver = start_app_session();
    ASSERT_TRUE(driver) << driver.error();
    WebDriver& wd = **driver;
    set_size(wd, 1280, 800);

    // A new user: an empty list, then a new project.
    ASSERT_FALSE(wait_for(wd, "document.getElementById('projects-empty')").is_null());
    shoot(wd, "01-progetti-vuoti");
    fill(wd, "#new-project-name", "Partita di prova");
    click(wd, "#create-project");
    ASSERT_FALSE(wait_for(wd, "document.getElementById('choose-video')").is_null());
    shoot(wd, "02-progetto-nuovo");

    // The video, chosen through the native open dialog.
    click(wd, "#choose-video");
    answer_file_dialog(display, clip.string(), false);
    ASSERT_FALSE(wait_for(wd, "document.getElementById('player')?.readyState >= 1 && document.getElementById('draw-area')").is_null());
    Json projects = invoke(wd, "get_projects", Json::object());
    ASSERT_EQ(projects["ok"].size(), 1u);
    project_id = projects["ok"][0]["id"].get<std::string>();
    EXPECT_EQ(projects["ok"][0]["video_path"], Json(clip.string()));

    // The playing area: the court (40,40)-(600,320) of the 640x360 video is
    // (40,180)-(600,460) in the reference space.
    click(wd, "#draw-area");
    ASSERT_FALSE(wait_for(wd, "document.querySelector('svg.area-drawing')").is_null());
    for (auto [x, y] : {std::pair{40.0, 180.0}, {600.0, 180.0}, {600.0, 460.0}, {40.0, 460.0}, {40.0, 180.0}}) {
      click_area_point(wd, x, y);
    }
    ASSERT_FALSE(wait_for(wd, "document.querySelector('polygon.area-body')").is_null());
    Json saved_poi = invoke(wd, "get_poi", Json{{"id", project_id}});
    ASSERT_TRUE(saved_poi["ok"].is_object()) << saved_poi.dump();
    EXPECT_NEAR(saved_poi["ok"]["x"].get<double>(), 40, 1);
    EXPECT_NEAR(saved_poi["ok"]["height"].get<double>(), 280, 1);
    shoot(wd, "03-area-di-gioco");

    // The analysis, with its progress and preview on screen while it runs.
    run_js(wd, kWatchRun);
    click(wd, "#analysis-start");
    ASSERT_FALSE(wait_for(wd, "document.getElementById('analysis-stop')", std::chrono::seconds(30)).is_null());
    shoot(wd, "04-analisi-in-corso");
    ASSERT_FALSE(wait_for(wd, "document.getElementById('interval-list')", std::chrono::seconds(240)).is_null());
    Json seen = *wd.execute("return window.__seen;");
    EXPECT_EQ(seen["progress"], Json(true)) << seen.dump();
    EXPECT_EQ(seen["preview"], Json(true)) << seen.dump();
    EXPECT_GT(seen["frames"].get<int>(), 0);

    // Rallies without padding, so they can be compared with the clip's truth.
    click(wd, "details.rally-rules > summary");
    fill(wd, "#rule-padBeforeSec", "0");
    fill(wd, "#rule-padAfterSec", "0");
    ASSERT_FALSE(wait_for(wd, "document.getElementById('save-state')?.textContent === 'Modifiche salvate'").is_null());
    std::vector<Span> found;
    for (int i = 0; i < 50; ++i) {
      found = saved_intervals(wd, project_id);
      bool near = found.size() == 3;
      for (size_t k = 0; near && k < 3; ++k) {
        near = std::abs(found[k].start - kRallies[k].start) < 0.5 && std::abs(found[k].end - kRallies[k].end) < 0.5;
      }
      if (near) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(found.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(found[i].start, kRallies[i].start, 0.5) << "rally " << i;
      EXPECT_NEAR(found[i].end, kRallies[i].end, 0.5) << "rally " << i;
    }
    EXPECT_EQ(wd.execute("return document.querySelectorAll('#interval-list .interval-row:not(.interval-head)').length;").value_or(Json()),
              Json(3));
    run_js(wd, "document.querySelector('.side-content').scrollTop = 0;");
    shoot(wd, "05-intervalli");

    // The middle rally goes (selected, then the Delete key).
    click(wd, "#interval-list .interval-row:not(.interval-head):nth-child(3)");
    ASSERT_FALSE(wait_for(wd, "document.querySelector('#interval-list .interval-row:nth-child(3).is-current')").is_null());
    run_js(wd, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true }));");
    ASSERT_FALSE(wait_for(wd, "document.querySelectorAll('#interval-list .interval-row:not(.interval-head)').length === 2 && "
                              "document.getElementById('save-state')?.textContent === 'Modifiche salvate'").is_null());
    std::vector<Span> kept = saved_intervals(wd, project_id);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NEAR(kept[0].start, kRallies[0].start, 0.5);
    EXPECT_NEAR(kept[1].start, kRallies[2].start, 0.5);

    // The export of the other two, to a path given in the native save dialog.
    click(wd, "#tab-export");
    click(wd, "#export-start");
    answer_file_dialog(display, exported.string(), true);
    ASSERT_FALSE(wait_for(wd, "document.getElementById('export-result')", std::chrono::seconds(180)).is_null());
    shoot(wd, "06-esportazione");
    const double sum = (kept[0].end - kept[0].start) + (kept[1].end - kept[1].start);
    ASSERT_TRUE(fs::exists(exported));
    EXPECT_NEAR(probe_duration(exported), sum, 0.15);
    (void)wd.delete_session();
  }

  // The app again: the project with its thumbnail and its edited intervals.
  {
    auto driver = start_app_session();
    ASSERT_TRUE(driver) << driver.error();
    WebDriver& wd = **driver;
    set_size(wd, 1280, 800);
    Json thumb = wait_for(wd, "document.querySelector('.project-card img.project-thumb')?.getAttribute('src')");
    ASSERT_TRUE(thumb.is_string());
    EXPECT_TRUE(thumb.get<std::string>().starts_with("data:image/jpeg;base64,"));
    // A picture of the court, not a black frame.
    auto light = wd.execute_async(R"(
const done = arguments[0];
const img = document.querySelector('.project-card img.project-thumb');
const c = document.createElement('canvas');
c.width = img.naturalWidth; c.height = img.naturalHeight;
const g = c.getContext('2d');
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, c.width, c.height).data;
let sum = 0;
for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
done(sum / (d.length / 4));
)");
    ASSERT_TRUE(light) << light.error();
    EXPECT_GT(light->get<double>(), 60) << "the thumbnail is dark";
    EXPECT_NE(wd.execute("return document.querySelector('.project-name').textContent;").value_or(Json()), Json());
    shoot(wd, "07-progetti");
    click(wd, ".project-card .project-open");
    ASSERT_FALSE(wait_for(wd, "document.querySelectorAll('#interval-list .interval-row:not(.interval-head)').length === 2").is_null());
    ASSERT_FALSE(wait_for(wd, "document.getElementById('player')?.readyState >= 1").is_null());
    shoot(wd, "08-progetto-riaperto");
    (void)wd.delete_session();
  }
  XCloseDisplay(display);
}

TEST(UserRoadE2E, ClosingDuringAnAnalysisLeavesItReadyToResume) {
  Display* display = open_display();
  ASSERT_TRUE(display) << "no X display";
  test_support::TempDir dir;
  const fs::path clip = dir.path() / "partita-lunga.mp4";
  // Two minutes of a ball moving over a court: the run is still going when
  // the app is closed, even after a retried answer.
  make_clip_with_ffmpeg({"-f", "lavfi", "-i",
                         "color=c=0x1c2430:s=640x360:r=25:d=120,drawbox=x=40:y=40:w=560:h=280:color=0x2e3a48:t=fill",
                         "-f", "lavfi", "-i", "color=c=0xd4ff20:s=16x16:r=25:d=120", "-filter_complex",
                         "[0][1]overlay=x='312+200*sin(2*t)':y='172+80*cos(3*t)':eval=frame,format=yuv420p", "-c:v",
                         "libx264", "-preset", "ultrafast", "-g", "25", clip.string()});
  ASSERT_TRUE(fs::exists(clip));
  // A data folder of its own, the same for both starts of the app (which
  // inherits it through the driver).
  const std::string previous_data = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ASSERT_EQ(::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1), 0);
  struct RestoreData {
    std::string value;
    ~RestoreData() { value.empty() ? ::unsetenv("XDG_DATA_HOME") : ::setenv("XDG_DATA_HOME", value.c_str(), 1); }
  } restore_data{previous_data};
  std::string project_id;

  {
    auto driver = start_app_session();
    ASSERT_TRUE(driver) << driver.error();
    WebDriver& wd = **driver;
    set_size(wd, 1280, 800);
    ASSERT_FALSE(wait_for(wd, "document.getElementById('projects-empty')").is_null());
    fill(wd, "#new-project-name", "Partita lunga");
    click(wd, "#create-project");
    ASSERT_FALSE(wait_for(wd, "document.getElementById('choose-video')").is_null());
    click(wd, "#choose-video");
    answer_file_dialog(display, clip.string(), false);
    ASSERT_FALSE(wait_for(wd, "document.getElementById('player')?.readyState >= 1 && "
                              "document.getElementById('analysis-start')?.disabled === false").is_null());
    Json projects = invoke(wd, "get_projects", Json::object());
    ASSERT_EQ(projects["ok"].size(), 1u);
    project_id = projects["ok"][0]["id"].get<std::string>();

    // The run is going: frames done, the project stored as being analysed.
    click(wd, "#analysis-start");
    ASSERT_FALSE(wait_for(wd, "Number((document.getElementById('analysis-progress')?.textContent ?? '')"
                              ".match(/Fotogrammi (\\d+) \\//)?.[1] ?? 0) > 0", std::chrono::seconds(60)).is_null());
    EXPECT_EQ(invoke(wd, "get_project", Json{{"id", project_id}})["ok"]["status"], Json("analyzing"));

    const pid_t app = wd.browser_pid();
    ASSERT_GT(app, 0);
    close_through_the_question(wd, display, app);
    (void)wd.delete_session();
  }

  // The app again, on the same data folder.
  {
    auto driver = start_app_session();
    ASSERT_TRUE(driver) << driver.error();
    WebDriver& wd = **driver;
    set_size(wd, 1280, 800);
    Json label = wait_for(wd, "(() => { const s = document.querySelector('.project-card .status');"
                              " return s && s.textContent === 'Analisi interrotta' ? s.textContent : null; })()",
                          std::chrono::seconds(20));
    EXPECT_EQ(label, Json("Analisi interrotta"))
        << "the card shows: " << wd.execute("return document.querySelector('.project-card .status')?.textContent;")
                                      .value_or(Json());
    EXPECT_EQ(wd.execute("return document.body.textContent.includes('Analisi in corso');").value_or(Json()),
              Json(false));
    Json stored;
    for (int i = 0; i < 50; ++i) {
      stored = invoke(wd, "get_project", Json{{"id", project_id}})["ok"]["status"];
      if (stored == Json("interrupted")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(stored, Json("interrupted"));
    shoot(wd, "09-analisi-interrotta");

    click(wd, ".project-card .project-open");
    EXPECT_FALSE(wait_for(wd, "[...document.querySelectorAll('button')].some((b) => b.textContent.trim().startsWith('Riprendi'))")
                     .is_null());
    EXPECT_FALSE(wait_for(wd, "document.body.textContent.includes("
                              "\"L'analisi si è fermata quando l'applicazione è stata chiusa.\")").is_null());
    shoot(wd, "10-analisi-da-riprendere");
    (void)wd.delete_session();
  }
  XCloseDisplay(display);
}
