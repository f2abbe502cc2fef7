// The window and desktop commands: the frameless window's own title-bar
// buttons, showing a file in the file manager, a notification while the user
// looks elsewhere, and the touch-device commands that do nothing here.
#pragma once

#include <string>

#include "common/result.h"

namespace velmora::shell {
class Window;
}

namespace velmora::desktop {

// Window commands (main thread); an error text once the window is gone.
Status close_window(shell::Window& window);
Status minimize_window(shell::Window& window);
// Maximises, or restores a maximised window. The state is tracked from the
// window's state events and from the last request still on its way, so two
// quick toggles restore the window even before the first has taken effect.
Status toggle_maximize_window(shell::Window& window);

// Starts tracking the window's maximised state (toggle does it on first use).
void track_window_state(shell::Window& window);

// Shows the file in the desktop's file manager with the item selected
// (org.freedesktop.FileManager1.ShowItems), or else opens its folder with the
// default handler. "file not found" when the path cannot be examined; then
// nothing is started.
Status reveal_in_folder(const std::string& path);

// Shows a system notification unless the main window has the keyboard focus.
// Never fails: a notification that cannot be shown is only logged.
void notify_if_unfocused(const std::string& title, const std::string& body);

// Whether the application's main window (the top-level window that holds the
// web view) has the keyboard focus; false when there is none.
bool main_window_has_focus();

// Touch-device commands: accepted, nothing to do on this platform.
void set_landscape_lock(bool locked);
void haptic_tick();
void haptic_prepare();

}  // namespace velmora::desktop
