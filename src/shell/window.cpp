/*
 * Wraps one GtkWindow for commands: every action first checks the native pointer and, once it is
 * null, returns "the window has been closed" instead of touching GTK, while the state queries
 * return false. The constructor connects a destroy handler that clears both the pointer and the
 * handler id. The destructor disconnects that handler only while the window is still alive, so
 * neither side calls into a freed object.
 */
#include "shell/window.h"

#include <gtk/gtk.h>

namespace velmora::shell {

namespace {
Status gone() { return std::unexpected(std::string("the window has been closed")); }
}  // namespace

// The handler receives this Window; copying is deleted, so the address it holds stays the object's
// own until the destructor disconnects it.
Window::Window(std::string label, GtkWindow* native) : label_(std::move(label)), native_(native) {
  if (native_) {
    destroy_handler_ = g_signal_connect(native_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                          auto* window = static_cast<Window*>(self);
                                          window->native_ = nullptr;
                                          window->destroy_handler_ = 0;
                                        }),
                                        this);
  }
}

Window::~Window() {
  if (native_ && destroy_handler_) g_signal_handler_disconnect(native_, destroy_handler_);
}

void Window::on_destroy(void*, void* self) { static_cast<Window*>(self)->native_ = nullptr; }

Status Window::close() {
  if (!native_) return gone();
  // Asks GTK to close the window as the window manager would, so the close can still be stopped;
  // success here does not mean the window is gone.
  gtk_window_close(native_);
  return {};
}

Status Window::minimize() {
  if (!native_) return gone();
  gtk_window_iconify(native_);
  return {};
}

Status Window::toggle_maximize() {
  if (!native_) return gone();
  if (gtk_window_is_maximized(native_)) {
    gtk_window_unmaximize(native_);
  } else {
    gtk_window_maximize(native_);
  }
  return {};
}

Status Window::show() {
  if (!native_) return gone();
  gtk_widget_show(GTK_WIDGET(native_));
  return {};
}

Status Window::set_focus() {
  if (!native_) return gone();
  gtk_window_present(native_);
  return {};
}

bool Window::is_focused() const { return native_ && gtk_window_is_active(native_); }
bool Window::is_maximized() const { return native_ && gtk_window_is_maximized(native_); }
bool Window::is_visible() const { return native_ && gtk_widget_get_visible(GTK_WIDGET(native_)); }

Status Window::start_move_drag() {
  if (!native_) return gone();
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(native_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected(std::string("no pointer device"));
  int x = 0, y = 0;
  // The position is in screen coordinates, which begin_move_drag takes as the drag's starting
  // point.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(native_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
  return {};
}

}  // namespace velmora::shell
