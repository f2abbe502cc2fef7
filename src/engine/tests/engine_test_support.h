// Shared fixtures of the engine tests: run folder paths, temporary folders,
// an application handle with a recording event sink, fake session factories.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/benchmark.h"
#include "shell/app.h"
#include "support/temp_dir.h"

namespace velmora::engine::testing {

std::filesystem::path bin_dir();
std::filesystem::path default_model();
std::filesystem::path test_model(const std::string& name);

using test_support::TempDir;

struct RecordedEvent {
  std::string name;
  Json payload;
};

// An App over temporary data and cache folders; resources default to the
// run folder (model, ffmpeg beside it).
class TestApp {
 public:
  explicit TestApp(std::filesystem::path resources = bin_dir());
  shell::App& app() { return *app_; }
  std::filesystem::path analysis_dir() const { return dir_.path() / "data" / "analysis"; }
  std::vector<RecordedEvent> events() const;

 private:
  TempDir dir_;
  std::shared_ptr<shell::App> app_;
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// A factory whose providers are CPU sessions of the given models; kinds not
// in the map are created as the real runtime would.
SessionFactory cpu_sessions_as(std::vector<ProviderKind> candidates,
                               std::map<ProviderKind, std::filesystem::path> models);

// Runs `body` on its own thread; a hang past the limit fails the run at once.
void run_bounded(const std::function<void()>& body,
                 std::chrono::seconds limit = std::chrono::seconds(120));

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace velmora::engine::testing
