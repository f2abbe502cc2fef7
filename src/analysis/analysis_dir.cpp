/*
 * Appends "analysis" to the application-data folder, and passes the resolver's error on unchanged.
 */
#include "analysis/analysis_dir.h"

#include "shell/app.h"

namespace velmora::analysis {

Result<std::filesystem::path> analysis_dir(const shell::App& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(data.error());
  return *data / "analysis";
}

}  // namespace velmora::analysis
