// The project store through the real application: a project is created,
// renamed, listed and deleted by the page's own command calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/process.h"
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "webdriver.h"

using namespace velmora;
using namespace velmora::e2e;

namespace {

// The application-data folder the app uses under the test's XDG folders.
std::filesystem::path workspace() {
  const char* data = std::getenv("XDG_DATA_HOME");
  return std::filesystem::path(data ? data : "") / "com.velmora.app" / "workspace";
}

}  // namespace

TEST(StoreE2E, CreateRenameListDeleteProject) {
  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  Json created = invoke(wd, "create_project", {{"name", "Finale regionale"}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const Json project = created["ok"];
  const std::string id = project.value("id", "");
  ASSERT_EQ(id.size(), 36u) << project.dump();
  EXPECT_EQ(project["name"], "Finale regionale");
  EXPECT_EQ(project["status"], "idle");
  EXPECT_EQ(project["progress"], 0.0);
  EXPECT_EQ(project["has_poi"], false);
  EXPECT_TRUE(project["video_path"].is_null());
  if (std::getenv("XDG_DATA_HOME")) EXPECT_TRUE(std::filesystem::is_directory(workspace() / id));

  EXPECT_EQ(invoke(wd, "update_project_name", {{"id", id}, {"name", "Finale"}}), Json({{"ok", nullptr}}));

  Json listed = invoke(wd, "get_projects", Json::object());
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].is_array()) << listed.dump();
  bool found = false;
  for (const Json& p : listed["ok"]) {
    if (p["id"] == id) {
      found = true;
      EXPECT_EQ(p["name"], "Finale");
    }
  }
  EXPECT_TRUE(found) << listed.dump();

  // A bad argument is rejected by the dispatcher with its own text.
  EXPECT_EQ(invoke(wd, "delete_project", {{"id", 5}}),
            Json({{"err", "invalid args `id` for command `delete_project`: invalid type: integer `5`, expected a string"}}));

  EXPECT_EQ(invoke(wd, "delete_project", {{"id", id}}), Json({{"ok", nullptr}}));
  Json after = invoke(wd, "get_projects", Json::object());
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  for (const Json& p : after["ok"]) EXPECT_NE(p["id"], id);
  EXPECT_EQ(invoke(wd, "get_project", {{"id", id}}), Json({{"ok", nullptr}}));
  if (std::getenv("XDG_DATA_HOME")) EXPECT_FALSE(std::filesystem::exists(workspace() / id));

  // Ending the session closes the app; the driver's answer to that is not checked.
  (void)wd.delete_session();
}

// A database that cannot be opened ends the start-up with its text and exit
// code 101.
TEST(StoreE2E, UnopenableDatabaseEndsTheStartWith101) {
  test_support::TempDir tmp;
  const std::filesystem::path& root = tmp.path();
  // The application-data folder's place is taken by a file.
  { std::FILE* f = std::fopen((root / "com.velmora.app").c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  ProcessSpec launch;
  launch.program = app_binary();
  launch.env = {{"XDG_DATA_HOME", root.string()}};
  launch.timeout = std::chrono::seconds(60);
  auto out = run_process(launch);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 101) << out->status.describe();
  // Its own line, not a failure of the shell.
  EXPECT_EQ(out->stderr_bytes, "Failed to open database: unable to open database file\n");
}
