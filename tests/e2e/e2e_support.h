// Steps shared by the e2e cases on top of the WebDriver client: calling one
// of the app's commands through the page's bridge.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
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

}  // namespace velmora::e2e
