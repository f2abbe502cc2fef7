/*
 * Tests the engine commands against a test application with its own folders and a list of recorded
 * events. Engine info and the benchmark read a provider choice cached in ep-cache.json, which only
 * counts when its key matches the default model's cache key. The selection commands write and read
 * engine-selection.json and compare its stored key with the application's selection key. Further
 * tests check the benchmark's progress events, fresh and from the cache, the prepare command's use
 * of the cache and of a registered run, and the JSON texts the commands return.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "analysis/registry.h"
#include "app/commands/engine_tasks.h"
#include "common/json_write.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::app {
namespace {
using namespace engine;
namespace fs = std::filesystem;

// A stored provider choice is only used when its key equals this value, built from the default
// model with no second part.
std::string matching_key() { return provider_cache_key(testing::default_model(), std::nullopt); }

// Writes the choice to the file in the analysis folder where engine info, benchmark and prepare
// look for it.
void store_choice(testing::TestApp& t, const ProviderChoice& c) {
  testing::write_file(t.analysis_dir() / "ep-cache.json", write_provider_choice(c));
}

TEST(EngineInfo, Cases) {
  testing::TempDir empty;
  testing::TestApp no_model(empty.path());
  // With an empty root there is no model. available is false, and the reason names the expected
  // path under resources/model in that root.
  EXPECT_EQ(serialize_engine_info(analysis_engine_info(no_model.app())),
            R"({"available":false,"platform":"linux","cachedProvider":null,"reason":"bundled model not found at )" +
                (empty.path() / "resources/model/velmora-rally.onnx").string() + R"(","backgroundSlower":false})");

  testing::TestApp t;
  EXPECT_EQ(serialize_engine_info(analysis_engine_info(t.app())),
            R"({"available":true,"platform":"linux","cachedProvider":null,"reason":null,"backgroundSlower":false})");

  struct Row {
    ProviderKind kind;
    std::uint64_t sessions;
    const char* text;
  };
  // The text is the provider's label plus its session count: "session" for 1, "sessions" for any
  // other count, 0 included.
  for (const Row& r : {Row{ProviderKind::Cpu, 1, "CPU, 1 session"}, Row{ProviderKind::Directml, 3, "DirectML (GPU), 3 sessions"},
                       Row{ProviderKind::Webgpu, 0, "WebGPU (GPU, plugin), 0 sessions"}}) {
    store_choice(t, {matching_key(), r.kind, r.sessions, std::nullopt, {}, {}});
    EXPECT_EQ(analysis_engine_info(t.app()).cached_provider, r.text);
  }
  // A choice stored under another key is ignored, so no cached provider is reported.
  store_choice(t, {"other", ProviderKind::Cpu, 1, std::nullopt, {}, {}});
  EXPECT_EQ(analysis_engine_info(t.app()).cached_provider, std::nullopt);
}

TEST(EngineSelection, SaveSortsKeysAndAddsTheKey) {
  testing::TestApp t;
  const fs::path file = t.analysis_dir() / "engine-selection.json";
  // Anything but a JSON object is refused before a file is written, as the fs::exists check
  // confirms.
  for (const char* bad : {"[1]", "\"text\"", "3", "null"}) {
    EXPECT_EQ(analysis_engine_selection_set(t.app(), *parse_json(bad)).error(), "record must be an object");
  }
  EXPECT_FALSE(fs::exists(file));

  EngineSelection fresh = engine_selection_get_task(t.app(), file);
  EXPECT_EQ(dump_json(engine_selection_json(fresh)),
            R"({"record":null,"key":")" + engine_selection_key(t.app()) + R"(","keyMatches":false})");

  // The saved file has sorted keys at every level (a before b, c before d) and a two-space indent.
  // Array order is kept as [3,1]. The given "key" value "old" is replaced by the application's
  // selection key.
  ASSERT_TRUE(analysis_engine_selection_set(t.app(), *parse_json(R"({"b":2,"a":{"d":[3,1],"c":null},"key":"old"})")));
  const std::string key = engine_selection_key(t.app());
  EXPECT_EQ(testing::read_file(file), "{\n  \"a\": {\n    \"c\": null,\n    \"d\": [\n      3,\n      1\n    ]\n  },\n"
                                      "  \"b\": 2,\n  \"key\": \"" + key + "\"\n}");
  EngineSelection read = engine_selection_get_task(t.app(), file);
  EXPECT_TRUE(read.key_matches);
  EXPECT_EQ(read.record["b"], 2);

  // A readable object is returned as it is, but a missing, non-string or different key leaves
  // key_matches false.
  for (const char* text : {R"({"key":5})", R"({"key":"other"})", R"({})"}) {
    testing::write_file(file, text);
    EngineSelection s = engine_selection_get_task(t.app(), file);
    EXPECT_FALSE(s.key_matches) << text;
    EXPECT_EQ(s.record, *parse_json(text));
  }
  // "null", broken JSON, trailing text, a leading UTF-8 byte-order mark and invalid UTF-8 all give
  // a null record.
  for (const char* text : {"null", "{", "{} x", "\xEF\xBB\xBF{}", "\xff"}) {
    testing::write_file(file, text);
    EngineSelection s = engine_selection_get_task(t.app(), file);
    EXPECT_TRUE(s.record.is_null()) << text;
    EXPECT_FALSE(s.key_matches);
  }
}

TEST(EngineSelection, WriteFailureIsTheSystemText) {
  testing::TestApp t;
  fs::create_directories(t.analysis_dir() / "engine-selection.json");  // a folder in the way
  // With a folder at the file's path, the write fails and the operating system's message is passed
  // through as the error.
  EXPECT_EQ(analysis_engine_selection_set(t.app(), Json::object()).error(), "Is a directory (os error 21)");
}

// Checks that each event has the progress name and a payload of exactly done then total, by
// rebuilding its text. It then returns the (done, total) pairs in order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> progress(const testing::TestApp& t) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const testing::RecordedEvent& e : t.events()) {
    EXPECT_EQ(e.name, "engine-test-progress");
    EXPECT_EQ(dump_json(e.payload), "{\"done\":" + std::to_string(e.payload["done"].get<int>()) +
                                        ",\"total\":" + std::to_string(e.payload["total"].get<int>()) + "}");
    out.push_back({e.payload["done"].get<std::uint32_t>(), e.payload["total"].get<std::uint32_t>()});
  }
  return out;
}

TEST(BenchmarkCommand, FreshThenFromTheCache) {
  testing::TestApp t;
  Result<Json> fresh = fail("");
  testing::run_bounded([&] { fresh = analysis_benchmark_command(t.app()); });
  ASSERT_TRUE(fresh) << fresh.error();
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // A fresh run reports steps 1, 2, 3, 6, 6 and 7 of 7. The throughput is 1000 divided by the
  // milliseconds of the second stored benchmark entry.
  EXPECT_EQ(progress(t), (std::vector<P>{{1, 7}, {2, 7}, {3, 7}, {6, 7}, {6, 7}, {7, 7}}));
  EXPECT_EQ((*fresh)["provider"], "CPU");
  EXPECT_EQ((*fresh)["sessions"], 1);
  EXPECT_EQ((*fresh)["benchmarked"], true);
  ProviderChoice stored = *read_provider_choice(testing::read_file(t.analysis_dir() / "ep-cache.json"));
  EXPECT_EQ((*fresh)["throughput"].get<double>(), 1000.0 / *stored.benchmark[1].ms);
  const Json& reference = (*fresh)["reference"];
  ASSERT_EQ(reference.size(), 10u);
  // The detector on the grey frame: every query has sigmoid(-8), so query order.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(reference[i]["query"], i);
    EXPECT_EQ(reference[i]["score"].get<double>(), f32_value(1.0f / (1.0f + std::exp(8.0f))));
  }
  std::vector<std::string> keys;
  for (auto it = fresh->begin(); it != fresh->end(); ++it) keys.push_back(it.key());
  // The result's keys must keep this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "sessions", "throughput", "benchmarked", "reference"}));

  // Copying the cache to a new application skips the benchmark: benchmarked is false, only steps 6
  // and 7 are reported, and the throughput is the same.
  testing::TestApp same_data;  // a new app, its own folders: copy the cache over
  testing::write_file(same_data.analysis_dir() / "ep-cache.json", testing::read_file(t.analysis_dir() / "ep-cache.json"));
  Result<Json> cached = fail("");
  testing::run_bounded([&] { cached = analysis_benchmark_command(same_data.app()); });
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ((*cached)["benchmarked"], false);
  EXPECT_EQ(progress(same_data), (std::vector<P>{{6, 7}, {7, 7}}));
  EXPECT_EQ((*cached)["throughput"], (*fresh)["throughput"]);
}

TEST(BenchmarkCommand, ThroughputRules) {
  testing::TestApp t;
  // With 2 sessions chosen, the throughput comes from the entry for 2 sessions, 180.5, not from
  // those for 1 or 3.
  store_choice(t, {matching_key(), ProviderKind::Directml, 2, std::nullopt,
                   {{ProviderKind::Directml, 8.0, ""}, {ProviderKind::Cpu, 20.0, ""}},
                   {{1, 100.0}, {2, 180.5}, {3, 181.0}}});
  Result<Json> two = analysis_benchmark_command(t.app());
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ((*two)["provider"], "DirectML (GPU)");
  EXPECT_EQ((*two)["throughput"].get<double>(), 180.5);

  // Three sessions have no throughput entry, so the command fails after sending exactly one event,
  // with done equal to 6.
  store_choice(t, {matching_key(), ProviderKind::Directml, 3, std::nullopt,
                   {{ProviderKind::Directml, std::nullopt, "x"}, {ProviderKind::Cpu, 20.0, ""}}, {{1, 100.0}}});
  const std::size_t before = t.events().size();
  Result<Json> none = analysis_benchmark_command(t.app());
  EXPECT_EQ(none.error(), "no throughput measured for the chosen provider");
  const auto events = t.events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().payload["done"], 6);
}

// A missing model fails the command before any progress event is sent.
TEST(BenchmarkCommand, UnavailableEngineSendsNoEvent) {
  testing::TempDir empty;
  testing::TestApp t(empty.path());
  Result<Json> out = analysis_benchmark_command(t.app());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("bundled model not found at ")) << out.error();
  EXPECT_TRUE(t.events().empty());
}

TEST(PrepareCommand, OnlyWithAMatchingCacheAndNoRun) {
  testing::TempDir empty;
  testing::TestApp no_model(empty.path());
  EXPECT_TRUE(analysis_prepare_command(no_model.app()).error().starts_with("bundled model not found at "));

  // While a run is registered, prepare answers null without checking for the model. The run is
  // unregistered straight after so it does not stay registered for the later steps.
  ASSERT_TRUE(analysis::register_run(987654, {std::nullopt, std::make_shared<std::atomic<bool>>(false)}));
  Result<Json> while_running = analysis_prepare_command(no_model.app());
  analysis::unregister_run(987654);
  ASSERT_TRUE(while_running);
  EXPECT_TRUE(while_running->is_null());

  testing::TestApp t;
  std::atomic<int> calls{0};
  CreateSessionFn counting = [&](const fs::path& m, ProviderKind k, const fs::path& d, bool diag) {
    ++calls;
    return create_session(m, k, d, diag);
  };
  // The counter only sees sessions created through this task. With no cache, no session is
  // created; with a matching CPU choice, one is.
  analysis_prepare_task(testing::default_model(), t.analysis_dir(), counting);
  EXPECT_EQ(calls, 0) << "no cache: nothing loads";
  store_choice(t, {matching_key(), ProviderKind::Cpu, 1, std::nullopt, {{ProviderKind::Cpu, 1.0, ""}}, {}});
  analysis_prepare_task(testing::default_model(), t.analysis_dir(), counting);
  EXPECT_EQ(calls, 1);
  // The command answers null, and the counter stays at 1 because the command is not given the
  // counting function.
  Result<Json> answered = analysis_prepare_command(t.app());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->is_null());
  EXPECT_EQ(calls, 1);
}

TEST(SelectionGetCommand, FreshInstallation) {
  testing::TestApp t;
  // With no selection file, the record is null, the key is the application's key, and keyMatches
  // is false.
  Result<Json> out = analysis_engine_selection_get_command(t.app());
  ASSERT_TRUE(out);
  EXPECT_EQ(dump_json(*out), R"({"record":null,"key":")" + engine_selection_key(t.app()) + R"(","keyMatches":false})");
}

}  // namespace
}  // namespace velmora::app
