// The application's window as commands see it. Every method must be called
// on the main thread (inline commands run there).
#pragma once

#include <string>

#include "common/result.h"

typedef struct _GtkWindow GtkWindow;

namespace velmora::shell {

class Window {
 public:
  Window(std::string label, GtkWindow* native);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }

  // An error text once the native window has been destroyed.
  Status close();
  Status minimize();
  Status toggle_maximize();
  Status show();
  Status set_focus();
  bool is_focused() const;
  bool is_maximized() const;
  bool is_visible() const;

  // Lets the window manager move the window with the pointer (the title bar
  // of the page calls this on a primary-button press).
  Status start_move_drag();

  // Null once the native window has been destroyed.
  GtkWindow* native() const { return native_; }

 private:
  static void on_destroy(void* widget, void* self);
  std::string label_;
  GtkWindow* native_;
  unsigned long destroy_handler_ = 0;
};

}  // namespace velmora::shell
