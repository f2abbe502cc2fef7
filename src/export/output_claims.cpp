/*
 * Keeps a process-wide set of claimed output paths under one mutex. acquire inserts the comparable
 * form of a path and fails if it is already present, and a claim's destructor erases it. A
 * moved-from claim holds an empty key and releases nothing.
 */
#include "export/output_claims.h"

#include <mutex>
#include <set>

namespace velmora::video_export {

namespace fs = std::filesystem;

namespace {
struct Claims {
  std::mutex mutex;
  std::set<std::string> paths;
};
Claims& claims() {
  static Claims instance;
  return instance;
}
}  // namespace

fs::path comparable_path(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  // If canonicalising fails, the lexically normal absolute path is used instead, so "/a/./b" and
  // "/a/b" still match.
  return ec ? abs.lexically_normal() : canon;
}

Result<OutputClaim> OutputClaim::acquire(const fs::path& output) {
  std::string key = comparable_path(output).native();
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  if (!c.paths.insert(key).second) {
    return std::unexpected("Another export is already writing " + output.string());
  }
  return OutputClaim(std::move(key));
}

OutputClaim::OutputClaim(OutputClaim&& other) noexcept : key_(std::move(other.key_)) {
  other.key_.clear();
}

OutputClaim::~OutputClaim() {
  if (key_.empty()) return;
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  c.paths.erase(key_);
}

}  // namespace velmora::video_export
