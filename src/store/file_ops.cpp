/*
 * Wraps POSIX calls for the store's file work and turns each errno into an error text with
 * os_error. Writes and copies follow one path: temporary_sibling picks a fresh hidden name in the
 * target's folder, open_temporary creates it exclusively, write_all fills it, and commit_temporary
 * syncs, closes and renames it over the target, unlinking the temporary on each failure after it
 * exists. Reads retry on EINTR, and the path helpers compare paths as text through components
 * without touching the disk.
 */
#include "store/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/uuid.h"

namespace velmora::store {
namespace fs = std::filesystem;

// Example: folder "/p" and tag "video.mp4" give "/p/.video.mp4-<uuid>.tmp"; uniqueness rests on
// uuid_v4.
fs::path temporary_sibling(const fs::path& folder, std::string_view tag) {
  // A leading dot keeps it out of sight; the stem never equals a real name.
  return folder / (std::string(".") + std::string(tag) + "-" + uuid_v4() + ".tmp");
}

namespace {

// write() may take fewer bytes than asked, so done advances by each partial count and EINTR
// retries the same slice; an empty view succeeds at once.
Status write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Finishes a temporary file: flush, close, rename over the target.
Status commit_temporary(int fd, const fs::path& temp, const fs::path& target) {
  // The sync comes before the rename so the data is on disk first; errno is copied because close
  // and unlink may overwrite it.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  // Temporary and target share a folder, so this rename stays on one file system and replaces the
  // target in one step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

int open_temporary(const fs::path& temp) {
  int fd;
  do {
    // O_EXCL fails rather than reuse anything already at that name, a link included; the mode is
    // narrowed by the process umask.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path temp = temporary_sibling(target.parent_path(), target.filename().string());
  const int fd = open_temporary(temp);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (auto ok = write_all(fd, bytes); !ok) {
    ::close(fd);
    ::unlink(temp.c_str());
    return ok;
  }
  return commit_temporary(fd, temp, target);
}

Status copy_file_atomic(const fs::path& source, const fs::path& target) {
  int in;
  do {
    in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  } while (in < 0 && errno == EINTR);
  if (in < 0) return std::unexpected(os_error(errno));
  // Zero-initialised so that a failed fstat leaves S_ISDIR false and the next line reports fstat's
  // own errno.
  struct stat st {};
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(in);
    return std::unexpected(os_error(err));
  }
  const fs::path temp = temporary_sibling(target.parent_path(), target.filename().string());
  const int out = open_temporary(temp);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(os_error(err));
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(in);
      ::close(out);
      ::unlink(temp.c_str());
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    if (auto ok = write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n))); !ok) {
      ::close(in);
      ::close(out);
      ::unlink(temp.c_str());
      return ok;
    }
  }
  ::close(in);
  ::fchmod(out, st.st_mode & 07777);
  return commit_temporary(out, temp, target);
}

Result<std::string> read_whole_file(const fs::path& file) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::optional<FileId> file_identity(const fs::path& path) {
  struct stat st {};
  // stat follows links, so a link and the file it names share one FileId.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

namespace {
// Components without empty and "." ones; a leading "/" is kept as "/".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    // A leading "." is kept, as it marks a relative path.
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(part);
    i = j;
  }
  return out;
}
}  // namespace

std::optional<std::string> last_file_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  // "/" leaves only the root marker, "a/.." ends in "..", and "." or "./" keeps the leading ".".
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return std::string(last);
}

// Purely textual: "a//b/" equals "a/b", but "./a" differs from "a", and links or ".." are never
// resolved.
bool same_path_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

}  // namespace velmora::store
