// Opens what the commands need before the first call arrives. The project
// store's opening goes here (it registers DbState).
#include "app/setup_hook.h"

namespace velmora::app {

Status run_setup_hook(shell::App& app) { return {}; }

}  // namespace velmora::app
