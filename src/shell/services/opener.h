// Opens web links in the system's default handler ("plugin:opener|open_url",
// argument `url`). Only http, https and mailto URLs are opened. With the
// link-click script on, a page click on a link meant for a new window (or
// made with Ctrl/Shift) opens it through this command instead of navigating.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "shell/plugin.h"

namespace velmora::shell {

std::unique_ptr<Plugin> make_opener_plugin(bool link_click_script);

// Whether the opener accepts the URL (http, https, mailto).
bool opener_allows(std::string_view url);
// Opens an allowed URL with the default handler; an error text otherwise.
Status open_url(std::string_view url);

}  // namespace velmora::shell
