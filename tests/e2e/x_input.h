// Answers native dialogs of the app under test as a user would: finds the
// dialog window on the X server and sends it keys through XTest.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

// Last: Xlib defines macros (Status, None, True) that clash with C++ names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::e2e {

// Other clients' windows come and go while the test lists them (a tooltip, a
// dialog that just closed): a window gone between the listing and the query,
// or unmapped just before it is given the focus, is no error. Any other X
// error still ends the test, as Xlib's own handler would.
inline int on_x_error(Display* display, XErrorEvent* event) {
  if (event->error_code == BadWindow) return 0;
  if (event->error_code == BadMatch && event->request_code == X_SetInputFocus) return 0;
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, event->request_code);
  std::abort();
}

inline Display* open_display() {
  XSetErrorHandler(on_x_error);
  return XOpenDisplay(nullptr);
}

// A mapped top-level window that is transient for another one: the dialog.
inline Window find_dialog(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    Window owner = 0;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        XGetTransientForHint(display, children[i], &owner) && owner) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Waits (10 s at most) until a dialog is shown (`present`) or gone.
inline Window wait_for_dialog(Display* display, bool present) {
  for (int i = 0; i < 200; ++i) {
    Window dialog = find_dialog(display);
    if ((dialog != 0) == present) return dialog;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return present ? 0 : find_dialog(display);
}

inline void focus_dialog(Display* display, Window dialog) {
  XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

inline void tap(Display* display, KeySym key, bool shift = false, bool control = false) {
  const KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode control_code = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(display, key);
  if (control) XTestFakeKeyEvent(display, control_code, True, 0);
  if (shift) XTestFakeKeyEvent(display, shift_code, True, 0);
  XTestFakeKeyEvent(display, code, True, 0);
  XTestFakeKeyEvent(display, code, False, 0);
  if (shift) XTestFakeKeyEvent(display, shift_code, False, 0);
  if (control) XTestFakeKeyEvent(display, control_code, False, 0);
  XSync(display, False);
}

inline void press_key(Display* display, Window dialog, KeySym key) {
  focus_dialog(display, dialog);
  tap(display, key);
}

// Types ASCII text into the focused widget (Latin-1 keysyms are the characters'
// own codes); a character on a key's second level is typed with Shift.
inline void type_text(Display* display, std::string_view text) {
  for (char c : text) {
    const KeySym sym = static_cast<unsigned char>(c);
    const KeyCode code = XKeysymToKeycode(display, sym);
    const bool shift = code != 0 && XkbKeycodeToKeysym(display, code, 0, 0) != sym;
    tap(display, sym, shift);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velmora::e2e
