// The built-in application context: identity, window, security policy and the
// embedded front end.
#pragma once

#include "shell/assets.h"
#include "shell/shell.h"

namespace velmora::app {

shell::AppContext create_context(const shell::AssetTable& assets);

}  // namespace velmora::app
