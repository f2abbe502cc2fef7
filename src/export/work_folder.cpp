#include "export/work_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/uuid.h"

namespace velmora::video_export {

namespace fs = std::filesystem;

namespace {

// A folder opened and locked without waiting; empty when that fails (errno
// tells why).
UniqueFd lock_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

bool is_uuid_name(const std::string& name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<WorkFolder> WorkFolder::create(const fs::path& export_dir) {
  // A start-up sweep may lock and remove a folder between its creation and
  // our lock; such a folder is given up for a new one.
  std::string failure = "the folder was removed while it was being created";
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::path folder = export_dir / uuid_v4();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    UniqueFd lock = lock_folder(folder);
    if (!lock) {
      failure = std::strerror(errno);
      continue;
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) == 0 && st.st_nlink > 0) return WorkFolder(std::move(folder), std::move(lock));
  }
  return std::unexpected(failure);
}

WorkFolder::~WorkFolder() {
  if (!lock_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::size_t remove_abandoned_work_folders(const fs::path& export_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(export_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    if (!is_uuid_name(folder.filename().string()) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    // The lock is free only when no export holds the folder: remove it while
    // holding the lock, so that no export can take it over meanwhile.
    UniqueFd lock = lock_folder(folder);
    if (!lock) continue;
    std::error_code remove_ec;
    if (fs::remove_all(folder, remove_ec) > 0 && !remove_ec) ++removed;
  }
  return removed;
}

}  // namespace velmora::video_export
