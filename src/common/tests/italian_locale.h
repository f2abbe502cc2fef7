// Switches the process to an Italian (decimal comma) locale for one test,
// generating it with localedef into a private folder when the machine has the
// locale sources but not the compiled locale.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "common/process.h"

namespace velmora::testing {

class ItalianLocale {
 public:
  ItalianLocale() {
    saved_ = std::setlocale(LC_ALL, nullptr);
    if (try_set()) return;
    // Build it once per process.
    static const std::string dir = [] {
      namespace fs = std::filesystem;
      const fs::path shared = fs::temp_directory_path() / ("velmora-locale-" + std::to_string(::getuid()));
      auto complete = [](const fs::path& d) { return fs::exists(d / "it_IT.UTF-8" / "LC_NUMERIC"); };
      if (complete(shared)) return shared.string();
      // Build privately, then move into place in one step (tests run in parallel).
      const fs::path mine = shared.string() + "." + std::to_string(::getpid());
      fs::create_directories(mine);
      ProcessSpec launch{.program = "localedef",
                       .args = {"-i", "it_IT", "-f", "UTF-8", (mine / "it_IT.UTF-8").string()},
                       .timeout = std::chrono::seconds(60)};
      auto out = run_process(launch);
      if (!out || !complete(mine)) return std::string();
      std::error_code ec;
      fs::rename(mine, shared, ec);
      if (!ec || complete(shared)) {
        fs::remove_all(mine, ec);
        return shared.string();
      }
      return mine.string();
    }();
    if (dir.empty()) return;
    ::setenv("LOCPATH", dir.c_str(), 1);
    try_set();
  }
  ~ItalianLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool active() const { return active_; }

 private:
  bool try_set() {
    for (const char* name : {"it_IT.UTF-8", "it_IT.utf8"})
      if (std::setlocale(LC_ALL, name)) {
        // Only useful when the decimal point really is a comma.
        active_ = std::string(localeconv()->decimal_point) == ",";
        if (active_) return true;
      }
    return false;
  }
  std::string saved_;
  bool active_ = false;
};

}  // namespace velmora::testing
