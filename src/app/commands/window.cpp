// Window and desktop commands.
//
// To wire a real function, keep the entry's argument reads as they are (their
// order and kinds are the front end's contract) and replace the last line,
// `return not_available(...)`, with the call and its reply, e.g.
//   return reply(desktop::close_window(*window));
// These run on the main thread, where the window may be used directly.
#include "app/commands/groups.h"
#include "desktop/window_commands.h"

namespace velmora::app {

void add_window_commands(CommandTable& t) {
  t.add("close_window", [](Call& c) -> Reply {
    auto window = c.window();
    if (c.failed()) return c.rejection();
    return reply(desktop::close_window(*window));
  });
  t.add("minimize_window", [](Call& c) -> Reply {
    auto window = c.window();
    if (c.failed()) return c.rejection();
    return reply(desktop::minimize_window(*window));
  });
  t.add("toggle_maximize_window", [](Call& c) -> Reply {
    auto window = c.window();
    if (c.failed()) return c.rejection();
    return reply(desktop::toggle_maximize_window(*window));
  });
  t.add("reveal_in_folder", [](Call& c) -> Reply {
    auto path = c.text("path");
    if (c.failed()) return c.rejection();
    return reply(desktop::reveal_in_folder(path));
  });
  t.add("notify_if_unfocused", [](Call& c) -> Reply {
    auto app = c.app();
    auto title = c.text("title");
    auto body = c.text("body");
    if (c.failed()) return c.rejection();
    desktop::notify_if_unfocused(title, body);
    return reply();
  });
  t.add("set_landscape_lock", [](Call& c) -> Reply {
    auto app = c.app();
    auto locked = c.boolean("locked");
    if (c.failed()) return c.rejection();
    desktop::set_landscape_lock(locked);
    return reply();
  });
  t.add("haptic_tick", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    desktop::haptic_tick();
    return reply();
  });
  t.add("haptic_prepare", [](Call& c) -> Reply {
    auto app = c.app();
    if (c.failed()) return c.rejection();
    desktop::haptic_prepare();
    return reply();
  });
}

}  // namespace velmora::app
