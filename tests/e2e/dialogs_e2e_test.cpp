// The native dialogs through the real application: the page's confirm returns
// a Promise at once, the page keeps answering while the dialog is open, and the
// Promise settles with the button the user pressed on the native dialog (keys
// sent to it through the X server, as a user's keyboard would).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "webdriver.h"
#include "x_input.h"  // last: Xlib defines macros that clash with C++ names

using namespace velmora;
using namespace velmora::e2e;

namespace {

// Polls the page until window.__confirmed is set.
Json wait_for_confirmed(WebDriver& wd) {
  for (int i = 0; i < 200; ++i) {
    auto value = wd.execute("return window.__confirmed === undefined ? null : window.__confirmed;");
    if (value && !value->is_null()) return *value;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Json();
}

constexpr const char* kStartConfirm =
    "window.__confirmed = undefined;"
    "const result = window.confirm(arguments[0]);"
    "result.then((v) => { window.__confirmed = v; }, (e) => { window.__confirmed = 'rejected: ' + e; });"
    "return [result instanceof Promise, typeof window.__velmora.dialog, Object.keys(window.__velmora.dialog)];";

}  // namespace

TEST(DialogsE2E, ConfirmReturnsAPromiseSettledByTheNativeDialog) {
  Display* display = open_display();
  ASSERT_TRUE(display) << "no X display";
  auto driver = start_app_session();
  ASSERT_TRUE(driver) << driver.error();
  WebDriver& wd = **driver;

  auto started = wd.execute(kStartConfirm, Json::array({"Eliminare il progetto?"}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, Json::parse(R"([true, "object", ["ask", "confirm", "message", "open", "save"]])"));

  Window dialog = wait_for_dialog(display, true);
  ASSERT_NE(dialog, 0u) << "no dialog appeared";
  // The page and the main thread keep answering while the dialog is open.
  auto version = wd.execute_async(kInvoke, Json::array({"plugin:app|version", Json::object()}));
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, Json::parse(R"({"ok":"0.1.0"})"));
  EXPECT_EQ(wd.execute("return window.__confirmed === undefined;").value_or(Json()), Json(true));

  press_key(display, dialog, XK_Return);  // the focused first button: OK
  EXPECT_EQ(wait_for_confirmed(wd), Json(true));
  EXPECT_EQ(wait_for_dialog(display, false), 0u);

  started = wd.execute(kStartConfirm, Json::array({"Uscire?"}));
  ASSERT_TRUE(started) << started.error();
  dialog = wait_for_dialog(display, true);
  ASSERT_NE(dialog, 0u);
  press_key(display, dialog, XK_Escape);  // closing the dialog answers Cancel
  EXPECT_EQ(wait_for_confirmed(wd), Json(false));

  // Ending the session closes the app; the driver's answer to that is not checked.
  (void)wd.delete_session();
  XCloseDisplay(display);
}
