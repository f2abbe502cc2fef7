// The plugin without a display: which names it takes, how bad arguments and a
// missing state are answered before any dialog is started, that a dialog
// which cannot be handed to the main thread answers with an error instead of
// waiting forever, and the page scripts' bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "dialogs/dialog_threads.h"
#include "dialogs/plugin.h"
#include "dialogs/requests.h"
#include "shell/main_thread.h"
#include "dialogs/tests/call_recorder.h"

namespace velmora::dialogs {
namespace {

using testing::CallRecorder;
using testing::rejection_text;

// Without state the app has no DialogHandle; with it, setup must succeed or the test fails at
// once.
std::shared_ptr<shell::App> new_app(bool with_state = true) {
  auto app = std::make_shared<shell::App>(shell::AppPaths{});
  if (with_state) {
    EXPECT_TRUE(setup_dialog_plugin(*app));
  }
  return app;
}

TEST(DialogPlugin, Definition) {
  auto plugin = dialog_plugin();
  EXPECT_EQ(plugin->name(), "dialog");
  auto scripts = plugin->page_scripts();
  // Exactly two page scripts, in init-then-API order.
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], dialog_init_script());
  EXPECT_EQ(scripts[1], dialog_global_api_script());

  auto app = std::make_shared<shell::App>(shell::AppPaths{});
  // state<DialogHandle>() is empty until setup runs, and afterwards it points back to the same
  // App.
  EXPECT_FALSE(app->state<DialogHandle>());
  ASSERT_TRUE(plugin->setup(*app));
  auto handle = app->state<DialogHandle>();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->app, app.get());
}

TEST(DialogPlugin, PageScriptBytes) {
  std::string_view init = dialog_init_script();
  // Both sizes and the CRLF ending are pinned, so any change to the generated scripts must update
  // them.
  EXPECT_EQ(init.size(), 355u);
  EXPECT_TRUE(init.ends_with("\r\n"));
  EXPECT_NE(init.find("window.__velmora.invoke"), std::string_view::npos);
  EXPECT_EQ(dialog_global_api_script().size(), 1376u);
}

TEST(DialogPlugin, OnlyTheThreeNamesAreHandled) {
  auto app = new_app();
  CallRecorder calls;
  // Near misses of real names: case, whitespace, and the page API's ask and confirm are not
  // command names.
  for (const char* name : {"Message", "OPEN", "ask", "confirm", "", "message ", "save\n"}) {
    shell::Invocation inv = calls.invocation(app, name, Json::object());
    EXPECT_FALSE(handle_dialog_command(inv)) << name;
    EXPECT_FALSE(inv.responder.settled()) << name;  // left for the shell's not-found answer
  }
}

// A main-thread runner that records what it is asked to do.
struct CountingRunner {
  // Counted atomically because pool threads offer tasks while the test thread reads the count.
  std::atomic<int> offered{0};
  // False refuses every task; true keeps each task in kept without ever running it.
  bool accept = false;
  std::mutex mutex;
  std::vector<std::function<void()>> kept;
  shell::MainThreadRunner runner() {
    return [this](std::function<void()> task) {
      ++offered;
      if (!accept) return false;
      std::lock_guard lock(mutex);
      // Guarded by mutex because the test clears kept from its own thread.
      kept.push_back(std::move(task));
      return true;
    };
  }
};

TEST(DialogCommands, BadArgumentsAreRejectedBeforeAnyDialog) {
  auto app = new_app();
  CountingRunner runner;
  runner.accept = true;
  // An accepting runner would record any dialog that got this far, so offered staying zero shows
  // that validation comes first.
  app->set_main_thread_runner(runner.runner());
  struct Case {
    const char* command;
    const char* payload;
    const char* error;
  };
  // Every rejection text is pinned verbatim, including the order in which keys are read.
  const Case cases[] = {
      {"message", "{}", "invalid args `message` for command `message`: command message missing required key message"},
      {"message", R"({"message":null})", "invalid args `message` for command `message`: invalid type: null, expected a string"},
      {"message", R"({"message":"m","title":5})", "invalid args `title` for command `message`: invalid type: integer `5`, expected a string"},
      // title is read before message
      {"message", R"({"title":5})", "invalid args `title` for command `message`: invalid type: integer `5`, expected a string"},
      {"message", R"({"message":"m","kind":2})", "invalid args `kind` for command `message`: invalid type: integer `2`, expected a string"},
      {"message", R"({"message":"m","buttons":"okcancel"})",
       "invalid args `buttons` for command `message`: unknown variant `okcancel`, expected one of `Ok`, `OkCancel`, "
       "`YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`"},
      {"message", R"({"message":"m","buttons":"OkCustom"})",
       "invalid args `buttons` for command `message`: invalid type: unit variant, expected newtype variant"},
      {"message", "[]", "invalid args `message` for command `message`: command message missing required key message"},
      {"open", "{}", "invalid args `options` for command `open`: command open missing required key options"},
      {"open", R"({"options":null})", "invalid args `options` for command `open`: invalid type: null, expected struct OpenDialogOptions"},
      {"open", R"({"options":{"multiple":"yes"}})", "invalid args `options` for command `open`: invalid type: string \"yes\", expected a boolean"},
      {"open", R"({"options":[]})", "invalid args `options` for command `open`: invalid length 0, expected struct OpenDialogOptions with 9 elements"},
      {"save", "{}", "invalid args `options` for command `save`: command save missing required key options"},
      {"save", R"({"options":[null,[],null]})", "invalid args `options` for command `save`: invalid length 3, expected struct SaveDialogOptions with 4 elements"},
  };
  CallRecorder calls;
  for (const Case& c : cases) {
    auto payload = parse_json(c.payload);
    // A malformed payload literal would fail here, not in the command.
    ASSERT_TRUE(payload);
    shell::Invocation inv = calls.invocation(app, c.command, *payload);
    ASSERT_TRUE(handle_dialog_command(inv));
    // Waiting once per case keeps each settlement matched to its payload.
    auto settled = calls.wait();
    ASSERT_TRUE(settled) << c.payload;
    EXPECT_FALSE(settled->ok) << c.payload;
    EXPECT_EQ(rejection_text(*settled), c.error) << c.payload;
  }
  EXPECT_EQ(runner.offered.load(), 0);  // no dialog was ever started

  shell::Invocation bytes = calls.invocation(app, "save", Json());
  // Assigning a std::string makes this a bytes payload rather than JSON, which the save command
  // rejects with its own text.
  bytes.payload = std::string("raw");
  ASSERT_TRUE(handle_dialog_command(bytes));
  auto settled = calls.wait();
  ASSERT_TRUE(settled);
  EXPECT_EQ(rejection_text(*settled),
            "invalid args `options` for command `save`: command save expected a value for key options but the IPC "
            "call used a bytes payload");
}

TEST(DialogCommands, MissingStateIsRejectedNamingTheKey) {
  CallRecorder calls;
  // The app exists, but setup_dialog_plugin never ran for it.
  auto app = new_app(false);
  for (const char* command : {"message", "open", "save"}) {
    shell::Invocation inv = calls.invocation(app, command, Json::object());
    ASSERT_TRUE(handle_dialog_command(inv));
    auto settled = calls.wait();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->ok);
    EXPECT_EQ(rejection_text(*settled),
              std::string("state not registered for key `dialog` of command `") + command +
                  "`: the shared state has not been registered with the shell");
  }
}

// The mended fault: once the event loop has ended, a dialog request used to
// wait forever for an answer that could never come.
TEST(DialogHandOver, RefusedByAnEndedLoopAnswersWithAnError) {
  auto app = new_app();
  auto queue = shell::MainThreadQueue::create();
  app->set_main_thread_runner(queue->runner());
  // Closing the queue before any call makes every hand-over refused.
  queue->close();  // the loop has ended

  CallRecorder calls;
  // Valid payloads, so each body passes validation and reaches the hand-over.
  const std::pair<const char*, const char*> requests[] = {
      {"message", R"({"message":"m"})"},
      {"open", R"({"options":{}})"},
      {"open", R"({"options":{"multiple":true,"directory":true}})"},
      {"save", R"({"options":{"defaultPath":"/tmp/x.mp4"}})"},
  };
  for (const auto& [command, payload] : requests) {
    shell::Invocation inv = calls.invocation(app, command, *parse_json(payload));
    ASSERT_TRUE(handle_dialog_command(inv));
    auto settled = calls.wait(std::chrono::seconds(5));
    ASSERT_TRUE(settled) << command << " never answered";
    EXPECT_FALSE(settled->ok);
    // The same kEventLoopEnded text for message, open, multi-folder open and save.
    EXPECT_EQ(rejection_text(*settled), kEventLoopEnded);
  }
  // Each call settled once, and nothing arrives afterwards.
  EXPECT_TRUE(calls.nothing_more());

  // Without any runner (a shell that never started a loop) the same.
  auto bare = new_app();
  // A fresh app with no runner set at all.
  shell::Invocation inv = calls.invocation(bare, "message", *parse_json(R"({"message":"m"})"));
  ASSERT_TRUE(handle_dialog_command(inv));
  auto settled = calls.wait(std::chrono::seconds(5));
  ASSERT_TRUE(settled);
  EXPECT_EQ(rejection_text(*settled), kEventLoopEnded);
}

TEST(DialogHandOver, ATaskDroppedUnrunAnswersWithAnError) {
  // The loop accepted the task but ended before running it.
  auto app = new_app();
  CountingRunner runner;
  runner.accept = true;
  app->set_main_thread_runner(runner.runner());
  CallRecorder calls;
  // Two different commands, each waiting on its own main-thread task.
  shell::Invocation inv = calls.invocation(app, "open", *parse_json(R"({"options":{"multiple":true}})"));
  ASSERT_TRUE(handle_dialog_command(inv));
  shell::Invocation inv2 = calls.invocation(app, "message", *parse_json(R"({"message":"m"})"));
  ASSERT_TRUE(handle_dialog_command(inv2));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The bodies run on pool threads, so the test polls until both have offered their task.
  while (runner.offered.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(runner.offered.load(), 2);
  // The kept tasks are still alive, so neither call may settle yet.
  EXPECT_TRUE(calls.nothing_more(std::chrono::milliseconds(100)));  // both still waiting
  {
    std::lock_guard lock(runner.mutex);
    // Destroying the kept tasks without running them must settle both calls with kDialogDropped.
    runner.kept.clear();  // dropped unrun
  }
  // Both answers carry the same text, so their order is not checked.
  for (int i = 0; i < 2; ++i) {
    auto settled = calls.wait(std::chrono::seconds(5));
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->ok);
    EXPECT_EQ(rejection_text(*settled), kDialogDropped);
  }
}

TEST(DialogHandOver, BlockingCallsReturnErrorsNotHangs) {
  auto app = new_app();
  CountingRunner runner;  // refuses
  app->set_main_thread_runner(runner.runner());
  MessageDialogRequest message;
  message.app = app;
  // Called directly on the test thread; the refusing runner makes each call return kEventLoopEnded
  // instead of blocking.
  EXPECT_EQ(show_message_blocking(message).error(), kEventLoopEnded);
  FileDialogRequest file;
  file.app = app;
  EXPECT_EQ(pick_file_blocking(file).error(), kEventLoopEnded);
  EXPECT_EQ(pick_files_blocking(file).error(), kEventLoopEnded);
  EXPECT_EQ(pick_folder_blocking(file).error(), kEventLoopEnded);
  EXPECT_EQ(pick_folders_blocking(file).error(), kEventLoopEnded);
  EXPECT_EQ(save_file_blocking(file).error(), kEventLoopEnded);
  // Six calls and six offers: each blocking function offers its task once and does not retry.
  EXPECT_EQ(runner.offered.load(), 6);
}

}  // namespace
}  // namespace velmora::dialogs
