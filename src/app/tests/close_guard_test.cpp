// The question asked when the window is closed during an analysis, with real
// GTK dialogs under a private X server: the test plays the user, finding the
// dialog among the toplevel windows and answering it with its buttons or keys
// while the main loop runs as in the application.
#include "app/close_guard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/registry.h"
#include "shell/app.h"
#include "shell/main_thread.h"
#include "shell/window.h"
// Last: Xlib's macros clash with ordinary names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool
#undef True
#undef False

namespace velmora::app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);
constexpr std::uint64_t kRunId = 4242;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<GtkWindow*> questions() {
  std::vector<GtkWindow*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) found.push_back(window);
  }
  g_list_free(all);
  return found;
}

std::string text_property(GtkWindow* dialog, const char* name) {
  gchar* value = nullptr;
  g_object_get(dialog, name, &value, nullptr);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

std::string label_for(GtkWindow* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (!button) return "<none>";
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label ? label : "";
}

// A key pressed and released as by the user, once the dialog has the focus.
void press_key(GtkWindow* dialog, guint key) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(dialog));
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XSetInputFocus(display, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(dialog); })) << "the dialog never got the focus";
  const KeyCode code = XKeysymToKeycode(display, key);  // GDK's key values are X key symbols
  XTestFakeKeyEvent(display, code, 1, 0);
  XTestFakeKeyEvent(display, code, 0, 0);
  XFlush(display);
}

class CloseGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  void SetUp() override {
    queue_ = shell::MainThreadQueue::create();
    app_ = std::make_shared<shell::App>(shell::AppPaths{});
    app_->set_main_thread_runner(queue_->runner());
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(widget_), 400, 300);
    gtk_widget_show_all(widget_);
    window_ = std::make_unique<shell::Window>("main", GTK_WINDOW(widget_));
  }

  void TearDown() override {
    analysis::unregister_run(kRunId);
    for (GtkWindow* w : questions()) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    if (window_->native()) gtk_widget_destroy(widget_);
    // The answer of a question still open is handled before the next test
    // asks: a new question shows once the guard is free again.
    queue_->drain();
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    window_.reset();
    queue_->close();
  }

  analysis::StopFlag start_run() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(analysis::register_run(kRunId, analysis::RunEntry{"project-1", flag}));
    return flag;
  }

  void guard() {
    confirm_close_while_analysing(*app_, *window_, [this] { ++closes_; });
  }

  // Asks to close until the question is on screen (bounded): a question
  // answered just before may still be on its way back to the main thread.
  GtkWindow* ask() {
    GtkWindow* shown = nullptr;
    const bool up = pump_until([&] {
      if (questions().empty()) guard();
      for (int i = 0; i < 20 && questions().empty(); ++i) g_main_context_iteration(nullptr, FALSE);
      auto found = questions();
      if (found.empty() || !gtk_widget_get_mapped(GTK_WIDGET(found.front()))) return false;
      shown = found.front();
      return true;
    });
    EXPECT_TRUE(up) << "no question appeared";
    return shown;
  }

  std::shared_ptr<shell::MainThreadQueue> queue_;
  std::shared_ptr<shell::App> app_;
  GtkWidget* widget_ = nullptr;
  std::unique_ptr<shell::Window> window_;
  int closes_ = 0;
};

TEST_F(CloseGuard, WithoutARunTheWindowClosesAtOnce) {
  guard();
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(questions().empty());
}

TEST_F(CloseGuard, TheQuestionOverTheWindow) {
  auto flag = start_run();
  GtkWindow* dialog = ask();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_title(dialog), std::string("Analisi in corso"));
  EXPECT_EQ(text_property(dialog, "text"),
            "Un'analisi è in corso. Se chiudi Velmora l'analisi si ferma: potrai riprenderla quando riapri il "
            "progetto.");
  EXPECT_EQ(label_for(dialog, GTK_RESPONSE_OK), "Chiudi");
  EXPECT_EQ(label_for(dialog, GTK_RESPONSE_CANCEL), "Annulla");
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(widget_));
  // "Annulla" takes Enter and has the focus.
  GtkWidget* keep = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(gtk_window_get_default_widget(dialog), keep);
  EXPECT_EQ(gtk_window_get_focus(dialog), keep);

  // Asking again while the question is open shows no second one.
  guard();
  guard();
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(questions().size(), 1u);
  EXPECT_EQ(closes_, 0);
  EXPECT_FALSE(flag->load());
}

TEST_F(CloseGuard, EachAnswer) {
  struct Case {
    const char* name;
    std::function<void(GtkWindow*)> answer;
    bool closes;
  } cases[] = {
      {"Annulla", [](GtkWindow* d) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL))); }, false},
      {"Escape", [](GtkWindow* d) { press_key(d, GDK_KEY_Escape); }, false},
      {"Enter", [](GtkWindow* d) { press_key(d, GDK_KEY_Return); }, false},
      {"closed by the window manager", [](GtkWindow* d) { gtk_window_close(d); }, false},
      {"Chiudi", [](GtkWindow* d) { gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK))); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closes_ = 0;
    auto flag = start_run();
    GtkWindow* dialog = ask();
    ASSERT_NE(dialog, nullptr);
    c.answer(dialog);
    ASSERT_TRUE(pump_until([] { return questions().empty(); })) << "the question stayed";
    if (c.closes) {
      ASSERT_TRUE(pump_until([&] { return closes_ == 1; })) << "the window was not closed";
      EXPECT_TRUE(flag->load()) << "the run was not stopped";
    } else {
      // Once the answer is handled the guard asks again; nothing was closed
      // or stopped by then.
      ASSERT_NE(ask(), nullptr);
      EXPECT_EQ(closes_, 0);
      EXPECT_FALSE(flag->load());
      gtk_dialog_response(GTK_DIALOG(questions().front()), GTK_RESPONSE_CANCEL);
      ASSERT_TRUE(pump_until([] { return questions().empty(); }));
    }
    analysis::unregister_run(kRunId);
  }
}

}  // namespace
}  // namespace velmora::app
