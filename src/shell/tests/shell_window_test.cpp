// The shell in a real window under Xvfb: the bridge, channels, events, the
// app origin's assets and policy, and what a foreign page may not do.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "page_runner.h"
#include "shell/blocking_pool.h"
#include "shell/csp.h"
#include "shell/window.h"
// Last: Xlib's macros clash with ordinary names.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool
#undef True
#undef False

using namespace velmora;
using namespace velmora::shell;
using namespace velmora::shell::testing;
using namespace std::chrono_literals;

namespace {

// Looks up result[key] in the page's report. A run with no report, no "result" object or no such
// key yields a reference to a static null Json, so an expectation fails by comparison instead of
// throwing on a missing member.
const Json& field(const PageRun& run, const char* key) {
  static const Json null;
  if (!run.report || !run.report->contains("result") || !(*run.report)["result"].contains(key)) return null;
  return (*run.report)["result"][key];
}

// Runs `task` once on the main loop, after the events being handled now.
void later(std::function<void()> task) {
  // The std::function is moved to the heap and owned by the idle source. The callback calls it,
  // and the destroy notify deletes it once the source is removed, so each task runs once and is
  // freed once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the window manager sends when the user closes a window (Alt+F4, its
// close button): WM_PROTOCOLS with WM_DELETE_WINDOW.
void send_window_manager_close(GtkWindow* window) {
  // The GdkWindow exists only after the widget is realized. ASSERT_NE in a void function returns
  // early, so a missing one ends the helper without sending anything.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(gdk_window, nullptr);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  XEvent event{};
  // Format 32 makes data.l an array of longs: l[0] names the protocol and l[1] carries the
  // timestamp. XInternAtom with only_if_exists 0 creates an atom that is not yet interned.
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk_window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", 0);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", 0));
  event.xclient.data.l[1] = CurrentTime;
  // Sent to the window itself with propagation off and no event mask, so it goes to the client
  // that created the window, as the window manager's own message would. XFlush pushes it out now,
  // because nothing else here flushes the request buffer.
  XSendEvent(display, event.xclient.window, 0, NoEventMask, &event);
  XFlush(display);
}

}  // namespace

// Each command name drives one way a call can end. The handler returns true when it took the
// command and false for a name it does not know, which the page sees as "Command <name> not
// found", as drop_false shows.
TEST(ShellWindow, InvokeSettlesEveryCallOnce) {
  auto run = run_page("invoke.html", [](Invocation inv) {
    const std::string& name = inv.command;
    if (name == "echo") {
      inv.responder.resolve(std::get<Json>(inv.payload));
    } else if (name == "fail") {
      inv.responder.reject("boom");
    } else if (name == "throw") {
      throw std::runtime_error("the disk is on fire");
    } else if (name == "throw_taken") {
      // The responder is moved into a local that is destroyed during unwinding, yet the page still
      // sees the exception's text rather than the dropped-responder error.
      Responder taken = std::move(inv.responder);
      throw std::runtime_error("failed holding the responder");
    } else if (name == "throw_answered") {
      // Answered before the throw: the page gets ok 7, so an exception after an answer does not
      // replace it.
      inv.responder.resolve(Json(7));
      throw std::runtime_error("failed after answering");
    } else if (name == "drop") {
      // returns true without answering: the dropped responder rejects
    } else if (name == "drop_false") {
      return false;
    } else if (name == "twice") {
      inv.responder.resolve(Json(1));
      inv.responder.reject("late");
    } else if (name == "later") {
      // Shared so that the pooled task can own the responder after the handler has returned.
      auto responder = std::make_shared<Responder>(std::move(inv.responder));
      Json n = std::get<Json>(inv.payload)["n"];
      inv.app->blocking_pool().spawn([responder, n] {
        // The delay is n % 7 ms (n = 10 waits 3 ms) and differs between calls, so answers come
        // back out of order; laterAll checks that each one still settles.
        std::this_thread::sleep_for(std::chrono::milliseconds(n.get<int>() % 7));
        responder->resolve(n);
      });
    } else if (name == "stream") {
      // A reference the shell does not know is refused with a text that quotes it and names the
      // __CHANNEL__: prefix, checked as badChannel below.
      auto channel = inv.resolve_channel(std::get<Json>(inv.payload)["onEvent"].get<std::string>());
      if (!channel) {
        inv.responder.reject(channel.error());
      } else {
        inv.responder.resolve(Json(nullptr));
      }
    } else {
      return false;
    }
    return true;
  }, [](ShellBuilder& builder) {
    builder.plugin(make_plugin({.name = "thrower", .handler = [](Invocation&) -> bool {
                                  throw std::runtime_error("the plugin failed");
                                }}));
  });
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_EQ(field(run, "echo"), Json::parse(R"({"ok":{"a":1,"s":"x"}})"));
  // A handler that throws is answered with its failure, not as unknown.
  EXPECT_EQ(field(run, "thrown"), Json::parse(R"({"err":"the disk is on fire"})"));
  EXPECT_EQ(field(run, "thrownTaken"), Json::parse(R"({"err":"failed holding the responder"})"));
  EXPECT_EQ(field(run, "thrownAnswered"), Json::parse(R"({"ok":7})"));
  EXPECT_EQ(field(run, "pluginThrown"), Json::parse(R"({"err":"the plugin failed"})"));
  EXPECT_EQ(field(run, "fail"), Json::parse(R"({"err":"boom"})"));
  EXPECT_EQ(field(run, "unknown"), Json::parse(R"({"err":"Command no_such not found"})"));
  EXPECT_EQ(field(run, "pluginUnknown"), Json::parse(R"({"err":"Command plugin:nope|x not found"})"));
  EXPECT_EQ(field(run, "drop"), Json::parse(R"({"err":"the command ended without an answer"})"));
  EXPECT_EQ(field(run, "dropFalse"), Json::parse(R"({"err":"Command drop_false not found"})"));
  EXPECT_EQ(field(run, "twice"), Json::parse(R"({"ok":1})"));
  EXPECT_EQ(field(run, "version"), Json::parse(R"({"ok":"0.1.0"})"));
  EXPECT_EQ(field(run, "laterAll"), Json(true));
  const Json& bad = field(run, "badChannel");
  ASSERT_TRUE(bad.contains("err"));
  EXPECT_NE(bad["err"].get<std::string>().find("\"nope\""), std::string::npos) << bad;
  EXPECT_NE(bad["err"].get<std::string>().find("__CHANNEL__:"), std::string::npos) << bad;

  // The loop has ended: the hand-over refuses new work.
  ASSERT_NE(run.app, nullptr);
  // run_on_main returns false once the main loop has ended, so late work is refused rather than
  // queued.
  EXPECT_FALSE(run.app->run_on_main([] {}));
}

// A pool thread sends count messages on one channel, 2000 by the page's expectation, and marks the
// final one with last; the page checks that they arrive in send order.
TEST(ShellWindow, ChannelMessagesArriveInOrder) {
  auto run = run_page("channel.html", [](Invocation inv) {
    if (inv.command != "stream") return false;
    const Json& args = std::get<Json>(inv.payload);
    auto channel = inv.resolve_channel(args["onEvent"].get<std::string>());
    if (!channel) {
      inv.responder.reject(channel.error());
      return true;
    }
    int count = args["count"].get<int>();
    // The channel's shared pointer is copied into the task so the sends outlive the handler.
    inv.app->blocking_pool().spawn([channel = *channel, count] {
      for (int i = 0; i < count; ++i) {
        Json message = {{"i", i}};
        if (i == count - 1) message["last"] = true;
        channel->send(message);
      }
    });
    // Answered at once; the sends go on concurrently on the pool thread.
    inv.responder.resolve(Json(nullptr));
    return true;
  });
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_TRUE(field(run, "reference").get<std::string>().starts_with("\"__CHANNEL__:"));
  EXPECT_EQ(field(run, "count"), Json(2000));
  EXPECT_EQ(field(run, "ordered"), Json(true));
}

// The page loads twice (runs reaches 2). The first load's hold channel gets one hello. After the
// reload, send_old writes to that same channel, which reports false, and the new page lists
// nothing received.
TEST(ShellWindow, ReloadedPageNeverReceivesAnOldChannel) {
  int runs = 0;
  std::shared_ptr<MessageChannel> first_channel;
  bool first_send = false;
  auto run = run_page("reload.html", [&](Invocation inv) {
    if (inv.command == "which_run") {
      inv.responder.resolve(Json(++runs));
    } else if (inv.command == "hold") {
      auto channel = inv.resolve_channel(std::get<Json>(inv.payload)["onEvent"].get<std::string>());
      // The comma operator rejects and then returns true, so the refusal counts as handled.
      if (!channel) return inv.responder.reject(channel.error()), true;
      if (!first_channel) {
        first_channel = *channel;
        first_send = first_channel->send(Json("hello"));
      }
      inv.responder.resolve(Json(nullptr));
    } else if (inv.command == "send_old") {
      // Relies on hold having run first, since first_channel is set nowhere else.
      inv.responder.resolve(Json(first_channel->send(Json("stale"))));
    } else {
      return false;
    }
    return true;
  });
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(first_send);
  EXPECT_EQ(field(run, "sentOld"), Json(false));
  EXPECT_EQ(field(run, "received"), Json::array());
}

// From a pool thread, each round emits an other event and then a tick. The page expects 500 ticks
// in order and reports others as 0.
TEST(ShellWindow, EventsReachListenersInOrder) {
  auto run = run_page("events.html", [](Invocation inv) {
    if (inv.command != "emit_ticks") return false;
    int count = std::get<Json>(inv.payload)["count"].get<int>();
    auto app = inv.app;
    app->blocking_pool().spawn([app, count] {
      for (int i = 0; i < count; ++i) {
        app->emit("other", Json(i));
        Json payload = {{"i", i}};
        if (i == count - 1) payload["last"] = true;
        app->emit("tick", payload);
      }
    });
    inv.responder.resolve(Json(nullptr));
    return true;
  });
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_EQ(field(run, "count"), Json(500));
  EXPECT_EQ(field(run, "ordered"), Json(true));
  EXPECT_EQ(field(run, "others"), Json(0));
}

// The page fetches app-origin paths and reports each status, content type, policy header and body.
// The video source gives an origin and a JavaScript function that maps a clip path to a URL under
// that origin.
TEST(ShellWindow, AppOriginServesAssetsWithThePolicy) {
  const std::string origin = "http://127.0.0.1:9";
  auto run = run_page("assets.html", nullptr, [&](ShellBuilder& builder) {
    builder.video_source([&] {
      return VideoSource{origin, "(p) => '" + origin + "/token/' + encodeURIComponent(p)"};
    });
  });
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  // The policy expected on every page, built from the default with the video origin; when an
  // origin is given, the velvideo.localhost host is absent from it.
  std::string policy = page_policy(kDefaultContentSecurityPolicy, origin, {});
  EXPECT_EQ(policy.find("velvideo.localhost"), std::string::npos);
  struct Case {
    const char* path;
    const char* served;  // data-case of the page served
  } cases[] = {{"/", "invoke"}, {"/assets", "assets"}, {"/sub", "sub-index"}, {"/sub/", "sub-index"},
               {"/no/such/file", "invoke"}};
  for (const auto& c : cases) {
    const Json& answer = field(run, c.path);
    ASSERT_TRUE(answer.contains("ok")) << c.path << ": " << answer;
    EXPECT_EQ(answer["ok"]["status"], Json(200)) << c.path;
    EXPECT_EQ(answer["ok"]["type"], Json("text/html")) << c.path;
    EXPECT_EQ(answer["ok"]["csp"], Json(policy)) << c.path;
    EXPECT_NE(answer["ok"]["body"].get<std::string>().find(std::string("data-case=\"") + c.served + "\""),
              std::string::npos)
        << c.path << ": " << answer;
  }
  const Json& script = field(run, "/harness.js");
  EXPECT_EQ(script["ok"]["type"], Json("text/javascript"));
  // Scripts are served without a policy header, while every HTML case above carries it.
  EXPECT_TRUE(script["ok"]["csp"].is_null());
  // encodeURIComponent turns "/clips/a b.mp4" into "%2Fclips%2Fa%20b.mp4": each slash becomes %2F
  // and the space becomes %20.
  EXPECT_EQ(field(run, "videoSrc"), Json(origin + "/token/%2Fclips%2Fa%20b.mp4"));
  EXPECT_TRUE(field(run, "foreignFetch").contains("err")) << field(run, "foreignFetch");
  EXPECT_EQ(field(run, "location"), Json("velmora://localhost/assets.html"));
}

// A run that fails part-way leaves no window behind, and the next run of the
// same builder sets up each service once, the shell's own with its identity.
TEST(ShellWindow, AFailedRunLeavesNothingAndTheNextStartsAfresh) {
  // Counts top-level GTK windows; only the list is freed, not the windows it points to.
  const auto windows = [] {
    GList* list = gtk_window_list_toplevels();
    const guint n = g_list_length(list);
    g_list_free(list);
    return n;
  };
  // setups counts the counter plugin's setup calls across both runs; setup_fails makes the app's
  // own setup hook fail in the first run only.
  int setups = 0;
  bool setup_fails = true;
  ShellBuilder builder;
  builder.plugin(make_plugin({.name = "counter", .setup = [&](App&) -> Status {
                                ++setups;
                                return {};
                              }}));
  builder.setup([&](App&) -> Status {
    if (setup_fails) return fail("Failed to open database: no room");
    return {};
  });
  const guint before = windows();
  AppContext first;
  first.identity.version = "1.0.0";
  first.assets = &test_pages();
  // The hook's error text comes back unchanged, and no top-level window is left over.
  auto failed = builder.run(std::move(first));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to open database: no room");
  EXPECT_EQ(windows(), before);

  setup_fails = false;
  AppContext second;
  second.identity.version = "2.0.0";
  second.window.page = "version.html";
  auto run = run_page_with(builder, std::move(second), nullptr);
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_EQ(field(run, "version"), Json("2.0.0"));
  // 2 means one plugin setup in each run, not two in the second.
  EXPECT_EQ(setups, 2);
  EXPECT_EQ(windows(), before);
}

// Under the default policy neither the inline script nor the inline event handler on the page
// runs; the page reports both as false.
TEST(ShellWindow, PolicyStopsInlineScripts) {
  auto run = run_page("inline.html", nullptr);
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_EQ(field(run, "script"), Json(false));
  EXPECT_EQ(field(run, "handler"), Json(false));
}

TEST(ShellWindow, ForeignPageCannotInvoke) {
  // handled counts every command except the first go_foreign. It must stay 0, showing that the
  // foreign page's call never reaches the handler.
  std::atomic<int> handled{0};
  std::string title;
  bool loaded_foreign = false;
  auto run = run_page(
      "foreign.html",
      [&](Invocation inv) {
        if (inv.command == "go_foreign" && !loaded_foreign) {
          // First call from our own page: now show a foreign page in the view,
          // past the navigation rule, and let it call the bridge directly.
          loaded_foreign = true;
          // The window's child is the web view.
          GtkWidget* view = gtk_bin_get_child(GTK_BIN(inv.window->native()));
          // Finds the view's decide-policy handler, the navigation rule, and blocks it so the
          // foreign load is not refused.
          gulong policy = g_signal_handler_find(view, G_SIGNAL_MATCH_ID,
                                                g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                                nullptr, nullptr);
          EXPECT_NE(policy, 0u);
          g_signal_handler_block(view, policy);
          // When the foreign script sets a title starting with "done:", the title is kept and the
          // run ends with code 0.
          g_signal_connect(view, "notify::title", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                             const char* text = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
                             if (text && std::string_view(text).starts_with("done:")) {
                               *static_cast<std::string*>(data) = text;
                               request_exit(0);
                             }
                           }),
                           &title);
          // After the app page has finished loading.
          g_timeout_add(300, +[](gpointer view) -> gboolean {
          // The base URI gives this HTML a foreign origin. Its script posts straight to the
          // velmora message handler instead of using the injected bridge, and writes what the
          // promise yields into the title.
          webkit_web_view_load_html(
              WEBKIT_WEB_VIEW(view),
              "<html><body><script>"
              "const bridge = typeof window.__velmora;"
              "window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({cmd:'echo',page:'x',args:{}}))"
              ".then(r => { document.title = 'done:' + bridge + ':' + r; },"
              "      e => { document.title = 'done:' + bridge + ':error:' + e; });"
              "</script></body></html>",
              "https://foreign.invalid/");
          return G_SOURCE_REMOVE;
          }, view);
          inv.responder.resolve(Json(nullptr));
          return true;
        }
        ++handled;
        inv.responder.resolve(Json(nullptr));
        return true;
      },
      {}, 30);
  ASSERT_TRUE(run.exit) << run.exit.error();
  EXPECT_EQ(*run.exit, 0) << "timed out; title: " << title;
  // bridge is undefined because the foreign page gets no window.__velmora, and the post resolves
  // with a reply carrying the refusal text rather than rejecting.
  EXPECT_EQ(title, "done:undefined:0\"calls are only accepted from the application's own pages\"");
  EXPECT_EQ(handled.load(), 0);
}

TEST(ShellWindow, FailingSetupHookEndsStartUp) {
  ShellBuilder builder;
  builder.setup([](App&) -> Status { return std::unexpected(std::string("database unavailable")); });
  AppContext context;
  context.assets = &test_pages();
  auto result = builder.run(std::move(context));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "database unavailable");
}

// Work that still sends to the page when the loop ends (an analysis run) is
// ended by the quit hook, which runs once, before the page and the window
// are torn down.
TEST(ShellWindow, QuitHookEndsSendersBeforeTheTeardown) {
  // calls counts quit-hook runs; stop is the flag the hook raises for the sender thread.
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::atomic<long> sent_after_quit{0};
  std::thread sender;
  auto run = run_page(
      "channel.html",
      [&](Invocation inv) {
        if (inv.command != "stream") return false;
        auto channel = inv.resolve_channel(std::get<Json>(inv.payload)["onEvent"].get<std::string>());
        if (!channel) {
          inv.responder.reject(channel.error());
          return true;
        }
        // Two messages, the second marked last, let the page report. After that the thread keeps
        // sending every millisecond until stop is set, so it is still sending when the loop ends.
        sender = std::thread([channel = *channel, &stop] {
          for (int i = 0; i < 2; ++i) {
            Json message = {{"i", i}};
            if (i == 1) message["last"] = true;
            channel->send(message);
          }
          while (!stop.load()) {
            channel->send(Json{{"i", -1}});
            std::this_thread::sleep_for(1ms);
          }
        });
        inv.responder.resolve(Json(nullptr));
        return true;
      },
      [&](ShellBuilder& builder) {
        // The hook raises stop and joins the sender, so no send is in flight once the window is
        // torn down.
        builder.on_quit([&] {
          ++calls;
          stop = true;
          if (sender.joinable()) sender.join();
        });
      });
  ASSERT_TRUE(run.exit) << run.exit.error();
  ASSERT_TRUE(run.report) << "the page never reported";
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(sender.joinable());
  // Joins here only if the hook never did, since destroying a joinable std::thread calls
  // std::terminate.
  if (sender.joinable()) {
    stop = true;
    sender.join();
  }
}

// Closing the window by a command (Window::close) or by the window manager:
// without a guard it closes at once; a guard that declines keeps it open and
// the loop running; one that agrees later closes it then.
TEST(ShellWindow, CloseGuardDecidesWhetherTheWindowCloses) {
  enum class Ask { Command, WindowManager };
  enum class Guard { None, Declines, AgreesLater };
  constexpr int kStillOpen = 7;  // the exit code the declining guard ends the run with
  struct Case {
    const char* name;
    Ask ask;
    Guard guard;
    int exit;   // 0: the window closed; kStillOpen: the test ended the run
    int asked;  // times the guard was asked
  } cases[] = {
      {"command, no guard", Ask::Command, Guard::None, 0, 0},
      {"command, declined", Ask::Command, Guard::Declines, kStillOpen, 1},
      {"command, agreed later", Ask::Command, Guard::AgreesLater, 0, 1},
      {"window manager, no guard", Ask::WindowManager, Guard::None, 0, 0},
      {"window manager, declined", Ask::WindowManager, Guard::Declines, kStillOpen, 1},
      {"window manager, agreed later", Ask::WindowManager, Guard::AgreesLater, 0, 1},
  };
  for (const Case& c : cases) {
    // Each case runs a fresh page, and the trace labels any failure with the case name.
    SCOPED_TRACE(c.name);
    int asked = 0;
    bool open_after_decline = false;
    auto run = run_page(
        "close.html",
        [&](Invocation inv) {
          if (inv.command != "close_me") return false;
          if (c.ask == Ask::Command) {
            EXPECT_TRUE(inv.window->close());
          } else {
            send_window_manager_close(inv.window->native());
          }
          inv.responder.resolve(Json(nullptr));
          return true;
        },
        [&](ShellBuilder& builder) {
          // With no guard registered, the window closes at once and the run ends with 0.
          if (c.guard == Guard::None) return;
          // The guard gets the window and a close callback; not calling the callback keeps the
          // window open.
          builder.close_guard([&](App&, shell::Window& window, std::function<void()> close) {
            ++asked;
            if (c.guard == Guard::Declines) {
              // Had the window gone, it would be gone by now.
              later([&window, &open_after_decline] {
                // native() is null once the window is destroyed, so this is true only for a window
                // that still exists and is shown.
                open_after_decline = window.native() && gtk_widget_get_visible(GTK_WIDGET(window.native()));
                request_exit(kStillOpen);
              });
            } else {
              // Closing from a later idle turn shows that the callback still works after the guard
              // has returned.
              later([close] {
                close();
                close();  // a second call is harmless
              });
            }
          });
        },
        30);
    ASSERT_TRUE(run.exit) << run.exit.error();
    EXPECT_EQ(*run.exit, c.exit) << "124: the window neither closed nor stayed";
    EXPECT_EQ(asked, c.asked);
    if (c.guard == Guard::Declines) {
      EXPECT_TRUE(open_after_decline);
    }
  }
}
