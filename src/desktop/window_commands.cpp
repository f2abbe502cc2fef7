/*
 * Carries out the window commands on a shell::Window and its GtkWindow, checks whether the main
 * window has the focus, and sends notifications. Close and minimise go straight to the shell.
 * Toggle-maximise keeps a MaximizeState attached to the GtkWindow as object data. It is created on
 * first use, kept up to date by window-state-event signals, and read with any unconfirmed request
 * taking priority, so quick toggles alternate. notify_if_unfocused relies on
 * main_window_has_focus, which looks for the top-level window whose child is a WebKit web view.
 */
#include "desktop/window_commands.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "common/log.h"
#include "shell/services/notification.h"
#include "shell/window.h"

namespace velmora::desktop {
namespace {

// The same key is used to look the state up and to attach it, so each GtkWindow carries at most
// one MaximizeState.
constexpr const char* kStateKey = "velmora-maximize-state";

// What the window manager last reported, and the state last asked for while
// the window manager has not confirmed it yet.
struct MaximizeState {
  bool maximized = false;
  // Empty when no request is waiting for the window manager's confirmation.
  std::optional<bool> requested;
};

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* state = static_cast<MaximizeState*>(data);
  // Only events whose changed mask includes the maximised bit count; focus or iconify changes
  // leave the state alone.
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    state->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // A pending request is dropped only once the reported state matches it. For example, toggling
    // twice quickly leaves requested=false; a report of maximised=true keeps it, and the later
    // report of false clears it.
    if (state->requested == state->maximized) state->requested.reset();
  }
  // FALSE lets other handlers of window-state-event see the same event.
  return FALSE;
}

MaximizeState* state_of(GtkWindow* native) {
  auto* state = static_cast<MaximizeState*>(g_object_get_data(G_OBJECT(native), kStateKey));
  if (state) return state;
  // The first use seeds the state from GTK's current maximised flag. The destroy notify frees it
  // together with the window, and the signal handler gets the same pointer.
  state = new MaximizeState{static_cast<bool>(gtk_window_is_maximized(native)), std::nullopt};
  g_object_set_data_full(G_OBJECT(native), kStateKey, state,
                         [](gpointer p) { delete static_cast<MaximizeState*>(p); });
  g_signal_connect(native, "window-state-event", G_CALLBACK(on_window_state), state);
  return state;
}

}  // namespace

Status close_window(shell::Window& window) { return window.close(); }

Status minimize_window(shell::Window& window) { return window.minimize(); }

void track_window_state(shell::Window& window) {
  // A window without a native GtkWindow is not tracked.
  if (GtkWindow* native = window.native()) state_of(native);
}

Status toggle_maximize_window(shell::Window& window) {
  GtkWindow* native = window.native();
  if (!native) return window.toggle_maximize();  // the shell's text for a closed window
  MaximizeState* state = state_of(native);
  // A pending request wins over the last report: after an unconfirmed maximise, requested=true, so
  // this toggle unmaximises.
  const bool maximized = state->requested.value_or(state->maximized);
  if (maximized) {
    gtk_window_unmaximize(native);
  } else {
    gtk_window_maximize(native);
  }
  // Records the new goal and reports success at once, without waiting for the window manager.
  state->requested = !maximized;
  return {};
}

bool main_window_has_focus() {
  // The list is freed with g_list_free; the windows in it are not unreffed.
  GList* toplevels = gtk_window_list_toplevels();
  bool focused = false;
  for (GList* it = toplevels; it; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    // Popups and other non-toplevel windows are skipped.
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    // The first top-level window whose direct child is a web view counts as the main window. The
    // loop stops there; with no such window the result stays false.
    if (child && WEBKIT_IS_WEB_VIEW(child)) {
      focused = gtk_window_is_active(window);
      break;
    }
  }
  g_list_free(toplevels);
  return focused;
}

void notify_if_unfocused(const std::string& title, const std::string& body) {
  if (main_window_has_focus()) return;
  const Status shown = shell::notify(title, body);
  // A failed notification never reaches the caller; it becomes one warning with this target and
  // prefix.
  if (!shown) log_warn("app_lib::desktop", "[notification] not shown: " + shown.error());
}

// The touch-device commands accept their call and do nothing.
void set_landscape_lock(bool) {}
void haptic_tick() {}
void haptic_prepare() {}

}  // namespace velmora::desktop
