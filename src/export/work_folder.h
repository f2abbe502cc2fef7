// The private working folder of one export. The export holds a lock on the
// folder for as long as it runs; the lock dies with the process, so a later
// start tells the folders of killed exports from those of exports still
// running, in this instance or another.
#pragma once

#include <filesystem>

#include "common/process.h"
#include "common/result.h"

namespace velmora::video_export {

class WorkFolder {
 public:
  // Creates a folder named by a new UUID inside `export_dir` and locks it.
  // The error is the file system's text.
  static Result<WorkFolder> create(const std::filesystem::path& export_dir);

  WorkFolder(WorkFolder&& other) noexcept = default;
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Removes the folder and everything in it (a failure is ignored), then
  // drops the lock.
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  WorkFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  UniqueFd lock_;  // empty once moved from
};

// Removes the working folders in `export_dir` that no running export holds.
// Returns how many were removed.
std::size_t remove_abandoned_work_folders(const std::filesystem::path& export_dir);

}  // namespace velmora::video_export
