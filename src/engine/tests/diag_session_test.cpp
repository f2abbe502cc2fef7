// Diagnostic sessions, in a process whose environment was created with the
// capture logger (VELMORA_ORT_DIAG=1) and before any plugin folder was known.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine/benchmark.h"
#include "engine/runtime.h"
#include "engine/session.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::engine {
namespace {
namespace fs = std::filesystem;

// Runs during static initialisation, before gtest starts and before the global PluginFolderFirst
// environment's SetUp. The opt-out variable makes that SetUp return early, so the runtime
// environment is created before any plugin folder is known.
const bool kEnvironmentSet = [] {
  ::setenv("VELMORA_ORT_DIAG", "1", 1);
  ::setenv("VELMORA_ENGINE_TEST_NO_PLUGIN_DIR", "1", 1);
  return true;
}();

// Counts newline-separated lines without needing a trailing newline: "a\nb" gives 2, and an empty
// log gives 0 for zero records.
std::size_t line_count(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Reads the number right after " session: ", which is 10 characters long. stoul stops at the first
// non-digit, so "[DIAG] CPU session: 42 ORT log lines…" gives 42.
std::size_t reported_count(const std::string& line) {
  const std::size_t at = line.find(" session: ");
  return std::stoul(line.substr(at + 10));
}

// Only the exact text "1" enables diagnostics. Level names must be lower-case exact matches, and
// anything else, including null, falls back to the error level.
TEST(DiagnosticsSwitch, OnlyExactlyOne) {
  EXPECT_TRUE(ort_diagnostics_requested("1"));
  for (const char* v : {"1 ", "01", "true", "", " 1"}) EXPECT_FALSE(ort_diagnostics_requested(v)) << v;
  EXPECT_FALSE(ort_diagnostics_requested(nullptr));
  EXPECT_EQ(ort_log_level_from("verbose"), ORT_LOGGING_LEVEL_VERBOSE);
  EXPECT_EQ(ort_log_level_from("info"), ORT_LOGGING_LEVEL_INFO);
  EXPECT_EQ(ort_log_level_from("warning"), ORT_LOGGING_LEVEL_WARNING);
  EXPECT_EQ(ort_log_level_from("fatal"), ORT_LOGGING_LEVEL_FATAL);
  EXPECT_EQ(ort_log_level_from("error"), ORT_LOGGING_LEVEL_ERROR);
  EXPECT_EQ(ort_log_level_from("Verbose"), ORT_LOGGING_LEVEL_ERROR);
  EXPECT_EQ(ort_log_level_from(nullptr), ORT_LOGGING_LEVEL_ERROR);
}

// The first status check sees no folder yet. After init sets the folder, the status still reports
// none, because the environment already existed.
TEST(PluginStatus, EnvironmentBeforeThePluginFolderStaysWithout) {
  EXPECT_EQ(provider_plugin_status(), "WebGPU plugin not available (no plugin directory)");
  testing::TestApp t;
  init_provider_plugin_dir(t.app());
  EXPECT_EQ(provider_plugin_dir(), testing::bin_dir() / "resources/ort-ep/linux");
  EXPECT_EQ(provider_plugin_status(), "WebGPU plugin not available (no plugin directory)");
  // A later folder never replaces the first.
  testing::TempDir other;
  // A second app with different resources tries to set another folder.
  testing::TestApp t2(other.path());
  init_provider_plugin_dir(t2.app());
  EXPECT_EQ(provider_plugin_dir(), testing::bin_dir() / "resources/ort-ep/linux");
}

// Only records logged between start and take are kept, so "before" is dropped. A message with
// invalid UTF-8 is kept as "<decode error>". A record with a null category is dropped, which
// leaves 2. A warning's stored severity is 2.
TEST(LogCapture, RecordsOnlyWhileCollecting) {
  capture_ort_log_line(nullptr, ORT_LOGGING_LEVEL_WARNING, "c", "id", "a.cc:1", "before");
  start_ort_log_capture();
  capture_ort_log_line(nullptr, ORT_LOGGING_LEVEL_WARNING, "c", "id", "a.cc:2", "kept");
  capture_ort_log_line(nullptr, ORT_LOGGING_LEVEL_ERROR, "c", "id", "a.cc:3", "bad \xff text");
  capture_ort_log_line(nullptr, ORT_LOGGING_LEVEL_ERROR, nullptr, "id", "a.cc:4", "no category");
  std::vector<OrtLogRecord> records = take_ort_log_capture();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept");
  EXPECT_EQ(records[0].code_location, "a.cc:2");
  EXPECT_EQ(records[0].severity, 2);
  EXPECT_EQ(records[1].message, "<decode error>");
  // Take empties the capture, so a second take returns nothing.
  EXPECT_TRUE(take_ort_log_capture().empty());
}

TEST(DiagnosticSession, WritesTheLogThePlacementAndTheProfile) {
  testing::TempDir dir;
  (void)take_diag_lines();
  // With diagnostics on, creation writes its folder's ort-verbose.log and turns profiling on.
  Result<EngineSession> s = create_session(testing::default_model(), ProviderKind::Cpu, dir.path() / "a", true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->profiling);
  std::vector<std::string> lines = take_diag_lines();
  ASSERT_GE(lines.size(), 2u);
  const fs::path log = dir.path() / "a" / "ort-verbose.log";
  EXPECT_TRUE(lines[0].starts_with("[DIAG] CPU session: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ORT log lines written to " + log.string())) << lines[0];
  const std::string text = testing::read_file(log);
  EXPECT_GT(reported_count(lines[0]), 0u);
  // The first report line must state exactly the number of lines written to the log.
  EXPECT_EQ(line_count(text), reported_count(lines[0]));
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("[DIAG] ")) << lines[i];

  const std::vector<float> frame = make_test_frame();
  // Inferences 1 to 99 report nothing; the profile is written only on the 100th.
  for (int i = 1; i <= 99; ++i) ASSERT_TRUE(run_inference(*s, frame));
  EXPECT_TRUE(take_diag_lines().empty());
  ASSERT_TRUE(run_inference(*s, frame));
  std::vector<std::string> profile = take_diag_lines();
  ASSERT_EQ(profile.size(), 1u);
  const std::string prefix = "[DIAG] ORT profile of 100 inferences written to ";
  ASSERT_TRUE(profile[0].starts_with(prefix)) << profile[0];
  // The profile path is whatever follows the fixed prefix.
  const fs::path written = profile[0].substr(prefix.size());
  EXPECT_TRUE(written.filename().string().starts_with("ort-profile")) << written;
  EXPECT_TRUE(fs::exists(written)) << written;
  // Profiling ends after the profile is written, so later inferences stay silent.
  EXPECT_FALSE(s->profiling);
  ASSERT_TRUE(run_inference(*s, frame));
  EXPECT_TRUE(take_diag_lines().empty());
}

// Without diagnostics and with an empty folder, creation emits no diagnostic lines.
TEST(DiagnosticSession, NonDiagnosticCreationReportsNothing) {
  (void)take_diag_lines();
  Result<EngineSession> s = create_session(testing::default_model(), ProviderKind::Cpu, fs::path(), false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(take_diag_lines().empty());
}

// Two diagnostic creations at once: each log holds exactly the records of
// its own creation, and the report lines of one creation stay together.
TEST(DiagnosticSession, ConcurrentCreationsDoNotMix) {
  testing::TempDir dir;
  (void)take_diag_lines();
  // Each Result starts as a failure that its thread overwrites, so the assert after joining proves
  // all three creations succeeded.
  Result<EngineSession> a = fail(""), b = fail(""), c = fail("");
  // Runs under the watchdog so a deadlock between concurrent creations aborts instead of hanging.
  testing::run_bounded([&] {
    std::thread ta([&] { a = create_session(testing::default_model(), ProviderKind::Cpu, dir.path() / "a", true); });
    std::thread tb([&] { b = create_session(testing::default_model(), ProviderKind::Cpu, dir.path() / "b", true); });
    // Shares folder "a" with the first thread but loads another model, so two creations write the
    // same log file.
    std::thread tc([&] { c = create_session(testing::test_model("cell-means.onnx"), ProviderKind::Cpu, dir.path() / "a", true); });
    ta.join();
    tb.join();
    tc.join();
  });
  ASSERT_TRUE(a && b && c);
  std::vector<std::string> lines = take_diag_lines();
  std::vector<std::size_t> session_lines;
  // Each creation's summary line is the one containing " session: "; there must be one per
  // creation.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(" session: ") != std::string::npos) session_lines.push_back(i);
  }
  ASSERT_EQ(session_lines.size(), 3u);
  const std::string log_b = testing::read_file(dir.path() / "b" / "ort-verbose.log");
  const std::string log_a = testing::read_file(dir.path() / "a" / "ort-verbose.log");
  // Each summary line is routed by its log path. The line for "b" sets b_count, and the other
  // lines are appended to a_counts through the reference that emplace_back returns.
  std::size_t b_count = 0;
  std::vector<std::size_t> a_counts;
  for (std::size_t i : session_lines) {
    (lines[i].find("/b/ort-verbose.log") != std::string::npos ? b_count : a_counts.emplace_back()) =
        reported_count(lines[i]);
  }
  // Folder b has a single writer, so its log must hold exactly its own records.
  EXPECT_EQ(line_count(log_b), b_count);
  ASSERT_EQ(a_counts.size(), 2u);
  // The shared folder's log is whole: exactly the records of one creation.
  EXPECT_TRUE(line_count(log_a) == a_counts[0] || line_count(log_a) == a_counts[1]) << line_count(log_a);
}

}  // namespace
}  // namespace velmora::engine
