// Steps shared by the e2e cases on top of the WebDriver client: calling one
// of the app's commands through the page's bridge.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/numbers.h"
#include "common/process.h"
#include "webdriver.h"

namespace velmora::e2e {

// Page script for execute_async with the arguments [command, args]: calls the
// command through the bridge and ends with {"ok": value} or {"err": rejection}.
inline constexpr const char* kInvoke =
    "const [cmd, args, done] = arguments;"
    "window.__velmora.invoke(cmd, args).then((v) => done({ ok: v }), (e) => done({ err: e }));";

// The settled call as kInvoke ends it; a call the driver could not make fails
// the test and gives null.
inline Json invoke(WebDriver& wd, const std::string& command, const Json& args) {
  auto answer = wd.execute_async(kInvoke, Json::array({command, args}));
  EXPECT_TRUE(answer) << command << ": " << (answer ? "" : answer.error());
  return answer ? *answer : Json();
}

// The ffmpeg beside the app.
inline const std::string kFfmpeg = std::string(VELMORA_BIN_DIR) + "/ffmpeg";

// Writes a test clip: ffmpeg run quietly with `args` (inputs, codecs and the
// output file); a failure fails the test.
inline void make_clip_with_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = run_process(ProcessSpec{.program = kFfmpeg, .args = all, .timeout = std::chrono::milliseconds(120000)});
  EXPECT_TRUE(out && out->status.success()) << (out ? lossy_utf8(out->stderr_bytes) : out.error());
}

}  // namespace velmora::e2e
