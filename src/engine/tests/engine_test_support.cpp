/*
 * Implements the shared engine test fixtures. These include paths under the build's run folder, a
 * TestApp whose event sink records events, a factory that swaps in CPU sessions of chosen models,
 * a watchdog for hanging bodies, whole-file read and write, and a global gtest environment. That
 * environment sets the provider plugin folder before any test runs, unless a binary opts out
 * through an environment variable.
 */
#include "engine/tests/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "engine/runtime.h"

namespace velmora::engine::testing {
namespace fs = std::filesystem;

fs::path bin_dir() { return fs::path(VELMORA_BIN_DIR); }
fs::path default_model() { return bin_dir() / "resources" / "model" / "velmora-rally.onnx"; }
fs::path test_model(const std::string& name) { return bin_dir() / "test-models" / name; }

TestApp::TestApp(fs::path resources)
    : app_(std::make_shared<shell::App>(
          shell::AppPaths{dir_.path() / "data", dir_.path() / "cache", std::move(resources)})) {
  // The sink may be called from other threads; events_ is guarded by mutex_, and events() returns
  // a copy taken under the same lock.
  app_->set_event_sink([this](std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
  });
}

std::vector<RecordedEvent> TestApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

SessionFactory cpu_sessions_as(std::vector<ProviderKind> candidates,
                               std::map<ProviderKind, fs::path> models) {
  SessionFactory factory;
  // The candidate list is captured by value, so the factory outlives the caller's vector.
  factory.candidates = [candidates] { return candidates; };
  factory.create = [models](const fs::path& model, ProviderKind kind, const fs::path& folder,
                            bool diagnostics) -> Result<EngineSession> {
    auto it = models.find(kind);
    // Kinds absent from the map go to the real runtime with the kind requested.
    if (it == models.end()) return create_session(model, kind, folder, diagnostics);
    // Mapped kinds load the mapped model as a CPU session, whatever model was asked for.
    return create_session(it->second, ProviderKind::Cpu, folder, diagnostics);
  };
  return factory;
}

void run_bounded(const std::function<void()>& body, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The detached thread holds its own copies of body and the promise, so it may outlive this call.
  // On timeout the process aborts rather than return while body still runs.
  std::thread([body, done] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "engine test: a wait exceeded %lld s; aborting\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
}

std::string read_file(const fs::path& path) {
  // A missing or unreadable file yields an empty string, because the failed stream produces no
  // characters.
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  // Parent folders are created first, and trunc replaces any earlier content.
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

namespace {

// The plugin folder must be known before the environment is first created,
// as the application does at start; the diagnostics binary opts out.
class PluginFolderFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    // Any value of the variable opts out, not only "1".
    if (std::getenv("VELMORA_ENGINE_TEST_NO_PLUGIN_DIR")) return;
    // The data and cache paths are never used here; the app exists only to supply bin_dir() as its
    // resources folder.
    shell::App app(shell::AppPaths{fs::path("/nonexistent"), fs::path("/nonexistent"), bin_dir()});
    init_provider_plugin_dir(app);
  }
};

// Registered during static initialisation, so gtest runs SetUp before the first test and owns the
// environment object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PluginFolderFirst);

}  // namespace
}  // namespace velmora::engine::testing
