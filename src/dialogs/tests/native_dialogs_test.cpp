// Real GTK dialogs under a private X server. The test plays the user: it finds
// the dialog among the toplevel windows and presses its buttons, while the
// main loop runs as it does in the application.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json_write.h"
#include "dialogs/native_dialogs.h"
#include "dialogs/plugin.h"
#include "dialogs/tests/call_recorder.h"
#include "shell/main_thread.h"
#include "shell/window.h"
#include "support/temp_dir.h"

namespace velmora::dialogs {
namespace {

namespace fs = std::filesystem;
using testing::CallRecorder;
using testing::rejection_text;
using testing::Settled;
using Clock = std::chrono::steady_clock;

// Upper bound for every pumping wait unless a caller passes its own.
constexpr auto kWait = std::chrono::seconds(20);

// Runs the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  // The condition is tested before the deadline, so one that already holds returns true without
  // pumping.
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // A non-blocking iteration; when nothing was dispatched, a 2 ms sleep keeps the loop from
    // spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  // The condition never holds, so this pumps for the full time and ignores the false result.
  pump_until([] { return false; }, time);
}

template <class Test>
std::vector<GtkWindow*> visible_toplevels(Test is_kind) {
  std::vector<GtkWindow*> found;
  // The returned list does not reference its windows, so only the list itself is freed.
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    // Hidden windows are skipped, so a dialog that is hidden but not yet destroyed no longer
    // counts.
    if (is_kind(window) && gtk_widget_get_visible(GTK_WIDGET(window))) found.push_back(window);
  }
  g_list_free(all);
  return found;
}

std::vector<GtkWindow*> message_dialogs() {
  return visible_toplevels([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
}
std::vector<GtkWindow*> file_dialogs() {
  return visible_toplevels([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
}

// Presses the dialog's button for `response` as a user would.
void press(GtkWindow* dialog, int response) {
  // gtk_button_clicked emits the click, so the dialog emits its response just as it would for a
  // user.
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  // An ASSERT in a void helper only leaves the helper, and the calling test goes on.
  ASSERT_TRUE(button) << "no button for response " << response;
  gtk_button_clicked(GTK_BUTTON(button));
}

std::string button_label(GtkWindow* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  if (!button) return "<none>";
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label ? label : "";
}

std::vector<std::string> chooser_filenames(GtkWindow* dialog) {
  std::vector<std::string> names;
  // The list and each newly allocated name in it are freed together by g_slist_free_full.
  GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
  for (GSList* item = list; item; item = item->next) names.emplace_back(static_cast<char*>(item->data));
  g_slist_free_full(list, g_free);
  // Sorted so that comparisons do not depend on selection order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string chooser_folder(GtkWindow* dialog) {
  // Null while no folder is set; otherwise the string is owned here and freed.
  char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  std::string text = folder ? folder : "";
  g_free(folder);
  return text;
}

class NativeDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a portal GtkFileChooserNative shows its in-process dialog,
    // which the test can find and drive.
    g_unsetenv("GTK_USE_PORTAL");
    // Fails the whole suite when no display can be opened.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  void SetUp() override {
    // A fresh queue per test serves as the main-thread runner, and TearDown closes it.
    queue_ = shell::MainThreadQueue::create();
    app_ = std::make_shared<shell::App>(shell::AppPaths{});
    app_->set_main_thread_runner(queue_->runner());
    ASSERT_TRUE(setup_dialog_plugin(*app_));
    // A visible parent toplevel wrapped as shell::Window "main", so every call carries a native
    // parent and dialogs can be checked as transient for it.
    parent_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(parent_), "main");
    gtk_window_set_default_size(GTK_WINDOW(parent_), 400, 300);
    gtk_widget_show_all(parent_);
    window_ = std::make_shared<shell::Window>("main", GTK_WINDOW(parent_));
  }

  void TearDown() override {
    // Close whatever a failed test left open, answering its call.
    for (GtkWindow* w : message_dialogs()) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    for (GtkWindow* w : file_dialogs()) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    // The parent is destroyed only while window_ still reports a native window.
    if (window_ && window_->native()) gtk_widget_destroy(parent_);
    // Pumping lets the responses and the destruction be processed before the queue is closed.
    pump_for(std::chrono::milliseconds(50));
    window_.reset();
    queue_->close();
  }

  // Creates a one-byte file in the temporary folder.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  // Calls the command the way the shell does, from the main thread.
  void call(const char* command, const std::string& payload) {
    auto args = parse_json(payload);
    ASSERT_TRUE(args) << payload;
    // window_ goes along, as the shell passes the calling window.
    shell::Invocation inv = calls_.invocation(app_, command, *args, window_);
    // This only starts the call; its answer is read later through calls_.
    ASSERT_TRUE(handle_dialog_command(inv));
  }

  // The one dialog of a kind that is open now, waiting for it to appear.
  GtkWindow* wait_for(std::vector<GtkWindow*> (*find)(), std::size_t count = 1) {
    std::vector<GtkWindow*> found;
    pump_until([&] {
      // Re-read on every iteration because dialogs appear asynchronously.
      found = find();
      return found.size() >= count;
    });
    if (found.size() < count) return nullptr;
    // With several matches the last one listed is returned; tests that need a particular dialog
    // search by its text instead.
    return found.back();
  }

  // The call's settlement, pumping the loop meanwhile; fails the test on a hang.
  std::optional<Settled> settled() {
    std::optional<Settled> got;
    pump_until([&] {
      // A zero timeout polls the recorder between iterations, because the dialogs need the main
      // loop running in order to answer.
      got = calls_.wait(std::chrono::milliseconds(0));
      return got.has_value();
    });
    return got;
  }

  // Settled exactly once, with this JSON value.
  void expect_answer(const std::string& json_text) {
    auto got = settled();
    ASSERT_TRUE(got) << "the call was never answered";
    EXPECT_TRUE(got->ok) << got->json_text;
    EXPECT_EQ(got->json_text, json_text);
    // The extra pumping gives a duplicate settlement time to arrive.
    pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(calls_.nothing_more(std::chrono::milliseconds(0))) << "answered twice";
  }

  std::shared_ptr<shell::MainThreadQueue> queue_;
  std::shared_ptr<shell::App> app_;
  GtkWidget* parent_ = nullptr;
  std::shared_ptr<shell::Window> window_;
  CallRecorder calls_;
  test_support::TempDir tmp_;
  // Initialized from tmp_, which is declared earlier and so is constructed first.
  const fs::path dir_ = tmp_.path();
};

TEST_F(NativeDialogs, PortalIsNotUsed) {
  const char* portal = g_getenv("GTK_USE_PORTAL");
  // Confirms that SetUpTestSuite's unsetting held, so the in-process dialog is the one the test
  // drives.
  EXPECT_TRUE(portal == nullptr || std::string(portal) == "0");
}

TEST_F(NativeDialogs, CustomLabelMessageAnswersTheLabel) {
  // kind is given in uppercase here and in lowercase in a later test; both are accepted.
  call("message", R"({"message":"Salvare le modifiche?","title":"Progetto","kind":"WARNING",
                      "buttons":{"OkCancelCustom":["Salva_tutto","Annulla"]}})");
  GtkWindow* dialog = wait_for(message_dialogs);
  ASSERT_TRUE(dialog);
  EXPECT_STREQ(gtk_window_get_title(dialog), "Progetto");
  // The dialog is parented on the calling window and is modal.
  EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent_));
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  GtkMessageType type{};
  gchar* text = nullptr;
  // g_object_get returns a copy of the text, which is freed below.
  g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_STREQ(text, "Salvare le modifiche?");
  g_free(text);

  // Labels are shown literally: the underscore is no mnemonic.
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Salva_tutto");
  EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Annulla");
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_FALSE(gtk_button_get_use_underline(GTK_BUTTON(ok)));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(ok));
  ASSERT_TRUE(GTK_IS_LABEL(label));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Salva_tutto");

  // Ok with an OkCancelCustom set answers the set's ok label.
  press(dialog, GTK_RESPONSE_OK);
  expect_answer("\"Salva_tutto\"");
  EXPECT_TRUE(message_dialogs().empty());
}

TEST_F(NativeDialogs, ButtonSetsAndTheirAnswers) {
  struct Case {
    const char* payload;
    std::vector<int> responses;  // the buttons the dialog must have, in order
    int press;
    const char* answer;
  };
  // Both the string and the object form of a set are accepted, e.g. "OkCancel" and
  // {"YesNoCancel":null}; custom labels come back JSON-escaped, as with Va "bene".
  const Case cases[] = {
      {R"({"message":"m"})", {GTK_RESPONSE_OK}, GTK_RESPONSE_OK, "\"Ok\""},
      {R"({"message":"m","buttons":"OkCancel"})", {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}, GTK_RESPONSE_CANCEL,
       "\"Cancel\""},
      {R"({"message":"m","buttons":"YesNo"})", {GTK_RESPONSE_YES, GTK_RESPONSE_NO}, GTK_RESPONSE_NO, "\"No\""},
      {R"({"message":"m","buttons":{"YesNoCancel":null}})",
       {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL}, GTK_RESPONSE_YES, "\"Yes\""},
      {R"({"message":"m","buttons":{"OkCustom":"Va \"bene\""}})", {GTK_RESPONSE_OK}, GTK_RESPONSE_OK,
       R"("Va \"bene\"")"},
      {R"({"message":"m","kind":"error","buttons":{"YesNoCancelCustom":["Sì","No_n","Annulla"]}})",
       {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_CANCEL}, GTK_RESPONSE_NO, "\"No_n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    call("message", c.payload);
    GtkWindow* dialog = wait_for(message_dialogs);
    ASSERT_TRUE(dialog);
    // The buttons share one box; it holds nothing else.
    GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.responses.front());
    ASSERT_TRUE(first);
    // The parent of the first button is the button box; its child count must equal the expected
    // buttons, so no extra button is added.
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(first)));
    EXPECT_EQ(g_list_length(children), c.responses.size());
    g_list_free(children);
    for (int response : c.responses) EXPECT_NE(button_label(dialog, response), "<none>") << response;
    press(dialog, c.press);
    expect_answer(c.answer);
  }
}

TEST_F(NativeDialogs, DefaultsAndAnEmptyTitle) {
  call("message", R"({"message":"m"})");
  GtkWindow* dialog = wait_for(message_dialogs);
  ASSERT_TRUE(dialog);
  // Without a title, the dialog uses the default "Velmora".
  EXPECT_STREQ(gtk_window_get_title(dialog), "Velmora");
  GtkMessageType type{};
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_INFO);
  press(dialog, GTK_RESPONSE_OK);
  expect_answer("\"Ok\"");

  call("message", R"({"message":"m","title":""})");
  dialog = wait_for(message_dialogs);
  ASSERT_TRUE(dialog);
  // An empty title stays empty rather than falling back to the default.
  EXPECT_STREQ(gtk_window_get_title(dialog), "");
  press(dialog, GTK_RESPONSE_OK);
  expect_answer("\"Ok\"");
}

// The mended fault: a dialog closed by the window manager, or destroyed with
// its window, must still answer its call, once.
TEST_F(NativeDialogs, ClosedByTheWindowManagerAnswersAsCancelledOnce) {
  call("message", R"({"message":"m","buttons":{"OkCancelCustom":["Sì","Lascia"]}})");
  GtkWindow* dialog = wait_for(message_dialogs);
  ASSERT_TRUE(dialog);
  gtk_window_close(dialog);  // a delete event, as from the title bar's close button
  // Closing answers as a cancel, which here is the custom set's cancel label.
  expect_answer("\"Lascia\"");

  call("message", R"({"message":"m","buttons":"YesNo"})");
  dialog = wait_for(message_dialogs);
  ASSERT_TRUE(dialog);
  // YesNo has no cancel button, yet closing still answers plain "Cancel".
  gtk_window_close(dialog);
  expect_answer("\"Cancel\"");

  call("open", R"({"options":{"multiple":true}})");
  GtkWindow* chooser = wait_for(file_dialogs);
  ASSERT_TRUE(chooser);
  gtk_window_close(chooser);
  // A closed file dialog answers null, just like its cancel button.
  expect_answer("null");
  EXPECT_TRUE(file_dialogs().empty());
}

TEST_F(NativeDialogs, DestroyedWithItsWindowAnswersAsCancelledOnce) {
  call("message", R"({"message":"m","buttons":"OkCancel"})");
  call("save", R"({"options":{}})");
  ASSERT_TRUE(wait_for(message_dialogs));
  ASSERT_TRUE(wait_for(file_dialogs));

  // Both dialogs are still open when their parent is destroyed.
  gtk_widget_destroy(parent_);
  std::vector<Settled> answers;
  pump_until([&] {
    if (auto got = calls_.wait(std::chrono::milliseconds(0))) answers.push_back(*got);
    return answers.size() >= 2;
  });
  ASSERT_EQ(answers.size(), 2u);
  std::vector<std::string> texts{answers[0].json_text, answers[1].json_text};
  // The two answers may arrive in either order, so their texts are sorted: the message gives
  // "Cancel" and the save gives null.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"\"Cancel\"", "null"}));
  pump_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(calls_.nothing_more(std::chrono::milliseconds(0)));
  EXPECT_TRUE(message_dialogs().empty());
  EXPECT_TRUE(file_dialogs().empty());
}

TEST_F(NativeDialogs, OpenWithAVideoFilterReturnsBothVideos) {
  touch("a.mp4");
  touch("B.MP4");
  touch("c.txt");
  // The folder is passed as defaultPath, so it becomes the starting folder; the filter's extension
  // is given in lowercase.
  call("open", R"({"options":{"title":"Scegli i video","multiple":true,"defaultPath":")" + dir_.native() +
                   R"(","filters":[{"name":"Video","extensions":["mp4"]}]}})");
  GtkWindow* dialog = wait_for(file_dialogs);
  ASSERT_TRUE(dialog);
  EXPECT_STREQ(gtk_window_get_title(dialog), "Scegli i video");
  EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(parent_));
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
  ASSERT_TRUE(filter);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Video");
  EXPECT_TRUE(pump_until([&] { return chooser_folder(dialog) == dir_.native(); }));

  // Select everything the dialog lists: the filter leaves only the videos.
  std::vector<std::string> selected;
  // Select-all is repeated because the listing fills in asynchronously.
  pump_until([&] {
    gtk_file_chooser_select_all(GTK_FILE_CHOOSER(dialog));
    selected = chooser_filenames(dialog);
    return selected.size() >= 2;
  });
  // A second select-all after the folder settles would also catch c.txt if the filter let it
  // through.
  pump_for(std::chrono::milliseconds(300));  // let the folder finish loading
  gtk_file_chooser_select_all(GTK_FILE_CHOOSER(dialog));
  selected = chooser_filenames(dialog);
  // Byte order puts "B.MP4" before "a.mp4" because uppercase letters sort before lowercase; the
  // uppercase file is matched despite the lowercase filter.
  const std::vector<std::string> videos{(dir_ / "B.MP4").native(), (dir_ / "a.mp4").native()};
  EXPECT_EQ(selected, videos);

  press(dialog, GTK_RESPONSE_ACCEPT);
  auto got = settled();
  ASSERT_TRUE(got);
  // A multiple open answers with a JSON array of the picked paths.
  ASSERT_TRUE(got->ok) << got->json_text;
  auto value = parse_json(got->json_text);
  ASSERT_TRUE(value && value->is_array()) << got->json_text;
  std::vector<std::string> paths;
  for (const Json& p : *value) paths.push_back(p.get<std::string>());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, videos);
}

TEST_F(NativeDialogs, CancelReturnsNull) {
  // All four open modes and then the save dialog; single and list modes both answer null on
  // cancel.
  for (const char* options : {R"({})", R"({"multiple":true})", R"({"directory":true})",
                              R"({"directory":true,"multiple":true})"}) {
    SCOPED_TRACE(options);
    call("open", std::string(R"({"options":)") + options + "}");
    GtkWindow* dialog = wait_for(file_dialogs);
    ASSERT_TRUE(dialog);
    press(dialog, GTK_RESPONSE_CANCEL);
    expect_answer("null");
  }
  call("save", R"({"options":{}})");
  GtkWindow* dialog = wait_for(file_dialogs);
  ASSERT_TRUE(dialog);
  press(dialog, GTK_RESPONSE_CANCEL);
  expect_answer("null");
}

TEST_F(NativeDialogs, FolderPickers) {
  fs::create_directory(dir_ / "sub");
  call("open", R"({"options":{"directory":true,"defaultPath":")" + dir_.native() + R"("}})");
  GtkWindow* dialog = wait_for(file_dialogs);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  const std::string sub = (dir_ / "sub").native();
  // Selection is asynchronous, so the pump below waits until the chooser reports it.
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), sub.c_str());
  ASSERT_TRUE(pump_until([&] { return chooser_filenames(dialog) == std::vector<std::string>{sub}; }));
  press(dialog, GTK_RESPONSE_ACCEPT);
  // A single folder pick answers one JSON string, and a multiple pick answers an array of one.
  expect_answer(dump_json(Json(sub)));

  call("open", R"({"options":{"directory":true,"multiple":true,"defaultPath":")" + dir_.native() + R"("}})");
  dialog = wait_for(file_dialogs);
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), sub.c_str());
  ASSERT_TRUE(pump_until([&] { return chooser_filenames(dialog) == std::vector<std::string>{sub}; }));
  press(dialog, GTK_RESPONSE_ACCEPT);
  expect_answer(dump_json(Json::array({sub})));
}

TEST_F(NativeDialogs, SaveStartsInTheDefaultFolderWithItsFileName) {
  // apply_default_path collapses the doubled slash before the name, so the folder is dir_ and the
  // name is export.mp4; canCreateDirectories false turns off folder creation.
  call("save", R"({"options":{"defaultPath":")" + dir_.native() +
                   R"(//export.mp4","filters":[{"name":"MP4","extensions":["mp4"]}],"canCreateDirectories":false}})");
  GtkWindow* dialog = wait_for(file_dialogs);
  ASSERT_TRUE(dialog);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  // Overwrite confirmation is on even though the options do not ask for it.
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));
  EXPECT_TRUE(pump_until([&] { return chooser_folder(dialog) == dir_.native(); })) << chooser_folder(dialog);
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "export.mp4");
  g_free(name);

  press(dialog, GTK_RESPONSE_ACCEPT);
  // Accepting answers with the folder joined to the prefilled name.
  expect_answer(dump_json(Json((dir_ / "export.mp4").native())));
}

// The mended fault: a picked name that is not UTF-8 used to bring the process
// down; now the call fails with a text.
TEST_F(NativeDialogs, APathThatIsNotUtf8RejectsTheCall) {
  // The 0xFF byte makes the file name invalid UTF-8.
  const std::string bad = (dir_ / "clip\xff.mp4").native();
  std::ofstream(bad) << "x";
  call("open", R"({"options":{"defaultPath":")" + dir_.native() + R"("}})");
  GtkWindow* dialog = wait_for(file_dialogs);
  ASSERT_TRUE(dialog);
  gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), bad.c_str());
  ASSERT_TRUE(pump_until([&] { return chooser_filenames(dialog) == std::vector<std::string>{bad}; }));
  press(dialog, GTK_RESPONSE_ACCEPT);
  auto got = settled();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  // The rejection text equals kInvalidUtf8Path.
  EXPECT_EQ(rejection_text(*got), "path contains invalid UTF-8 characters");
}

TEST_F(NativeDialogs, TheWindowKeepsRunningWhileDialogsAreOpen) {
  int ticks = 0;
  // The 10 ms timer counts main-loop ticks, which shows whether the loop keeps running.
  guint timer = g_timeout_add(
      10, +[](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);

  // Two dialogs at once: each call gets the answer of its own dialog.
  call("message", R"({"message":"primo","buttons":{"OkCustom":"Uno"}})");
  ASSERT_TRUE(wait_for(message_dialogs, 1));
  call("message", R"({"message":"secondo","buttons":{"OkCustom":"Due"}})");
  // Waits until two message dialogs are visible, not just one.
  ASSERT_TRUE(wait_for(message_dialogs, 2));
  call("open", R"({"options":{}})");
  ASSERT_TRUE(wait_for(file_dialogs, 1));

  const int before = ticks;
  pump_for(std::chrono::milliseconds(400));
  // At 10 ms per tick, 400 ms would give about 40 ticks; more than 10 shows the open dialogs did
  // not block the loop.
  EXPECT_GT(ticks - before, 10) << "the main loop stalled while dialogs were open";

  // Finds a dialog by its text, because two message dialogs are open and their list order is not
  // relied on.
  auto find_message = [](const char* text) -> GtkWindow* {
    for (GtkWindow* w : message_dialogs()) {
      gchar* t = nullptr;
      g_object_get(w, "text", &t, nullptr);
      const bool match = t && std::string(t) == text;
      g_free(t);
      if (match) return w;
    }
    return nullptr;
  };
  GtkWindow* second = find_message("secondo");
  ASSERT_TRUE(second);
  // Pressed in reverse order, so each answer must come from its own dialog.
  press(second, GTK_RESPONSE_OK);
  auto got = settled();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->json_text, "\"Due\"");

  GtkWindow* first = find_message("primo");
  ASSERT_TRUE(first);
  press(first, GTK_RESPONSE_OK);
  got = settled();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->json_text, "\"Uno\"");

  GtkWindow* chooser = wait_for(file_dialogs);
  ASSERT_TRUE(chooser);
  press(chooser, GTK_RESPONSE_CANCEL);
  expect_answer("null");
  // The timer writes to ticks through its address, so it is removed before ticks goes out of
  // scope.
  g_source_remove(timer);
}

TEST_F(NativeDialogs, FilterPatternsMatchWithoutRegardToCase) {
  GtkFileFilter* filter = gtk_file_filter_new();
  // gtk_file_filter_new returns a floating reference; sinking it gives the test an owned reference
  // that the final unref releases.
  g_object_ref_sink(filter);
  for (const char* ext : {"mp4", "m[1]"}) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
  auto matches = [&](const char* name) {
    GtkFileFilterInfo info{};
    // Only the display name is supplied, so the patterns are matched against it.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info) != FALSE;
  };
  EXPECT_TRUE(matches("a.mp4"));
  EXPECT_TRUE(matches("B.MP4"));
  EXPECT_TRUE(matches("c.Mp4"));
  // The brackets match literally, not as a glob set: x.M[1] matches, x.m1 does not.
  EXPECT_TRUE(matches("x.M[1]"));
  EXPECT_FALSE(matches("c.txt"));
  // A bare extension without a dot does not match, and neither does a longer extension such as
  // mp40.
  EXPECT_FALSE(matches("mp4"));
  EXPECT_FALSE(matches("a.mp40"));
  EXPECT_FALSE(matches("x.m1"));
  g_object_unref(filter);
}

}  // namespace
}  // namespace velmora::dialogs
