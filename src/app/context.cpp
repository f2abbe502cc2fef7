#include "app/context.h"

namespace velmora::app {

shell::AppContext create_context(const shell::AssetTable& assets) {
  shell::AppContext context;  // identity and window "main" keep their built-in values
  context.content_security_policy = shell::kDefaultContentSecurityPolicy;
  // Our pages load their scripts from files only, so no inline script needs a hash.
  context.script_hashes = {};
  context.assets = &assets;
  return context;
}

}  // namespace velmora::app
