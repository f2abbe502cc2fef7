// Output paths that an export in flight is writing. A second export to the
// same file would race the first one's rename and join over its ".part".
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::video_export {

class OutputClaim {
 public:
  // Claims the output path for the life of the returned value; fails with
  // "Another export is already writing {}" while another claim holds it.
  static Result<OutputClaim> acquire(const std::filesystem::path& output);

  OutputClaim(OutputClaim&& other) noexcept;
  OutputClaim& operator=(OutputClaim&&) = delete;
  OutputClaim(const OutputClaim&) = delete;
  ~OutputClaim();

 private:
  explicit OutputClaim(std::string key) : key_(std::move(key)) {}
  std::string key_;  // empty once moved from
};

// The form two spellings of one file share: absolute, lexically normal, with
// existing parts resolved through symbolic links.
std::filesystem::path comparable_path(const std::filesystem::path& path);

}  // namespace velmora::video_export
