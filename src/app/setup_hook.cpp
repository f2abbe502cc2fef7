// Opens what the commands need before the first call arrives: the project
// store registers DbState here.
#include "app/setup_hook.h"

#include "store/db_state.h"

namespace velmora::app {

// A database that cannot be opened or given its tables ends the start-up.
Status run_setup_hook(shell::App& app) { return store::setup_database(app); }

}  // namespace velmora::app
