/*
 * Tests the provider cache file and its keys. The writer's exact JSON text is pinned, including
 * field order, two-space indentation and decimal forms, so writer changes must keep these strings.
 * The reader's strict rules are covered, as is the eight-piece key that ties a cached choice to
 * the runtime build, platform, adapter, plugin status and the model's size and modification time.
 * A cache loads only under a matching key, and the app-level selection key is checked with and
 * without a model.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>

#include "engine/ort_api.h"
#include "engine/provider_cache.h"
#include "engine/runtime.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::engine {
namespace {
namespace fs = std::filesystem;

// Covers a quote and a tab inside the adapter, a benchmark entry with no time but a note, and
// decimal values that must round-trip exactly.
ProviderChoice sample_choice() {
  return {"v2|k", ProviderKind::Directml, 2, std::string("GPU \"X\"\t(driver 1.2.3.4)"),
          {{ProviderKind::Webgpu, std::nullopt, "no WebGPU device"},
           {ProviderKind::Directml, 12.0, ""},
           {ProviderKind::Cpu, 40.25, ""}},
          {{1, 80.5}, {2, 150.0}}};
}

// The writer keeps a fractional digit on whole numbers (12.0, 150.0) and escapes the quote and tab
// in the adapter string.
const char* kSampleText = R"json({
  "key": "v2|k",
  "provider": "directml",
  "sessions": 2,
  "adapter": "GPU \"X\"\t(driver 1.2.3.4)",
  "benchmark": [
    {
      "provider": "webgpu",
      "ms": null,
      "note": "no WebGPU device"
    },
    {
      "provider": "directml",
      "ms": 12.0,
      "note": ""
    },
    {
      "provider": "cpu",
      "ms": 40.25,
      "note": ""
    }
  ],
  "session_benchmark": [
    {
      "sessions": 1,
      "inferences_per_sec": 80.5
    },
    {
      "sessions": 2,
      "inferences_per_sec": 150.0
    }
  ]
})json";

TEST(ProviderCacheFile, WrittenFormAndReadBack) {
  EXPECT_EQ(write_provider_choice(sample_choice()), kSampleText);
  Result<ProviderChoice> back = read_provider_choice(kSampleText);
  ASSERT_TRUE(back) << back.error();
  // Reading the written text back gives a value equal to the original.
  EXPECT_EQ(*back, sample_choice());

  // An empty choice writes a null adapter and [] for each empty list.
  ProviderChoice empty{"k", ProviderKind::Cpu, 1, std::nullopt, {}, {}};
  EXPECT_EQ(write_provider_choice(empty),
            "{\n  \"key\": \"k\",\n  \"provider\": \"cpu\",\n  \"sessions\": 1,\n  \"adapter\": null,\n"
            "  \"benchmark\": [],\n  \"session_benchmark\": []\n}");
  // A throughput that is not finite is written as null, and then unreadable.
  ProviderChoice nan = empty;
  // NaN has no JSON number form, so the writer emits null. The reader requires a number there and
  // rejects the file.
  nan.session_benchmark = {{1, NAN}};
  const std::string nan_text = write_provider_choice(nan);
  EXPECT_NE(nan_text.find("\"inferences_per_sec\": null"), std::string::npos);
  EXPECT_FALSE(read_provider_choice(nan_text));
}

// Edits of one valid file; each row says whether it still reads.
TEST(ProviderCacheFile, AcceptedFormTable) {
  const std::string head = R"({"key":"k","provider":"cpu","sessions":)";
  const std::string bench = R"("benchmark":[{"provider":"cpu","ms":5,"note":""}],"session_benchmark":[])";
  // Builds the file as head, then sessions, a comma, extra and the benchmark lists. Any extra text
  // must end in its own comma.
  auto file = [&](const std::string& sessions, const std::string& extra = "") {
    return head + sessions + "," + extra + bench + "}";
  };
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  // Members may come in any order, and adapter may be absent or null. Sessions must be a
  // non-negative integer literal, and 0 and 7 are stored unclamped. Unknown members are ignored
  // even when repeated, but a known member that repeats is rejected. Provider names must be known
  // lower-case names. An entry's ms may be missing but its note must be a string, and throughputs
  // must be numbers. Only white space may follow the object, the top level must be an object, and
  // the text must be valid UTF-8 with no byte-order mark.
  const Row rows[] = {
      {"plain", file("1"), true},
      {"members in another order",
       R"({"session_benchmark":[],"benchmark":[],"sessions":1,"provider":"cpu","key":"k"})", true},
      {"adapter missing", file("1"), true},
      {"adapter null", file("1", R"("adapter":null,)"), true},
      {"sessions 7 kept as stored", file("7"), true},
      {"sessions 0", file("0"), true},
      {"sessions 3.0", file("3.0"), false},
      {"sessions -1", file("-1"), false},
      {"sessions 1e0", file("1e0"), false},
      {"sessions as text", file("\"1\""), false},
      {"unknown members anywhere, even repeated",
       R"({"x":1,"x":[2],"key":"k","provider":"cpu","sessions":1,"benchmark":[{"provider":"cpu","note":"","y":{}}],"session_benchmark":[{"sessions":1,"inferences_per_sec":2,"z":null}]})",
       true},
      {"key twice", R"({"key":"k","key":"k",)" + file("1").substr(11), false},
      {"provider twice", file("1", R"("provider":"cpu",)"), false},
      {"key null", R"({"key":null,"provider":"cpu","sessions":1,"benchmark":[],"session_benchmark":[]})", false},
      {"missing session_benchmark", R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[]})", false},
      {"provider with capitals", R"({"key":"k","provider":"DirectML","sessions":1,"benchmark":[],"session_benchmark":[]})", false},
      {"unknown provider in an entry",
       R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[{"provider":"tpu","ms":1,"note":""}],"session_benchmark":[]})", false},
      {"entry without ms reads as not measured",
       R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[{"provider":"cpu","note":"x"}],"session_benchmark":[]})", true},
      {"entry note null",
       R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[{"provider":"cpu","ms":1,"note":null}],"session_benchmark":[]})", false},
      {"entry without note",
       R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[{"provider":"cpu","ms":1}],"session_benchmark":[]})", false},
      {"session entry throughput null",
       R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[],"session_benchmark":[{"sessions":1,"inferences_per_sec":null}]})", false},
      {"byte-order mark", "\xEF\xBB\xBF" + file("1"), false},
      {"trailing text", file("1") + " x", false},
      {"trailing white space", file("1") + " \r\n\t", true},
      {"two values", file("1") + file("1"), false},
      {"empty", "", false},
      {"null", "null", false},
      {"array", "[]", false},
      {"not UTF-8", R"({"key":"k)" "\xff" R"(","provider":"cpu","sessions":1,"benchmark":[],"session_benchmark":[]})", false},
  };
  for (const Row& r : rows) {
    Result<ProviderChoice> c = read_provider_choice(r.text);
    EXPECT_EQ(c.has_value(), r.reads) << r.name << (c ? "" : ": " + c.error());
  }
  // The reader keeps 7 as written; clamping happens later, when the session count is chosen.
  EXPECT_EQ(read_provider_choice(file("7"))->sessions, 7u);
  Result<ProviderChoice> no_ms = read_provider_choice(
      R"({"key":"k","provider":"cpu","sessions":1,"benchmark":[{"provider":"cpu","note":"x"}],"session_benchmark":[]})");
  ASSERT_TRUE(no_ms);
  EXPECT_EQ(no_ms->benchmark[0].ms, std::nullopt);
}

// The key is "v2", build info, OS, architecture, the adapter or "no adapter", plugin status, model
// size and modification time in seconds, joined by "|". That makes eight pieces. Here the size is
// 1234 bytes and the time 1700000000.
TEST(ProviderCacheKey, EightPieces) {
  testing::TempDir dir;
  const fs::path model = dir.path() / "m.onnx";
  testing::write_file(model, std::string(1234, 'x'));
  // Sets both access and modification times to a fixed value so the time piece is predictable.
  struct utimbuf times {1700000000, 1700000000};
  ASSERT_EQ(::utime(model.c_str(), &times), 0);
  const std::string expected_tail = "|linux|x86_64|no adapter|" + provider_plugin_status() + "|1234|1700000000";
  EXPECT_EQ(provider_cache_key(model, std::nullopt),
            std::string("v2|") + ort().GetBuildInfoString() + expected_tail);
  EXPECT_EQ(provider_cache_key(model, "GPU (driver 1)"),
            std::string("v2|") + ort().GetBuildInfoString() + "|linux|x86_64|GPU (driver 1)|" +
                provider_plugin_status() + "|1234|1700000000");
  // Missing metadata gives 0 and 0; a time before 1970 gives 0.
  EXPECT_TRUE(provider_cache_key(dir.path() / "none", std::nullopt).ends_with("|0|0"));
  // A modification time before the epoch is reported as 0, while the size stays 1234.
  struct utimbuf old {-5000, -5000};
  ASSERT_EQ(::utime(model.c_str(), &old), 0);
  EXPECT_TRUE(provider_cache_key(model, std::nullopt).ends_with("|1234|0"));
  // The test host is expected to have no GPU adapter label, which is why the other tests build
  // keys with nullopt.
  EXPECT_EQ(gpu_adapter_label(), std::nullopt);
}

TEST(ProviderCache, LoadedOnlyWhileTheKeyMatches) {
  testing::TempDir dir;
  const fs::path model = testing::default_model();
  const fs::path folder = dir.path() / "analysis";
  EXPECT_EQ(load_provider_cache(model, folder), std::nullopt);

  ProviderChoice choice = sample_choice();
  // Matches the key that loading computes for this model with no adapter.
  choice.key = provider_cache_key(model, std::nullopt);
  testing::write_file(folder / "ep-cache.json", write_provider_choice(choice));
  EXPECT_EQ(load_provider_cache(model, folder), choice);

  choice.key += "x";
  testing::write_file(folder / "ep-cache.json", write_provider_choice(choice));
  // Changing a single character of the key makes the cache stale, and nothing loads.
  EXPECT_EQ(load_provider_cache(model, folder), std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "ep-cache.json")) << "a stale file stays";

  remove_provider_cache(folder);
  EXPECT_FALSE(fs::exists(folder / "ep-cache.json"));
  // A second removal on a missing file must not fail.
  remove_provider_cache(folder);  // a missing file is no error
}

TEST(EngineSelectionKey, ModelFormAndNoModelForm) {
  testing::TestApp with_model;
  EXPECT_EQ(engine_selection_key(with_model.app()),
            provider_cache_key(testing::default_model(), std::nullopt) + "|app 0.1.0");
  testing::TempDir empty;
  testing::TestApp without(empty.path());
  // An empty resources folder has no model, so the key keeps only platform, architecture and
  // version.
  EXPECT_EQ(engine_selection_key(without.app()), "no native model|linux|x86_64|app 0.1.0");
}

}  // namespace
}  // namespace velmora::engine
