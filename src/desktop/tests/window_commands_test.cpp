// Window and desktop commands on a real GTK window under Xvfb with a real
// window manager (openbox), and stand-ins for the desktop's file manager and
// notification server on the private session bus.
#include "desktop/window_commands.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macros clash with ordinary names.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool
#undef True
#undef False

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/process.h"
#include "desktop/tests/fake_bus_service.h"
#include "desktop/tests/test_files.h"
#include "shell/window.h"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The deadline is fixed once. done() is checked before the deadline, so a condition that already
  // holds returns true even with a zero timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps 5 ms only when no events are pending, so the loop does not spin. The following line
    // then drains every pending event without blocking.
    if (!gtk_events_pending()) std::this_thread::sleep_for(5ms);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  // True only when done() held before the deadline passed.
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  // The condition never holds, so this always turns the loop for the full time; the false result
  // is ignored. It is used where no event marks the end.
  pump_until([] { return false; }, time);
}

// Both methods take an array of strings and a string, matching the ShowItems call checked in
// RevealShowsTheItemInTheFileManager.
constexpr const char* kFileManagerXml = R"(
<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// Notify takes eight arguments and returns an unsigned id; GetServerInformation returns four
// strings.
constexpr const char* kNotificationsXml = R"(
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// Gives no reply value for any method; the file-manager tests only check the calls that were
// recorded.
GVariant* no_answer(const std::string&) { return nullptr; }

// Supplies values for GetCapabilities (only "body"), GetServerInformation and Notify (id 7). Any
// other method, CloseNotification included, gets nullptr like no_answer.
GVariant* notification_answer(const std::string& method) {
  if (method == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    return g_variant_new("(^as)", caps);
  }
  if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "velmora", "1", "1.2");
  if (method == "Notify") return g_variant_new("(u)", 7u);
  return nullptr;
}

class DesktopTest : public ::testing::Test {
 protected:
  // Static so one window manager process serves every test in the suite.
  static inline std::optional<ChildProcess> window_manager;
  // Stays empty when install_folder_handler returns early; tests that need the handler check that
  // and skip.
  static inline fs::path handler_marker;

  static void SetUpTestSuite() {
    // gtk_init_check fails when no X display is reachable, which ends the suite setup.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    install_folder_handler();
    auto wm = ChildProcess::spawn({.program = "openbox", .args = {"--sm-disable"}}, Stdio::Null, Stdio::Null);
    ASSERT_TRUE(wm) << wm.error();
    // Moved into the static so TearDownTestSuite can stop it.
    window_manager.emplace(std::move(*wm));
    GdkScreen* screen = gdk_screen_get_default();
    // Waits up to 15 s until GDK names a window manager rather than "unknown".
    ASSERT_TRUE(pump_until([&] { return std::string(gdk_x11_screen_get_window_manager_name(screen)) != "unknown"; },
                           15s))
        << "the window manager did not start";
  }

  static void TearDownTestSuite() {
    if (window_manager) {
      (void)window_manager->kill();
      (void)window_manager->wait();
      window_manager.reset();
    }
  }

  // The default handler of folders in the throwaway XDG folders: a script
  // that writes its argument into a marker file.
  static void install_folder_handler() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // Writes only when both variables are set and the data home starts with "/tmp/". Otherwise
    // nothing is installed and handler_marker stays empty.
    if (!data_home || !config_home || !std::string_view(data_home).starts_with("/tmp/")) return;
    const fs::path apps = fs::path(data_home) / "applications";
    fs::create_directories(apps);
    handler_marker = fs::path(data_home) / "folder-opened.txt";
    const fs::path script = fs::path(data_home) / "open-folder.sh";
    // printf '%s' writes the argument with no trailing newline, so the marker's content can be
    // compared exactly.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << handler_marker.string() << "'\n";
    // owner_all replaces the permissions with read, write and execute for the owner, making the
    // script runnable.
    fs::permissions(script, fs::perms::owner_all);
    // %u lets the launcher pass a URI or a path, which is why the folder test accepts either form.
    std::ofstream(apps / "velmora-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << script.string()
        << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
    fs::create_directories(config_home);
    // Makes the entry above the default application for inode/directory in this config home.
    std::ofstream(fs::path(config_home) / "mimeapps.list")
        << "[Default Applications]\ninode/directory=velmora-test-folders.desktop\n";
  }

  // Filled in by the signal handlers: state from window-state-event, destroyed from destroy.
  struct TestWindow {
    GtkWidget* widget = nullptr;
    GdkWindowState state = GdkWindowState(0);
    std::unique_ptr<shell::Window> window;
    bool destroyed = false;
  };

  static std::unique_ptr<TestWindow> open_window(bool with_web_view = false) {
    // Kept on the heap because w.get() is the handlers' user data; moving the unique_ptr out keeps
    // that address valid.
    auto w = std::make_unique<TestWindow>();
    w->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(w->widget), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w->widget), 400, 300);
    // The web view child is what main_window_has_focus looks for.
    if (with_web_view) gtk_container_add(GTK_CONTAINER(w->widget), webkit_web_view_new());
    // The unary + turns the captureless lambda into a function pointer for G_CALLBACK. Returning
    // FALSE lets other handlers see the event.
    g_signal_connect(w->widget, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) {
                       static_cast<TestWindow*>(p)->state = e->new_window_state;
                       return FALSE;
                     }),
                     w.get());
    g_signal_connect(w->widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                       static_cast<TestWindow*>(p)->destroyed = true;
                     }),
                     w.get());
    w->window = std::make_unique<shell::Window>("main", GTK_WINDOW(w->widget));
    gtk_widget_show_all(w->widget);
    // The result is not checked here; the tests assert mapping or focus themselves.
    pump_until([&] { return gtk_widget_get_mapped(w->widget) && gtk_window_is_active(GTK_WINDOW(w->widget)); }, 5s);
    return w;
  }

  // Bit tests on the last state reported through window-state-event.
  static bool maximized(const TestWindow& w) { return w.state & GDK_WINDOW_STATE_MAXIMIZED; }
  static bool iconified(const TestWindow& w) { return w.state & GDK_WINDOW_STATE_ICONIFIED; }
};

TEST_F(DesktopTest, MaximiseRestoreMinimiseClose) {
  auto w = open_window();
  ASSERT_TRUE(gtk_widget_get_mapped(w->widget));
  ASSERT_FALSE(maximized(*w));

  ASSERT_TRUE(toggle_maximize_window(*w->window));
  ASSERT_TRUE(pump_until([&] { return maximized(*w); }, 5s)) << "not maximised";
  ASSERT_TRUE(toggle_maximize_window(*w->window));
  ASSERT_TRUE(pump_until([&] { return !maximized(*w); }, 5s)) << "not restored";

  // Two toggles before the window manager has answered the first one: the
  // window ends where it started.
  ASSERT_TRUE(toggle_maximize_window(*w->window));
  // Sent before any state event: the pending request (true) makes this one unmaximise, so the
  // pending request becomes false.
  ASSERT_TRUE(toggle_maximize_window(*w->window));
  // The window ends where it began, so no event signals the end; a fixed wait stands in for one.
  pump_for(1500ms);
  EXPECT_FALSE(maximized(*w));
  // And the next toggle still maximises.
  ASSERT_TRUE(toggle_maximize_window(*w->window));
  EXPECT_TRUE(pump_until([&] { return maximized(*w); }, 5s));
  ASSERT_TRUE(toggle_maximize_window(*w->window));
  EXPECT_TRUE(pump_until([&] { return !maximized(*w); }, 5s));

  ASSERT_TRUE(minimize_window(*w->window));
  ASSERT_TRUE(pump_until([&] { return iconified(*w); }, 5s)) << "not minimised";
  // No restore command exists, so presenting the window is what deiconifies it.
  gtk_window_present(GTK_WINDOW(w->widget));
  ASSERT_TRUE(pump_until([&] { return !iconified(*w); }, 5s));

  ASSERT_TRUE(close_window(*w->window));
  ASSERT_TRUE(pump_until([&] { return w->destroyed; }, 5s)) << "not closed";
  // A closed window answers with the shell's error and nothing happens.
  for (const Status& s : {close_window(*w->window), minimize_window(*w->window), toggle_maximize_window(*w->window)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "the window has been closed");
  }
}

TEST_F(DesktopTest, RevealShowsTheItemInTheFileManager) {
  FakeBusService file_manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                              &no_answer);
  ASSERT_TRUE(file_manager.start());
  TempDir dir;
  // The space and '#' must be percent-encoded, so the expected URI comes from g_filename_to_uri
  // instead of being written by hand.
  const fs::path file = dir.path() / "export finale #1.mp4";
  write_file(file, "x");
  ASSERT_TRUE(reveal_in_folder(file.string()));
  ASSERT_TRUE(pump_until([&] { return !file_manager.calls().empty(); }, 5s));
  const auto calls = file_manager.calls();
  // Exactly one call: the reveal may not fall back to the folder handler as well.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  // Arguments are recorded in GVariant text form: an array with the one URI, then an empty string.
  EXPECT_EQ(calls[0].args, std::string("(['") + uri + "'], '')");
  g_free(uri);
}

// A path that cannot be examined starts nothing, neither the file manager
// nor the folder handler; text that looks like options or quoting is just
// a missing path.
TEST_F(DesktopTest, MissingPathIsFileNotFoundAndStartsNothing) {
  FakeBusService file_manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                              &no_answer);
  ASSERT_TRUE(file_manager.start());
  const std::vector<std::string> paths{"/no/such/video.mp4", "", "\"; touch /tmp/x; \"", "--help",
                                      std::string("/tmp\0/x", 7)};
  for (const std::string& path : paths) {
    const Status s = reveal_in_folder(path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "file not found");
  }
  // Gives any call that was started by mistake time to arrive before checking that none did.
  pump_for(500ms);
  EXPECT_TRUE(file_manager.calls().empty());
  // Checked only when the folder handler was installed.
  if (!handler_marker.empty()) EXPECT_FALSE(fs::exists(handler_marker));
}

TEST_F(DesktopTest, RevealWithoutFileManagerOpensTheFolder) {
  if (handler_marker.empty()) GTEST_SKIP() << "needs the throwaway XDG folders of the display runner";
  TempDir dir;
  const fs::path file = dir.path() / "clip.mp4";
  write_file(file, "x");
  // Removes a marker left by an earlier run; fs::remove simply returns false when there is none.
  fs::remove(handler_marker);
  const Status s = reveal_in_folder(file.string());
  ASSERT_TRUE(s) << s.error();
  // A size greater than zero is also required, because the shell creates the file through the
  // redirection before printf writes to it.
  ASSERT_TRUE(pump_until([&] { return fs::exists(handler_marker) && fs::file_size(handler_marker) > 0; }, 10s));
  std::ifstream in(handler_marker);
  std::string opened((std::istreambuf_iterator<char>(in)), {});
  // GIO hands a local folder to the handler as a path or as a file URI.
  gchar* folder = g_filename_to_uri(dir.path().c_str(), nullptr, nullptr);
  EXPECT_TRUE(opened == dir.path().string() || opened == folder) << opened;
  g_free(folder);
}

TEST_F(DesktopTest, NotificationOnlyWhileTheMainWindowIsUnfocused) {
  FakeBusService server("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
                        &notification_answer);
  ASSERT_TRUE(server.start());
  // Counts only Notify calls, since GetCapabilities and the others are recorded too.
  auto count_notify = [&] {
    int n = 0;
    // The bool comparison adds 0 or 1.
    for (const auto& c : server.calls()) n += c.method == "Notify";
    return n;
  };

  auto w = open_window(/*with_web_view=*/true);
  // Waits for the focus to settle before the first notification, which must be suppressed.
  ASSERT_TRUE(pump_until([&] { return main_window_has_focus(); }, 5s)) << "the window never got the focus";
  notify_if_unfocused("Analisi completata", "Il video è pronto");
  pump_for(500ms);
  EXPECT_EQ(count_notify(), 0);

  // Iconifying the window takes the focus away, so the next notification has to be sent.
  gtk_window_iconify(GTK_WINDOW(w->widget));
  ASSERT_TRUE(pump_until([&] { return !main_window_has_focus(); }, 5s));
  notify_if_unfocused("Analisi completata", "Il video è pronto");
  ASSERT_TRUE(server.wait_for_call("Notify", 5s));
  EXPECT_EQ(count_notify(), 1);
  for (const auto& c : server.calls()) {
    if (c.method != "Notify") continue;
    // Summary and body are adjacent arguments of Notify, so they appear together in the recorded
    // text.
    EXPECT_NE(c.args.find("'Analisi completata', 'Il video è pronto'"), std::string::npos) << c.args;
  }
  // Destroyed so that no later test finds a web-view window, since main_window_has_focus would
  // consider it.
  gtk_widget_destroy(w->widget);
}

TEST_F(DesktopTest, NotificationFailureIsOnlyLogged) {
  // The mutex guards records in case the sink is called from another thread.
  std::mutex mutex;
  std::vector<LogRecord> records;
  set_log_sink([&](const LogRecord& r) {
    std::lock_guard lock(mutex);
    records.push_back(r);
  });
  // There is no web-view window and no server, so this goes to shell::notify, which fails.
  notify_if_unfocused("Esportazione", "Fatto");  // no notification server on this bus
  // The sink is cleared before the assertions, so later logging stays out of records.
  set_log_sink(nullptr);
  std::lock_guard lock(mutex);
  // The failure produces one warning and nothing else.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warn);
  EXPECT_EQ(records[0].target, "app_lib::desktop");
  EXPECT_TRUE(records[0].message.starts_with("[notification] not shown: ")) << records[0].message;
}

}  // namespace
}  // namespace velmora::desktop
