// The real application started by WebKitWebDriver: its page is shown and the
// bridge answers commands.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "webdriver.h"

using namespace velmora;
using namespace velmora::e2e;

namespace {

// Waits (bounded) until the page has loaded the bridge and its own script.
Result<std::string> wait_for_title(WebDriver& driver, const std::string& expected) {
  Result<std::string> title = std::unexpected(std::string("no title"));
  for (int i = 0; i < 100; ++i) {
    title = driver.title();
    if (title && *title == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return title;
}

}  // namespace

TEST(AppE2E, StartsWithItsPageAndAnswersCommands) {
  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  auto title = wait_for_title(wd, "Velmora");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "Velmora");
  auto url = wd.url();
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("velmora://localhost/")) << *url;

  auto version = wd.execute_async(kInvoke, Json::array({"plugin:app|version", Json::object()}));
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, Json::parse(R"({"ok":"0.1.0"})"));

  auto unknown = wd.execute_async(kInvoke, Json::array({"no_such_command", Json::object()}));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, Json::parse(R"({"err":"Command no_such_command not found"})"));

  // The front end shows its empty project list.
  auto empty = wd.execute("return document.getElementById('projects-empty').textContent;");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_NE(empty->get<std::string>().find("Nessun progetto"), std::string::npos);

  auto png = wd.screenshot();
  ASSERT_TRUE(png) << png.error();
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  if (const char* dir = std::getenv("VELMORA_E2E_SCREENSHOTS")) {
    std::ofstream(std::filesystem::path(dir) / "app-start.png", std::ios::binary) << *png;
  }
  // Ending the session closes the app; the driver's answer to that is not checked.
  (void)wd.delete_session();
}
