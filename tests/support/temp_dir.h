// A temporary folder for one test or fixture.
#pragma once

#include <filesystem>

namespace velmora::test_support {

// A fresh, empty folder of its own (made with mkdtemp, so parallel test
// processes never share one), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::test_support
