/*
 * Runs the desktop shell on GTK and WebKitGTK: one top-level window holds one web view that loads
 * the app's own pages from an in-process URI scheme and talks to native services over a
 * script-message bridge. ShellBuilder::run builds a Runtime in a fixed order: main-thread queue
 * and App, then plugins, web context, web view, window, the setup hook, page scripts and policy,
 * and finally the GTK main loop. Every WebKit and GTK callback gets a raw Runtime pointer, so
 * ~Runtime closes the queue and page and disconnects those signals before releasing the widgets. A
 * page call is parsed in on_script_message and routed either to a plugin
 * ("plugin:<name>|<command>") or to the builder's invoke handler. CallState then makes sure the
 * page receives exactly one answer, on the main thread. request_exit reaches the running loop from
 * any thread through a weak queue pointer kept in globals.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "common/json_write.h"
#include "common/log.h"
#include "common/platform.h"
#include "shell/bridge_script.h"
#include "shell/csp.h"
#include "shell/main_thread.h"
#include "shell/page.h"
#include "shell/window.h"

namespace velmora::shell {

namespace {

constexpr const char* kLog = "velmora::shell";
// Width in pixels of the margin that install_edge_resize leaves around the web view; the window's
// default and minimum sizes add it on each side.
constexpr int kResizeBorder = 5;

// The running shell's queue, for request_exit().
std::mutex g_exit_mutex;
// Weak, so a finished run's queue is not kept alive here; request_exit() locks it and finds
// nothing once the run is over.
std::weak_ptr<MainThreadQueue> g_exit_queue;
// Written by request_exit() from any thread and read by run_loop() once gtk_main() returns;
// start_app() resets it to 0 for each run.
std::atomic<int> g_exit_code{0};

// The character after the origin must end it, so a URI whose host only begins with the same text
// is not accepted: origin + "/x" passes, origin + "x" fails.
bool is_app_origin(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  std::string origin = std::string(kAppOrigin);
  if (!text.starts_with(origin)) return false;
  text.remove_prefix(origin.size());
  return text.empty() || text.front() == '/' || text.front() == '?' || text.front() == '#';
}

// An unresolvable folder stays empty: App answers its error text on use.
AppPaths default_paths() {
  // Each folder is resolved separately, so one failure leaves only that member empty.
  auto data = platform::user_data_dir();
  auto cache = platform::user_cache_dir();
  auto resources = platform::executable_dir();
  return AppPaths{data ? *data : std::filesystem::path(), cache ? *cache : std::filesystem::path(),
                  resources ? *resources : std::filesystem::path()};
}

// One call from the page: the reply handle and the rule that a call answered
// during the handler's own run is sent only after the handler has said
// whether it knows the command.
struct CallState {
  // Guards only `dispatching` and `deferred`, which a handler may touch from another thread while
  // on_script_message is still running.
  std::mutex mutex;
  // True while the handler is still running; answers that arrive during that time go into
  // `deferred` rather than to the page.
  bool dispatching = true;
  // Holds only the first answer given during dispatch; later ones are dropped in settle_call.
  std::optional<std::pair<bool, std::string>> deferred;
  bool sent = false;  // main thread
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::weak_ptr<MainThreadQueue> main;

  // Must run on the main thread; it releases the reply and context references that
  // on_script_message took, so the `sent` flag makes a second call a no-op rather than using freed
  // handles.
  void send(bool ok, const std::string& json_text) {  // main thread
    if (sent) return;
    sent = true;
    // The first character tells the page script whether the call succeeded: "1" + `{"a":1}`
    // becomes `1{"a":1}`, and a rejection becomes `0` followed by the JSON error.
    std::string text = (ok ? "1" : "0") + json_text;
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
    reply = nullptr;
    js = nullptr;
  }
};

// The route every Responder takes: during dispatch the answer is parked for on_script_message;
// after it, the answer is sent directly on the main thread or posted there from any other thread.
void settle_call(const std::shared_ptr<CallState>& state, bool ok, std::string json_text) {
  {
    std::lock_guard lock(state->mutex);
    // The flag is read under the lock, so an answer racing with the end of dispatch either lands
    // in `deferred` before the swap or sees dispatching false and sends itself.
    if (state->dispatching) {
      if (!state->deferred) state->deferred.emplace(ok, std::move(json_text));
      return;
    }
  }
  auto main = state->main.lock();
  // Without a queue nothing is sent and the reply handle is not released here.
  if (!main) return;  // the loop is gone with the page
  if (main->on_main_thread()) {
    state->send(ok, json_text);
  } else {
    main->post([state, ok, text = std::move(json_text)] { state->send(ok, text); });
  }
}

std::string not_found(std::string_view command) { return "Command " + std::string(command) + " not found"; }

// Built-in services of the shell: the app's identity and the title bar's drag
// and maximise toggle.
class AppInfoPlugin final : public Plugin {
 public:
  // Copies the identity so answers stay the same for the whole run whatever happens to the
  // AppContext later.
  explicit AppInfoPlugin(Identity identity) : identity_(std::move(identity)) {}
  std::string name() const override { return "app"; }
  // Returns false for an unknown command so on_script_message answers "not found"; true means the
  // call has been answered.
  bool handle(Invocation& invocation) override {
    if (invocation.command == "version") {
      invocation.responder.resolve(Json(identity_.version));
    } else if (invocation.command == "name") {
      invocation.responder.resolve(Json(identity_.product_name));
    } else if (invocation.command == "identifier") {
      invocation.responder.resolve(Json(identity_.identifier));
    } else {
      return false;
    }
    return true;
  }

 private:
  Identity identity_;
};

class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }
  // With no window, the two actions reject with "no window", and is_maximized answers false rather
  // than failing.
  bool handle(Invocation& invocation) override {
    auto& window = invocation.window;
    Status status;
    if (invocation.command == "start_dragging") {
      // Window methods report failure through Status; the failure text becomes the rejection at
      // the end of this method.
      status = window ? window->start_move_drag() : Status(std::unexpected(std::string("no window")));
    } else if (invocation.command == "internal_toggle_maximize") {
      status = window ? window->toggle_maximize() : Status(std::unexpected(std::string("no window")));
    } else if (invocation.command == "is_maximized") {
      invocation.responder.resolve(Json(window && window->is_maximized()));
      return true;
    } else {
      return false;
    }
    if (status) {
      invocation.responder.resolve(Json(nullptr));
    } else {
      invocation.responder.reject(status.error());
    }
    return true;
  }
};

// Tests the pointer against a band kResizeBorder pixels wide inside each side: in an
// 800-pixel-wide window, x = 797 is right (797 >= 795) and x = 4 is left. Corners win over sides.
// When no side matches, the EAST result is meaningless and `found` is false, so callers must check
// it.
GdkWindowEdge edge_at(GtkWidget* widget, double x, double y, bool* found) {
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
  *found = left || right || top || bottom;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

// Maps each edge to a standard cursor name; any edge not listed falls through to "e-resize".
const char* cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
    case GDK_WINDOW_EDGE_NORTH: return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
    case GDK_WINDOW_EDGE_WEST: return "w-resize";
    default: return "e-resize";
  }
}

// A frameless window has no frame to grab: a thin border around the web view
// lets the window manager resize it from its edges.
void install_edge_resize(GtkWidget* window) {
  // The border is the only area where events reach the window itself and not the web view, which
  // fills the rest.
  gtk_container_set_border_width(GTK_CONTAINER(window), kResizeBorder);
  gtk_widget_add_events(window, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventMotion* event, gpointer) -> gboolean {
                     GdkWindow* gdk_window = gtk_widget_get_window(widget);
                     // Events from child windows are ignored, so the cursor changes only over the
                     // border and not over the page.
                     if (!gdk_window || event->window != gdk_window) return FALSE;
                     bool found = false;
                     GdkWindowEdge edge = edge_at(widget, event->x, event->y, &found);
                     bool maximized = gtk_window_is_maximized(GTK_WINDOW(widget));
                     // No cursor while maximized or off the edge, so passing null resets the
                     // window to its default cursor.
                     GdkCursor* cursor = found && !maximized
                                             ? gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(edge))
                                             : nullptr;
                     gdk_window_set_cursor(gdk_window, cursor);
                     if (cursor) g_object_unref(cursor);
                     // Returns FALSE so other motion handlers still run.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventButton* event, gpointer) -> gboolean {
                     GdkWindow* gdk_window = gtk_widget_get_window(widget);
                     // Only a single primary-button press on the border of a window that is not
                     // maximized starts a resize; double clicks and other buttons pass through.
                     if (!gdk_window || event->window != gdk_window || event->button != GDK_BUTTON_PRIMARY ||
                         event->type != GDK_BUTTON_PRESS || gtk_window_is_maximized(GTK_WINDOW(widget))) {
                       return FALSE;
                     }
                     bool found = false;
                     GdkWindowEdge edge = edge_at(widget, event->x, event->y, &found);
                     if (!found) return FALSE;
                     gtk_window_begin_resize_drag(GTK_WINDOW(widget), edge, static_cast<gint>(event->button),
                                                  static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                                  event->time);
                     // Returns TRUE so the press that began the resize is not handled again.
                     return TRUE;
                   }),
                   nullptr);
  GtkCssProvider* css = gtk_css_provider_new();
  // Gives the border the same fixed background as the page.
  gtk_css_provider_load_from_data(css, "window { background-color: #14161b; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Reads up to three dot-separated numbers for the automation application info and stops at the
// first character that does not fit: "2.0.1-beta" gives {2, 0, 1}, "1.2" gives {1, 2, 0} and "1.x"
// gives {1, 0, 0}, because a failed from_chars leaves its part at 0.
std::array<guint64, 3> version_numbers(const std::string& version) {
  std::array<guint64, 3> numbers{0, 0, 0};
  const char* at = version.data();
  const char* end = version.data() + version.size();
  for (auto& part : numbers) {
    auto [next, error] = std::from_chars(at, end, part);
    if (error != std::errc()) break;
    at = next;
    if (at == end || *at != '.') break;
    ++at;
  }
  return numbers;
}

}  // namespace

// Everything the builder collected; run() reads it through Runtime::config and the builder keeps
// ownership for the whole run.
struct ShellBuilder::Config {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, SchemeHandler>> schemes;
  SetupHook setup;
  InvokeHandler invoke;
  std::function<VideoSource()> video;
  ShellOptions options;
  std::optional<AppPaths> paths;
  std::function<void(App&)> page_loaded;
  std::function<void()> quit;
  CloseGuard close_guard;
};

namespace {

// Everything the callbacks of one run reach. Owned by run(): when it goes,
// the window (with its web view), the web context and the signal
// connections that point here go too.
struct Runtime {
  ShellBuilder::Config* config = nullptr;
  AppContext context;
  std::shared_ptr<App> app;
  std::shared_ptr<MainThreadQueue> main;
  std::shared_ptr<PageState> page;
  std::shared_ptr<Window> window;
  // The shell's own services of this run, beside the builder's.
  std::vector<std::unique_ptr<Plugin>> builtin_plugins;
  // Lookup by plugin name using string_view keys; emplace keeps the first plugin of a given name,
  // so a builder plugin shadows a built-in one with the same name.
  std::map<std::string, Plugin*, std::less<>> plugins;
  std::string policy;
  WebKitWebContext* web_context = nullptr;       // owned
  WebKitUserContentManager* content = nullptr;   // owned
  // The reference taken with g_object_ref_sink, which keeps the view alive even after the window
  // that contains it is destroyed.
  WebKitWebView* view = nullptr;                 // one reference owned
  GtkWidget* gtk_window = nullptr;               // destroyed through `window`
  // Makes page_loaded run on the first finished load only, not on later reloads or navigations.
  bool loaded_once = false;

  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();
};

// Heap data of one custom scheme registration; the web context deletes it through the destroy
// callback given in create_web_context.
struct SchemeEntry {
  Runtime* runtime;
  SchemeHandler handler;
};

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body moves to the heap so GBytes can use its storage without a copy; the free callback
  // deletes the string when the last reference to the bytes is released.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             +[](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // Content-Type also goes to the response's own content type, which WebKit uses apart from the
    // header list; the header is still appended below.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // Only this function's references are released here; the request finished with the response
  // above.
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The app origin: embedded assets under the lookup rules, pages with the policy.
void serve_app_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* runtime = static_cast<Runtime*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // The path arrives percent-encoded; it is unescaped before lookup, so "/a%20b.css" is looked up
  // as "/a b.css".
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  // Assets from the AppContext, when set, replace the table built into the binary.
  const AssetTable& table = runtime->context.assets ? *runtime->context.assets : embedded_assets();
  const Asset* asset = lookup_asset(table, path);
  if (!asset) {
    finish_scheme_request(request, SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    log_error(kLog, bytes.error());
    finish_scheme_request(request, SchemeResponse{500, {{"Content-Type", "text/plain"}}, bytes.error()});
    return;
  }
  std::string type = mime_type_for(asset->path);
  SchemeResponse response{200, {{"Content-Type", type}}, std::move(*bytes)};
  // Only HTML documents carry the policy header; other assets get their type and no-cache only.
  if (type == "text/html") response.headers.emplace_back("Content-Security-Policy", runtime->policy);
  response.headers.emplace_back("Cache-Control", "no-cache");
  finish_scheme_request(request, std::move(response));
}

void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest req;
  // Falls back to "GET" when WebKit reports no method.
  req.method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request)
                                                                   : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers.emplace_back(name, value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The body is read synchronously in 16 KiB chunks until the stream reports end or an error, so
    // the handler receives it whole.
    char buffer[16384];
    gssize got;
    while ((got = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) req.body.append(buffer, got);
    g_object_unref(body);
  }
  // The extra reference keeps the request alive until the responder finishes it, which may happen
  // later and on another thread; each path that finishes it drops this reference.
  g_object_ref(request);
  std::weak_ptr<MainThreadQueue> weak_main = entry->runtime->main;
  SchemeResponder responder([request, weak_main](SchemeResponse response) {
    auto main = weak_main.lock();
    if (!main) return;  // the loop is gone; so is the web view
    if (main->on_main_thread()) {
      finish_scheme_request(request, std::move(response));
      g_object_unref(request);
    } else if (!main->post([request, response = std::move(response)]() mutable {
                 finish_scheme_request(request, std::move(response));
                 g_object_unref(request);
               })) {
      // Refused: the loop has ended; the request dies with the process.
    }
  });
  // A handler that throws is only logged; the response then depends on whether it answered or kept
  // the responder.
  try {
    entry->handler(*entry->runtime->app, std::move(req), std::move(responder));
  } catch (const std::exception& e) {
    log_error(kLog, std::string("scheme handler failed: ") + e.what());
  }
}

// Handles one bridge call from the page. The reply and JS context are referenced up front so the
// answer may come after this function returns, and the function returns TRUE in every case so
// WebKit waits for that answer.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* runtime = static_cast<Runtime*>(data);
  auto state = std::make_shared<CallState>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  state->main = runtime->main;
  // Early refusals happen before any handler runs, so dispatching is cleared first and the answer
  // goes out at once.
  auto refuse = [&](const std::string& text) -> gboolean {
    state->dispatching = false;
    state->send(false, dump_json(Json(text)));
    return TRUE;
  };

  // Only pages of the app origin may call.
  if (!is_app_origin(webkit_web_view_get_uri(runtime->view))) {
    log_warn(kLog, "refused a call from a page outside the app origin");
    return refuse("calls are only accepted from the application's own pages");
  }
  if (!jsc_value_is_string(value)) return refuse("malformed call");
  char* raw = jsc_value_to_string(value);
  auto message = parse_json(raw ? raw : "");
  g_free(raw);
  // A call must be a JSON object with string "cmd" and "page" members; "args" is optional and
  // defaults to an empty object.
  if (!message || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string() ||
      !message->contains("page") || !(*message)["page"].is_string()) {
    return refuse("malformed call");
  }
  std::string command = (*message)["cmd"].get<std::string>();
  std::string token = (*message)["page"].get<std::string>();
  // Tokens identify one page load; a call still in flight from a page that has since been replaced
  // is refused.
  if (!runtime->page->accept_token(token)) return refuse("the page that made this call is gone");

  Invocation invocation;
  invocation.command = command;
  invocation.payload = message->contains("args") ? Json((*message)["args"]) : Json::object();
  invocation.app = runtime->app;
  invocation.window = runtime->window;
  // Every answer from the handler goes through settle_call, which holds it back until dispatch
  // ends.
  invocation.responder = Responder([state](bool ok, std::string json_text) {
    settle_call(state, ok, std::move(json_text));
  });
  std::weak_ptr<PageState> weak_page = runtime->page;
  invocation.resolve_channel =
      [weak_page, token](std::string_view reference) -> std::expected<std::shared_ptr<MessageChannel>, std::string> {
    auto malformed = [&] {
      return std::unexpected("invalid channel reference " + dump_json(Json(std::string(reference))) +
                             ": expected a string of the form __CHANNEL__:<page>:<id>");
    };
    std::string_view rest = reference;
    if (!rest.starts_with(kChannelPrefix)) return malformed();
    rest.remove_prefix(std::strlen(kChannelPrefix));
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return malformed();
    std::string_view page_token = rest.substr(0, colon);
    std::string_view id_text = rest.substr(colon + 1);
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (page_token.empty() || id_text.empty() || error != std::errc() || end != id_text.data() + id_text.size()) {
      return malformed();
    }
    // A channel can only be resolved by a call from the page that owns it.
    if (page_token != token) return std::unexpected(std::string("the channel belongs to another page"));
    return std::make_shared<MessageChannel>([weak_page, token, id](const Json& message) {
      auto page = weak_page.lock();
      // Sends through the page only while it still exists; returns false once the page is gone or
      // the send fails.
      return page && page->send_channel(token, id, message);
    });
  };

  bool known = false;
  std::optional<std::string> failure;  // the text of a handler that threw
  std::string_view name = command;
  try {
    if (name.starts_with("plugin:")) {
      auto bar = name.find('|');
      if (bar != std::string_view::npos) {
        // "plugin:" is seven characters: "plugin:updater|check" looks up "updater" and passes
        // "check" as the command. A name with no '|' or an unknown plugin leaves known false.
        auto plugin = runtime->plugins.find(name.substr(7, bar - 7));
        if (plugin != runtime->plugins.end()) {
          invocation.command = std::string(name.substr(bar + 1));
          known = plugin->second->handle(invocation);
        }
      }
      // Moving the invocation into a local that dies at the end of this block drops its responder
      // now; because dispatching is still true, that rejection lands in `deferred` and is weighed
      // below.
      Invocation finished = std::move(invocation);  // settles a forgotten call now
    } else if (runtime->config->invoke) {
      // The invocation moves into the builder's handler, which reports whether it knows the
      // command.
      known = runtime->config->invoke(std::move(invocation));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the command handler failed";
  }
  // Both a thrown exception and an unknown command are decided below, after dispatch has ended.
  if (failure) log_error(kLog, "command " + command + " failed: " + *failure);

  std::optional<std::pair<bool, std::string>> deferred;
  {
    std::lock_guard lock(state->mutex);
    state->dispatching = false;
    // Ends dispatch and takes any parked answer under the same lock, so from here on settle_call
    // sends directly.
    deferred.swap(state->deferred);
  }
  // A handler that threw answers with its failure, unless it had answered
  // before; the rejection of its dropped responder is no answer.
  if (failure && (!deferred || *deferred == std::pair(false, dump_json(Json(Responder::kDroppedText))))) {
    state->send(false, dump_json(Json(*failure)));
  } else if (!known && !failure) {
    state->send(false, dump_json(Json(not_found(command))));
  } else if (deferred) {
    state->send(deferred->first, deferred->second);
  }
  return TRUE;
}

// Returns FALSE for response decisions so WebKit applies its default; new-window requests are
// always ignored, and navigation is allowed only within the app origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (is_app_origin(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    log_warn(kLog, std::string("refused navigation away from the app origin: ") + (uri ? uri : ""));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* runtime = static_cast<Runtime*>(data);
  // Each commit tells the page state that a new document is loading, whatever the load it belongs
  // to.
  if (event == WEBKIT_LOAD_COMMITTED) runtime->page->on_commit();
  if (event == WEBKIT_LOAD_FINISHED && !runtime->loaded_once) {
    runtime->loaded_once = true;
    if (runtime->config->page_loaded) runtime->config->page_loaded(*runtime->app);
  }
}

// Automation is given the existing view instead of a new one, so a session drives the app's one
// page.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Runtime*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* runtime = static_cast<Runtime*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, runtime->context.identity.product_name.c_str());
  // Structured binding over the array from version_numbers, which fills missing parts with 0.
  auto [major, minor, micro] = version_numbers(runtime->context.identity.version);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), runtime);
}

// Order matters: the queue and page close first so no posted task or page message reaches a
// half-torn Runtime, and signals that carry `this` are disconnected before the widgets they belong
// to are destroyed.
Runtime::~Runtime() {
  if (main) main->close();
  if (page) page->close();
  if (app) app->set_event_sink(nullptr);
  if (content) g_signal_handlers_disconnect_by_data(content, this);
  if (view) g_signal_handlers_disconnect_by_data(view, this);
  if (web_context) g_signal_handlers_disconnect_by_data(web_context, this);
  // The window may be gone already (closed by the user); the web view goes
  // with it.
  if (window) {
    // native() being null means the user already closed the window; only a live one is destroyed.
    if (GtkWindow* native = window->native()) gtk_widget_destroy(GTK_WIDGET(native));
  } else if (gtk_window) {
    gtk_widget_destroy(gtk_window);
  }
  window.reset();
  // Drops the reference taken by g_object_ref_sink, after the window that contained the view is
  // gone.
  if (view) g_object_unref(view);
  if (content) g_object_unref(content);
  if (web_context) g_object_unref(web_context);
}

// The window manager's close and gtk_window_close() both arrive here. With a
// guard the window is kept, and destroyed only when the guard says so, as
// GTK would have done had the event gone unhandled.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* runtime = static_cast<Runtime*>(data);
  const CloseGuard& guard = runtime->config->close_guard;
  // Without a guard, or without a window, returns FALSE and GTK destroys the window as usual.
  if (!guard || !runtime->window) return FALSE;
  std::weak_ptr<Window> weak = runtime->window;
  // The guard may call this later, from its own callback; the weak pointer makes a call after the
  // window or run has ended do nothing.
  auto close = [weak] {
    auto window = weak.lock();
    if (window && window->native()) gtk_widget_destroy(GTK_WIDGET(window->native()));
  };
  try {
    guard(*runtime->app, *runtime->window, close);
  } catch (const std::exception& e) {
    // A guard that cannot decide must not trap the user in the window.
    log_error(kLog, std::string("the close guard failed: ") + e.what());
    return FALSE;
  } catch (...) {
    log_error(kLog, "the close guard failed");
    return FALSE;
  }
  // TRUE keeps the window open; it is destroyed only if the guard calls `close`.
  return TRUE;
}

// The main-thread queue and the application handle; request_exit() reaches
// this run from here on.
void start_app(Runtime& runtime) {
  runtime.main = MainThreadQueue::create();
  // Builder paths, when given, replace the per-user folders from default_paths().
  runtime.app = std::make_shared<App>(runtime.config->paths ? *runtime.config->paths : default_paths());
  runtime.app->set_main_thread_runner(runtime.main->runner());
  std::lock_guard lock(g_exit_mutex);
  // From here request_exit() can stop this run; the exit code of an earlier run is cleared.
  g_exit_queue = runtime.main;
  g_exit_code = 0;
}

// The builder's services and the shell's own, each set up once.
Status start_plugins(Runtime& runtime) {
  // Built-ins are added after the builder's plugins, so the builder's win any name clash in the
  // lookup map.
  runtime.builtin_plugins.push_back(std::make_unique<AppInfoPlugin>(runtime.context.identity));
  runtime.builtin_plugins.push_back(std::make_unique<WindowPlugin>());
  std::vector<Plugin*> all;
  for (auto& plugin : runtime.config->plugins) all.push_back(plugin.get());
  for (auto& plugin : runtime.builtin_plugins) all.push_back(plugin.get());
  for (Plugin* plugin : all) {
    runtime.plugins.emplace(plugin->name(), plugin);
    // Setup runs in list order and stops at the first failure; plugins after it are not set up,
    // and run() returns the error.
    if (auto status = plugin->setup(*runtime.app); !status) {
      return fail("the " + plugin->name() + " service failed to start: " + status.error());
    }
  }
  return {};
}

// The web context: the app origin, the registered schemes, automation.
void create_web_context(Runtime& runtime) {
  runtime.web_context = webkit_web_context_new();
  WebKitWebContext* web_context = runtime.web_context;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // No destroy callback here: the Runtime outlives the web context that uses this pointer.
  webkit_web_context_register_uri_scheme(web_context, kAppScheme, serve_app_asset, &runtime, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  for (auto& [name, handler] : runtime.config->schemes) {
    auto* entry = new SchemeEntry{&runtime, handler};
    webkit_web_context_register_uri_scheme(
        web_context, name.c_str(), serve_custom_scheme, entry,
        +[](gpointer data) { delete static_cast<SchemeEntry*>(data); });
    // Marked secure and CORS-enabled like the app scheme, so app pages may fetch from them.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  if (runtime.config->options.automation) {
    // Automation is off unless the options ask for it; only then is the session hook connected.
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &runtime);
  }
}

// The web view, its page state and the application's event sink.
Status create_web_view(Runtime& runtime) {
  const WindowConfig& config = runtime.context.window;
  runtime.content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.devtools);
  // Pages cannot read or write the clipboard through script.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  runtime.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", runtime.web_context, "user-content-manager", runtime.content, "settings",
      settings, "is-controlled-by-automation", runtime.config->options.automation, nullptr));
  g_object_unref(settings);
  if (!runtime.view) return fail("cannot create the web view");
  // Turns the floating reference into one owned by Runtime, which ~Runtime releases.
  g_object_ref_sink(runtime.view);  // ours until the run ends, window or not
  runtime.page = std::make_shared<PageState>(runtime.view, runtime.main);
  std::weak_ptr<PageState> weak_page = runtime.page;
  // The App emits events through a weak page pointer, so events after the page has closed are
  // dropped.
  runtime.app->set_event_sink([weak_page](std::string_view event, const Json& payload) {
    if (auto page = weak_page.lock()) page->emit(event, payload);
  });
  return {};
}

// Window "main" around the web view.
Status create_window(Runtime& runtime) {
  const Identity& identity = runtime.context.identity;
  const WindowConfig& config = runtime.context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("cannot create the window");
  runtime.gtk_window = window;
  // An empty title falls back to the product name.
  gtk_window_set_title(GTK_WINDOW(window), config.title.empty() ? identity.product_name.c_str() : config.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  // The configured size is the web view's; the border is added on both sides, so 800 x 600 becomes
  // 810 x 610.
  gtk_window_set_default_size(GTK_WINDOW(window), config.width + 2 * kResizeBorder, config.height + 2 * kResizeBorder);
  GdkGeometry hints{};
  hints.min_width = config.min_width + 2 * kResizeBorder;
  hints.min_height = config.min_height + 2 * kResizeBorder;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Resize borders only for a frameless window that may be resized; otherwise the window manager's
  // frame serves.
  if (!config.decorations && config.resizable) install_edge_resize(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(runtime.view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     // Closing the window ends gtk_main(), which lets run_loop() return; the level
                     // check avoids quitting when no loop runs.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &runtime);
  g_signal_connect(runtime.view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     // When the view is destroyed with its window, the page state closes so no
                     // more messages go to it.
                     static_cast<Runtime*>(data)->page->close();
                   }),
                   &runtime);
  runtime.window = std::make_shared<Window>(config.label, GTK_WINDOW(window));
  return {};
}

// The page scripts, the bridge and the policy, once the setup hook has
// started the services (the video source among them).
void prepare_page(Runtime& runtime) {
  // Called here, after the setup hook, because the video source may depend on services the hook
  // started.
  VideoSource video = runtime.config->video ? runtime.config->video() : VideoSource{};
  runtime.policy = page_policy(
      runtime.context.content_security_policy.empty() ? kDefaultContentSecurityPolicy
                                                      : runtime.context.content_security_policy,
      video.origin, runtime.context.script_hashes);
  // Scripts are injected only into pages whose URL matches this pattern, in the top frame, before
  // the page's own scripts run.
  const char* allow[] = {"velmora://localhost/*", nullptr};
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(runtime.content, script);
    webkit_user_script_unref(script);
  };
  // The bridge goes first, so the plugins' scripts can use it: then the builder's plugins, then
  // the built-ins.
  add_script(bridge_script(video.src_function));
  for (auto& plugin : runtime.config->plugins) {
    for (const auto& source : plugin->page_scripts()) add_script(source);
  }
  for (auto& plugin : runtime.builtin_plugins) {
    for (const auto& source : plugin->page_scripts()) add_script(source);
  }
  // Connected before registering the handler, so no message can arrive without a receiver.
  g_signal_connect(runtime.content, "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message),
                   &runtime);
  webkit_user_content_manager_register_script_message_handler_with_reply(runtime.content, kBridgeHandler, nullptr);
  g_signal_connect(runtime.view, "decide-policy", G_CALLBACK(on_decide_policy), &runtime);
  g_signal_connect(runtime.view, "load-changed", G_CALLBACK(on_load_changed), &runtime);
}

// Loads the page and runs the event loop until the window closes.
int run_loop(Runtime& runtime) {
  std::string page = runtime.context.window.page;
  // A leading slash is removed so "/index.html" and "index.html" both load origin + "/index.html";
  // an empty page loads origin + "/".
  if (!page.empty() && page.front() == '/') page.erase(0, 1);
  webkit_web_view_load_uri(runtime.view, (std::string(kAppOrigin) + "/" + page).c_str());
  gtk_widget_show_all(runtime.gtk_window);
  gtk_widget_grab_focus(GTK_WIDGET(runtime.view));
  // Blocks until gtk_main_quit(), called when the window is destroyed or by request_exit().
  gtk_main();
  return g_exit_code.load();
}

// Pool tasks of a finished run may still be blocked (a dialog, an export)
// when the window closes, and the process ends right after: the handle is
// kept for the rest of the process rather than waiting for them.
void keep_until_exit(std::shared_ptr<App> app) {
  // Allocated and never freed, so the handles are not destroyed during static teardown at process
  // exit.
  static auto* kept = new std::vector<std::shared_ptr<App>>();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(app));
}

}  // namespace

ShellBuilder::ShellBuilder() : config_(std::make_unique<Config>()) {}
ShellBuilder::~ShellBuilder() = default;
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  config_->plugins.push_back(std::move(plugin));
  return *this;
}
ShellBuilder& ShellBuilder::register_uri_scheme(std::string name, SchemeHandler handler) {
  config_->schemes.emplace_back(std::move(name), std::move(handler));
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  config_->setup = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  config_->invoke = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::video_source(std::function<VideoSource()> provider) {
  config_->video = std::move(provider);
  return *this;
}
ShellBuilder& ShellBuilder::options(ShellOptions options) {
  config_->options = options;
  return *this;
}
ShellBuilder& ShellBuilder::paths(AppPaths paths) {
  config_->paths = std::move(paths);
  return *this;
}
ShellBuilder& ShellBuilder::on_page_loaded(std::function<void(App&)> hook) {
  config_->page_loaded = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::on_quit(std::function<void()> hook) {
  config_->quit = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::close_guard(CloseGuard guard) {
  config_->close_guard = std::move(guard);
  return *this;
}

// Each step needs the ones before it: plugins receive the App, the view needs the web context, the
// window holds the view. Any failure returns early and the Runtime destructor releases what was
// built so far.
Result<int> ShellBuilder::run(AppContext context) {
  // Fails without a display before anything else is created.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  Runtime runtime;
  runtime.config = config_.get();
  runtime.context = std::move(context);
  start_app(runtime);
  if (auto started = start_plugins(runtime); !started) return std::unexpected(started.error());
  create_web_context(runtime);
  if (auto made = create_web_view(runtime); !made) return std::unexpected(made.error());
  if (auto made = create_window(runtime); !made) return std::unexpected(made.error());
  if (config_->setup) {
    if (auto status = config_->setup(*runtime.app); !status) return std::unexpected(status.error());
  }
  prepare_page(runtime);
  int code = run_loop(runtime);
  // Runs after the loop ends, while the Runtime and its App still exist.
  if (config_->quit) config_->quit();
  keep_until_exit(runtime.app);
  return code;
}

ShellOptions parse_shell_options(int argc, char** argv) {
  ShellOptions options;
  for (int i = 1; i < argc; ++i) {
    // Only --automation is recognised; every other argument is ignored.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return options;
}

void request_exit(int code) {
  // The code is stored before the quit is posted, so run_loop() reads it once gtk_main() returns;
  // with no running loop only the code is stored, and the next start_app() resets it.
  g_exit_code = code;
  std::shared_ptr<MainThreadQueue> queue;
  {
    std::lock_guard lock(g_exit_mutex);
    queue = g_exit_queue.lock();
  }
  // The quit is posted to the main thread, so it is safe to call from any thread.
  if (queue) queue->post([] { gtk_main_quit(); });
}

}  // namespace velmora::shell
