// The folder of the analysis files under the application-data folder.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace velmora::shell {
class App;
}

namespace velmora::analysis {

// "<app data>/analysis"; neither created nor checked here. The resolver's
// error text when the application-data folder cannot be resolved.
Result<std::filesystem::path> analysis_dir(const shell::App& app);

}  // namespace velmora::analysis
