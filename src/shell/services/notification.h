// System notifications through libnotify. The page itself may not show
// notifications; native code (for example a finished export) calls notify().
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "shell/plugin.h"

namespace velmora::shell {

std::unique_ptr<Plugin> make_notification_plugin();

// Shows a notification; an error text when no notification server answers.
Status notify(const std::string& title, const std::string& body);

}  // namespace velmora::shell
