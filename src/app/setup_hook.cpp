// Opens what the commands need before the first call arrives: the project
// store registers DbState here.
#include "app/setup_hook.h"

#include "export/work_folder.h"
#include "store/db_state.h"

namespace velmora::app {

// A database that cannot be opened or given its tables ends the start-up.
// Working folders left by exports that were killed with an earlier run go
// first; those of exports still running in another instance stay.
Status run_setup_hook(shell::App& app) {
  if (auto cache = app.app_cache_dir()) video_export::remove_abandoned_work_folders(*cache / "export");
  return store::setup_database(app);
}

}  // namespace velmora::app
