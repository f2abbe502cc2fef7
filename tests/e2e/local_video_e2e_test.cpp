// The real application's page plays and seeks a local video through
// videoSrc(path) (the loopback listener), fetches byte ranges over the
// velvideo scheme, and the listener lets in nobody without its token and host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/process.h"
#include "desktop/tests/http_client.h"
#include "desktop/tests/test_files.h"
#include "webdriver.h"

using namespace velmora;
using namespace velmora::e2e;
namespace fs = std::filesystem;

namespace {

// Starts an app session and polls the page up to 100 times, 100 ms apart (about 10 s), until the
// page's bridge object exists and the document has fully loaded. A session that fails to start is
// returned as its own error.
Result<std::unique_ptr<WebDriver>> app_with_page() {
  auto driver = start_app_session();
  if (!driver) return driver;
  for (int i = 0; i < 100; ++i) {
    // The double negation turns the expression into a boolean, so the answer compares equal to
    // Json(true) only once both conditions hold.
    auto ready = (*driver)->execute("return !!(window.__velmora && document.readyState === 'complete');");
    if (ready && *ready == Json(true)) return driver;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(std::string("the page never became ready"));
}

// 20 seconds: red for the first 9, blue after; padded to about 10 MB so the
// player needs range requests, with the index at the end of the file.
bool make_two_colour_clip(const fs::path& out) {
  // At a constant 4 Mbit/s, 20 s of video gives about 80 Mbit, which is roughly 10 MB. The filler
  // NAL units keep the rate up even for flat colour frames. With -g 25 there is a keyframe every
  // second at 25 fps.
  const auto result = run_process(
      {.program = (fs::path(VELMORA_BIN_DIR) / "ffmpeg").string(),
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=320x240:r=25:d=9", "-f", "lavfi", "-i",
                "color=c=blue:s=320x240:r=25:d=11", "-filter_complex", "[0][1]concat=n=2:v=1,format=yuv420p",
                "-c:v", "libx264", "-g", "25", "-b:v", "4M", "-minrate", "4M", "-maxrate", "4M", "-bufsize", "1M",
                "-x264-params", "nal-hrd=cbr:filler=1", out.string()},
       .timeout = std::chrono::seconds(120)});
  // Fails both when the encoder could not be run and when it exited unsuccessfully.
  return result && result->status.success();
}

// Async script taking a path, a seek target and the callback. Once loadeddata fires, it plays
// until 0.3 s or gives up after 8 s, pauses and seeks. It then samples the centre pixel of a 32x32
// copy every 100 ms, up to 40 times, until its RGB sum exceeds 60 (not black). crossOrigin is set
// so the canvas can be read; a read error is reported as canvasError. A 25 s timer reports
// readyState and the position reached.
constexpr const char* kPlayAndSeek = R"JS(
const [path, target, done] = arguments;
const v = document.createElement('video');
v.muted = true;
v.crossOrigin = 'anonymous';
v.preload = 'auto';
document.body.appendChild(v);
const result = { src: window.__velmora.videoSrc(path) };
const finish = (extra) => { Object.assign(result, extra); done(result); };
const timer = setTimeout(() => finish({ err: 'timeout', readyState: v.readyState, at: v.currentTime }), 25000);
v.addEventListener('error', () => { clearTimeout(timer); finish({ err: 'media error ' + (v.error && v.error.code) }); });
v.addEventListener('loadeddata', async () => {
  try { await v.play(); } catch (e) { result.playError = String(e); }
  const start = performance.now();
  while (v.currentTime < 0.3 && performance.now() - start < 8000) await new Promise((r) => setTimeout(r, 50));
  result.played = v.currentTime;
  v.pause();
  v.addEventListener('seeked', async () => {
    clearTimeout(timer);
    // The frame at the target, once it is painted.
    let pixel = null;
    for (let i = 0; i < 40; ++i) {
      await new Promise((r) => setTimeout(r, 100));
      try {
        const c = document.createElement('canvas');
        c.width = 32; c.height = 32;
        const g = c.getContext('2d');
        g.drawImage(v, 0, 0, 32, 32);
        pixel = Array.from(g.getImageData(16, 16, 1, 1).data.slice(0, 3));
      } catch (e) { result.canvasError = String(e); break; }
      if (pixel[0] + pixel[1] + pixel[2] > 60) break;
    }
    finish({ duration: v.duration, currentTime: v.currentTime, pixel });
  }, { once: true });
  v.currentTime = target;
}, { once: true });
v.src = result.src;
)JS";

// Asks the velvideo scheme for the first 100 bytes of the URI-encoded path. It reports status,
// Content-Range, Content-Type and body length, or err if the fetch rejects.
constexpr const char* kSchemeFetch = R"JS(
const [path, done] = arguments;
fetch('velvideo://localhost/' + encodeURIComponent(path), { headers: { Range: 'bytes=0-99' } })
  .then(async (r) => done({ status: r.status, range: r.headers.get('Content-Range'),
                            type: r.headers.get('Content-Type'), length: (await r.arrayBuffer()).byteLength }))
  .catch((e) => done({ err: String(e) }));
)JS";

// Another origin on this machine is not in the content security policy.
constexpr const char* kForeignFetch = R"JS(
const [url, done] = arguments;
let violation = null;
document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; }, { once: true });
fetch(url).then((r) => done({ status: r.status, violation }))
  .catch((e) => setTimeout(() => done({ err: String(e), violation }), 100));
)JS";

}  // namespace

TEST(LocalVideoE2E, PagePlaysAndSeeksThroughVideoSrc) {
  desktop::TempDir dir;
  // The spaces in the name make the encoded path differ from the raw one, so the src suffix check
  // really tests the encoding.
  const fs::path clip = dir.path() / "partita di prova.mp4";
  ASSERT_TRUE(make_two_colour_clip(clip));
  const auto size = fs::file_size(clip);
  ASSERT_GT(size, 8'388'608u);

  auto driver = app_with_page();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  // The target of 10 s is one second past the change from red to blue at 9 s.
  auto played = wd.execute_async(kPlayAndSeek, Json::array({clip.string(), 10.0}));
  ASSERT_TRUE(played) << played.error();
  SCOPED_TRACE(played->dump());
  ASSERT_FALSE(played->contains("err"));
  const std::string src = (*played)["src"].get<std::string>();
  EXPECT_TRUE(src.starts_with("http://127.0.0.1:")) << src;
  EXPECT_TRUE(src.ends_with("/" + desktop::encode_uri_component(clip.string()))) << src;
  EXPECT_NEAR((*played)["duration"].get<double>(), 20.0, 0.2);
  // The script keeps playing until 0.3 s, so anything above 0.2 shows that playback advanced.
  EXPECT_GT((*played)["played"].get<double>(), 0.2);
  EXPECT_NEAR((*played)["currentTime"].get<double>(), 10.0, 0.3);
  // The frame shown is the one at the target: blue, where playback began red.
  ASSERT_TRUE((*played)["pixel"].is_array());
  const auto pixel = (*played)["pixel"];
  // A blue channel above 150 with red below 80 means the frame sampled is blue.
  EXPECT_GT(pixel[2].get<int>(), 150);
  EXPECT_LT(pixel[0].get<int>(), 80);

  // The scheme answers fetches with byte ranges.
  auto fetched = wd.execute_async(kSchemeFetch, Json::array({clip.string()}));
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ((*fetched)["status"], 206) << fetched->dump();
  // The total after the slash must equal the file's size on disk.
  EXPECT_EQ((*fetched)["range"], fmt::format("bytes 0-99/{}", size)) << fetched->dump();
  EXPECT_EQ((*fetched)["type"], "video/mp4") << fetched->dump();
  EXPECT_EQ((*fetched)["length"], 100) << fetched->dump();

  // The listener of the running app: without the token or with a foreign
  // Host header it answers nothing of the file.
  const auto scheme_end = src.find("://") + 3;
  const auto host_end = src.find('/', scheme_end);
  const std::string origin = src.substr(0, host_end);
  const std::string host = src.substr(scheme_end, host_end - scheme_end);
  // Only the origin and the encoded path are kept, so whatever src carries between them is
  // dropped.
  const std::string without_token = origin + "/" + desktop::encode_uri_component(clip.string());
  desktop::HttpClient http;
  // The full src still gives 206, so the 404 below comes from the dropped part and not from a
  // listener that is down.
  EXPECT_EQ(http.fetch({src, "GET", {"Range: bytes=0-9"}}).status, 206);
  EXPECT_EQ(http.fetch({without_token, "GET", {"Range: bytes=0-9"}}).status, 404);
  const std::string port = host.substr(host.find(':') + 1);
  // Same URL and port, but the Host header names another host.
  const auto foreign = http.fetch({src, "GET", {"Host: rebound.example:" + port, "Range: bytes=0-9"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body.size(), 9u);  // "Forbidden", not file bytes

  // The policy admits this origin only: another port on 127.0.0.1 is refused.
  const int other_port = std::stoi(port) == 65535 ? 65534 : std::stoi(port) + 1;
  auto refused = wd.execute_async(kForeignFetch, Json::array({fmt::format("http://127.0.0.1:{}/x", other_port)}));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->contains("err")) << refused->dump();
  // The directive comes from the securitypolicyviolation event the script records.
  EXPECT_EQ((*refused)["violation"], "connect-src") << refused->dump();
  // A successful title read shows the session still answers after the refused fetch.
  auto title = wd.title();
  EXPECT_TRUE(title) << title.error();
}
