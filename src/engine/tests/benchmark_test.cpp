/*
 * Tests the provider benchmark and the scoring it rests on: the synthetic test frame, per-query
 * scores, the comparison of candidate scores against the CPU reference, the end-to-end benchmark
 * with its ep-cache.json cache, and the CPU reference scores. Recorded collects the three
 * callbacks (start, report line, progress value). bench runs benchmark_providers under
 * testing::run_bounded, with a session factory and thread starter that tests can swap.
 * fast_directml and testing::cpu_sessions_as let CPU sessions pose as other providers, so the
 * candidate, trial and failure paths run without a GPU.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <regex>
#include <thread>

#include "common/numbers.h"
#include "engine/benchmark.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::engine {
namespace {
namespace fs = std::filesystem;
using testing::test_model;

// The frame holds three 512x512 planes of 262144 values each, so a value sits at plane * 262144 +
// row * 512 + col.
TEST(TestFrame, ValuesAtKnownPixels) {
  const std::vector<float> f = make_test_frame();
  ASSERT_EQ(f.size(), 786432u);
  auto at = [&](int plane, int row, int col) { return f[plane * 262144 + row * 512 + col]; };
  EXPECT_NEAR(at(0, 0, 0), -0.1656820f, 1e-6);
  EXPECT_NEAR(at(0, 260, 300), 2.0776608f, 1e-6);
  EXPECT_NEAR(at(1, 260, 300), 2.2535014f, 1e-6);
  EXPECT_NEAR(at(2, 260, 300), 2.4657080f, 1e-6);
  EXPECT_NEAR(at(0, 112, 0), -0.9191712f, 1e-6);
  EXPECT_NEAR(at(1, 112, 0), -0.8102240f, 1e-6);
  EXPECT_NEAR(at(2, 112, 0), -0.5844008f, 1e-6);
  EXPECT_EQ(at(0, 111, 0), at(0, 0, 0));
  EXPECT_EQ(at(0, 400, 0), at(0, 0, 0));
  // (304, 260) is 4 columns from the disc centre (300, 260), and 4² = 16 lies within the disc. One
  // row lower gives 16 + 1 = 17, which is outside it.
  EXPECT_EQ(at(0, 260, 304), at(0, 260, 300));  // in the disc
  EXPECT_EQ(at(0, 261, 304), at(0, 112, 0));    // outside it, in the band
  int disc = 0;
  // The disc has 49 pixels because 49 integer offsets satisfy dx² + dy² ≤ 16. Only plane 0 is
  // counted.
  for (int i = 0; i < 262144; ++i) disc += f[i] == at(0, 260, 300);
  EXPECT_EQ(disc, 49);
}

// A query's score is the sigmoid of the largest non-NaN logit among its first width - 1 columns.
// So row 0 scores sigmoid(5) even though it holds 100 in its last column.
TEST(QueryScore, Table) {
  const float s5 = 1.0f / (1.0f + std::exp(-5.0f));
  const std::vector<float> logits = {5, -1, 100,  // last column never counts
                                     NAN, -2, 0,  0, 0, 0};
  EXPECT_EQ(query_score(logits, 3, 0), s5);
  // In row 1 the NaN is skipped, which leaves -2 as the largest logit: sigmoid(-2) = 1 / (1 + e²).
  EXPECT_EQ(query_score(logits, 3, 1), 1.0f / (1.0f + std::exp(2.0f)));  // NaN skipped
  EXPECT_EQ(query_score(logits, 3, 2), 0.5f);
  // Query 3 would start at index 9, which is the end of the nine logits, so there is no score.
  EXPECT_EQ(query_score(logits, 3, 3), std::nullopt);  // beyond the logits
  // With width 1 or 0 no column counts, so the score is 0 rather than absent.
  EXPECT_EQ(query_score(logits, 1, 5), 0.0f);
  EXPECT_EQ(query_score(logits, 0, 5), 0.0f);
  const std::vector<float> all_nan = {NAN, NAN, NAN};
  EXPECT_EQ(query_score(all_nan, 3, 0), 0.0f);
  // Scores come back as {query, score} pairs. Only queries 1 and 2 appear, because query 3 lies
  // past the logits.
  EXPECT_EQ(query_scores(logits, 3, 1, 3), (std::vector<ReferenceScore>{{1, *query_score(logits, 3, 1)}, {2, 0.5f}}));
}

// Builds outputs with the given logits and `queries` box rows, all 0.5. The box row count can
// therefore differ from the logit rows.
ModelOutputs outputs(std::vector<float> logits, std::size_t width, std::size_t queries) {
  return {std::move(logits), std::vector<float>(queries * 4, 0.5f), width};
}

TEST(ScoreComparison, Table) {
  // This is the inverse sigmoid, so each row's score comes back as the chosen value.
  auto logit_of = [](float score) { return std::log(score / (1 - score)); };
  const ModelOutputs ref = outputs({logit_of(0.9f), 0, logit_of(0.2f), 0}, 2, 2);
  EXPECT_EQ(max_score_difference(ref, ref), 0.0f);
  const ModelOutputs cand = outputs({logit_of(0.85f), 0, logit_of(0.5f), 0}, 2, 2);
  // Per-query differences are |0.9 - 0.85| = 0.05 and |0.2 - 0.5| = 0.3. The maximum, 0.3, is
  // reported.
  EXPECT_NEAR(max_score_difference(ref, cand), 0.3f, 1e-5);
  // Width 0 or 1 and no queries compare as equal.
  EXPECT_EQ(max_score_difference(outputs({1, 2}, 1, 2), cand), 0.0f);
  EXPECT_EQ(max_score_difference(outputs({}, 0, 2), cand), 0.0f);
  EXPECT_EQ(max_score_difference(outputs({}, 2, 0), cand), 0.0f);
  // More boxes than logit rows: only the rows the logits hold are compared.
  const ModelOutputs short_logits = outputs({logit_of(0.6f), 0}, 2, 5);
  // Rows are counted from the logits: 2 values / width 2 = 1 row, even though there are 5 box
  // rows.
  EXPECT_EQ(query_count(short_logits), 1u);
  EXPECT_NEAR(max_score_difference(short_logits, outputs({logit_of(0.7f), 0}, 2, 1)), 0.1f, 1e-5);
  // A candidate too short for a compared row fails the comparison.
  EXPECT_FALSE(scores_agree(max_score_difference(ref, outputs({0, 0}, 2, 1))));
  // All-NaN logits score 0 everywhere.
  EXPECT_NEAR(max_score_difference(ref, outputs({NAN, NAN, NAN, NAN}, 2, 2)), 0.9f, 1e-5);
  // Only the ten best reference queries are compared.
  std::vector<float> many(24, -10.0f);
  // Rows 0..9 get logit 10 and rows 10 and 11 keep -10. Setting index 22 changes only row 11,
  // which is not among the ten best reference rows.
  for (int q = 0; q < 10; ++q) many[q * 2] = 10.0f;
  std::vector<float> differs_late = many;
  differs_late[22] = 10.0f;
  EXPECT_EQ(max_score_difference(outputs(many, 2, 12), outputs(differs_late, 2, 12)), 0.0f);
  // The limit of 0.1 is inclusive. Anything above it fails, and so do NaN and infinity.
  EXPECT_TRUE(scores_agree(0.1f));
  EXPECT_FALSE(scores_agree(std::nextafter(0.1f, 1.0f)));
  EXPECT_FALSE(scores_agree(NAN));
  EXPECT_FALSE(scores_agree(INFINITY));
}

// Counts benchmark starts and keeps every report line and progress value in call order.
struct Recorded {
  int starts = 0;
  std::vector<std::string> lines;
  std::vector<std::uint32_t> progress;
  BenchmarkCallbacks callbacks() {
    return {[this] { ++starts; }, [this](std::string l) { lines.push_back(std::move(l)); },
            [this](std::uint32_t p) { progress.push_back(p); }};
  }
};

Result<BenchmarkOutcome> bench(const fs::path& folder, Recorded& rec, const SessionFactory& factory = {},
                               const ThreadStarter& starter = start_benchmark_thread,
                               const fs::path& model = testing::default_model()) {
  // Starts as a failure, so a bounded body that never assigns still yields an error result.
  Result<BenchmarkOutcome> out = fail("not run");
  testing::run_bounded([&] { out = benchmark_providers(model, folder, rec.callbacks(), factory, starter); });
  return out;
}

// A real CPU-only run, followed by a second call that has to be served from ep-cache.json.
TEST(Benchmark, CpuOnlyEndToEndThenFromTheCache) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "analysis";
  Recorded rec;
  Result<BenchmarkOutcome> out = bench(folder, rec);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->cached);
  EXPECT_EQ(rec.starts, 1);
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0],
            "[ENGINE] benchmark DirectML (GPU): skipped (DirectML is not supported in this build of ONNX Runtime)");
  EXPECT_TRUE(std::regex_match(rec.lines[1], std::regex(R"(\[ENGINE\] benchmark CPU: \d+\.\d ms/inference )"
                                                         R"(\(load \d+ ms, max score difference vs CPU 0\.000\))")))
      << rec.lines[1];
  // With DirectML skipped, progress jumps from 3 to 6 with no session-trial steps.
  EXPECT_EQ(rec.progress, (std::vector<std::uint32_t>{1, 2, 3, 6}));

  const ProviderChoice& c = out->choice;
  ASSERT_EQ(c.benchmark.size(), 2u);
  ASSERT_TRUE(c.benchmark[1].ms);
  EXPECT_GT(*c.benchmark[1].ms, 0.0);
  // The exact cache text: the key comes from the model with no adapter, and the CPU time is
  // written with format_f64_json. The skipped provider keeps a null ms and its note.
  const std::string expected =
      "{\n  \"key\": \"" + provider_cache_key(testing::default_model(), std::nullopt) +
      "\",\n  \"provider\": \"cpu\",\n  \"sessions\": 1,\n  \"adapter\": null,\n  \"benchmark\": [\n"
      "    {\n      \"provider\": \"directml\",\n      \"ms\": null,\n"
      "      \"note\": \"DirectML is not supported in this build of ONNX Runtime\"\n    },\n"
      "    {\n      \"provider\": \"cpu\",\n      \"ms\": " + format_f64_json(*c.benchmark[1].ms) +
      ",\n      \"note\": \"\"\n    }\n  ],\n  \"session_benchmark\": []\n}";
  EXPECT_EQ(testing::read_file(folder / "ep-cache.json"), expected);

  Recorded again;
  Result<BenchmarkOutcome> cached = bench(folder, again);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->cached);
  EXPECT_EQ(cached->choice, c);
  // A cache hit starts nothing, reports nothing and records no progress.
  EXPECT_EQ(again.starts, 0);
  EXPECT_TRUE(again.lines.empty());
  EXPECT_TRUE(again.progress.empty());
}

// A cache written for another key is not used. The run benchmarks again and replaces the file with
// its own key.
TEST(Benchmark, OtherKeyBenchmarksAgainAndOverwrites) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "analysis";
  testing::write_file(folder / "ep-cache.json",
                      write_provider_choice({"old key", ProviderKind::Directml, 3, std::nullopt, {}, {}}));
  Recorded rec;
  Result<BenchmarkOutcome> out = bench(folder, rec);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->cached);
  EXPECT_EQ(read_provider_choice(testing::read_file(folder / "ep-cache.json"))->key, out->choice.key);
}

TEST(Benchmark, CandidateWhoseScoresDifferIsSkipped) {
  testing::TempDir dir;
  Recorded rec;
  // The DirectML candidate is a CPU session on perturbed.onnx, whose scores differ from the
  // reference.
  SessionFactory f = testing::cpu_sessions_as({ProviderKind::Directml, ProviderKind::Cpu},
                                              {{ProviderKind::Directml, test_model("perturbed.onnx")}});
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, f);
  ASSERT_TRUE(out) << out.error();
  // sigmoid(0) - sigmoid(-8) = 0.49966
  EXPECT_EQ(rec.lines[0],
            "[ENGINE] benchmark DirectML (GPU): skipped (outputs differ from the CPU reference (max score "
            "difference 0.500))");
  EXPECT_EQ(out->choice.provider, ProviderKind::Cpu);
  EXPECT_EQ(out->choice.benchmark[0].note, "outputs differ from the CPU reference (max score difference 0.500)");
}

// The candidate runs heavier.onnx: its scores agree (difference 0.000), but it is slower than the
// CPU. The CPU then wins with one session and no trials.
TEST(Benchmark, SlowerCandidateLosesToTheCpu) {
  testing::TempDir dir;
  Recorded rec;
  SessionFactory f = testing::cpu_sessions_as({ProviderKind::Directml, ProviderKind::Cpu},
                                              {{ProviderKind::Directml, test_model("heavier.onnx")}});
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, f);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_TRUE(rec.lines[0].starts_with("[ENGINE] benchmark DirectML (GPU): ")) << rec.lines[0];
  EXPECT_NE(rec.lines[0].find("max score difference vs CPU 0.000"), std::string::npos);
  EXPECT_EQ(out->choice.provider, ProviderKind::Cpu);
  EXPECT_EQ(out->choice.sessions, 1u);
  EXPECT_TRUE(out->choice.session_benchmark.empty());
  EXPECT_LT(*out->choice.benchmark[1].ms, *out->choice.benchmark[0].ms);
}

// The CPU reference runs the heavier copy (same outputs), the fake DirectML
// the light model: DirectML wins and its session trials run.
SessionFactory fast_directml(std::function<bool(int)> fail_creation = nullptr) {
  // The counter is shared by every copy of the factory. Only DirectML creations increment it, and
  // fail_creation receives that 1-based number.
  auto counter = std::make_shared<std::atomic<int>>(0);
  SessionFactory f = testing::cpu_sessions_as({ProviderKind::Directml, ProviderKind::Cpu},
                                              {{ProviderKind::Directml, testing::default_model()},
                                               {ProviderKind::Cpu, test_model("heavier.onnx")}});
  auto inner = f.create;
  f.create = [=](const fs::path& m, ProviderKind k, const fs::path& dir, bool diag) -> Result<EngineSession> {
    if (k == ProviderKind::Directml) {
      const int n = ++*counter;
      if (fail_creation && fail_creation(n)) return fail("device lost");
    }
    return inner(m, k, dir, diag);
  };
  return f;
}

TEST(Benchmark, FasterProviderRunsOneToThreeSessionTrials) {
  testing::TempDir dir;
  Recorded rec;
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, fast_directml());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->choice.provider, ProviderKind::Directml);
  // There are five lines: the candidate line, the CPU line, and one line per trial with 1, 2 and 3
  // sessions.
  ASSERT_EQ(rec.lines.size(), 5u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(std::regex_match(rec.lines[1 + n],
                                 std::regex("\\[ENGINE\\] benchmark DirectML \\(GPU\\) with " + std::to_string(n) +
                                            " session\\(s\\): \\d+\\.\\d inferences/s")))
        << rec.lines[1 + n];
  }
  // Trials add progress values 4 and 5, and 6 is reported twice.
  EXPECT_EQ(rec.progress, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 6}));
  const auto& trials = out->choice.session_benchmark;
  ASSERT_EQ(trials.size(), 3u);
  double best = 0;
  for (const SessionEntry& e : trials) best = std::max(best, e.inferences_per_sec);
  // The expected count is the first trial, in trial order, that reaches 90% of the best rate.
  // Fewer sessions are chosen when they come that close. For example, with rates 50, 58 and 60 the
  // rates must reach at least 54, so 2 sessions are expected.
  std::uint64_t expected = 0;
  for (const SessionEntry& e : trials) {
    if (!expected && e.inferences_per_sec >= 0.9 * best) expected = e.sessions;
  }
  EXPECT_EQ(out->choice.sessions, expected);
}

TEST(Benchmark, TrialSessionThatFailsToLoadEndsTheTrials) {
  testing::TempDir dir;
  Recorded rec;
  // Creation 1 is the candidate, 2..4 the trials' new sessions.
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, fast_directml([](int n) { return n == 4; }));
  ASSERT_TRUE(out) << out.error();
  // Creation 4 is the third session of the 3-session trial. That trial is skipped and only the
  // first two trials are kept.
  EXPECT_EQ(rec.lines.back(),
            "[ENGINE] benchmark DirectML (GPU) with 3 sessions: skipped (session 3 failed to load: device lost)");
  EXPECT_EQ(out->choice.session_benchmark.size(), 2u);
  // With the last trial skipped, 6 is reported only once.
  EXPECT_EQ(rec.progress, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Benchmark, TrialThreadThatCannotStartReleasesTheOthers) {
  testing::TempDir dir;
  Recorded rec;
  std::atomic<int> starts{0};
  ThreadStarter starter = [&](std::function<void()> body) -> Result<std::thread> {
    if (++starts == 3) return fail("Resource temporarily unavailable");  // 2nd thread of trial 2
    return start_benchmark_thread(std::move(body));
  };
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, fast_directml(), starter);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(rec.lines.back(),
            "[ENGINE] benchmark DirectML (GPU) with 2 sessions: skipped (Resource temporarily unavailable)");
  // Only the 1-session trial is recorded, so the choice stays at one session.
  ASSERT_EQ(out->choice.session_benchmark.size(), 1u);
  EXPECT_EQ(out->choice.sessions, 1u);
}

TEST(Benchmark, WebGpuWinnerRunsOneSession) {
  testing::TempDir dir;
  Recorded rec;
  // A WebGPU winner skips the session trials and keeps one session.
  SessionFactory f = testing::cpu_sessions_as({ProviderKind::Webgpu, ProviderKind::Cpu},
                                              {{ProviderKind::Webgpu, testing::default_model()},
                                               {ProviderKind::Cpu, test_model("heavier.onnx")}});
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, f);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->choice.provider, ProviderKind::Webgpu);
  EXPECT_EQ(out->choice.sessions, 1u);
  EXPECT_TRUE(out->choice.session_benchmark.empty());
  EXPECT_EQ(rec.lines.back(),
            "[ENGINE] WebGPU (GPU, plugin) runs one session (no concurrent sessions); session benchmark skipped");
  // As in the CPU-only run, progress goes from 3 straight to 6.
  EXPECT_EQ(rec.progress, (std::vector<std::uint32_t>{1, 2, 3, 6}));
}

TEST(Benchmark, NoProviderRunsTheModel) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "ep-cache.json", "earlier");
  Recorded rec;
  // The only candidate is DirectML, and its scores disagree with the reference, so no provider
  // qualifies.
  SessionFactory f = testing::cpu_sessions_as({ProviderKind::Directml},
                                              {{ProviderKind::Directml, test_model("perturbed.onnx")}});
  Result<BenchmarkOutcome> out = bench(dir.path(), rec, f);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "no execution provider could run the model");
  // A failed benchmark leaves the earlier cache file untouched.
  EXPECT_EQ(testing::read_file(dir.path() / "ep-cache.json"), "earlier");
  EXPECT_EQ(rec.progress, (std::vector<std::uint32_t>{1, 2}));
}

TEST(Benchmark, ReferenceFailuresAreReturnedUnchanged) {
  testing::TempDir dir;
  Recorded rec;
  // A missing model and a model whose outputs do not fit the expected shapes both fail in the CPU
  // reference. Each still fires the start callback but reports no progress.
  Result<BenchmarkOutcome> missing = bench(dir.path(), rec, {}, start_benchmark_thread, "/nonexistent/m.onnx");
  EXPECT_EQ(missing.error(), "File at `/nonexistent/m.onnx` does not exist");
  Result<BenchmarkOutcome> bad = bench(dir.path(), rec, {}, start_benchmark_thread, test_model("boxes-only.onnx"));
  EXPECT_EQ(bad.error(), "Unexpected model outputs: expected logits [numQueries, W] and boxes [numQueries, 4]");
  EXPECT_EQ(rec.starts, 2);
  EXPECT_TRUE(rec.progress.empty());
}

// Logits of 100 rows against 300 boxes: the comparison stays within the
// logits and the model is measured.
TEST(Benchmark, BoxesWithMoreRowsThanLogits) {
  testing::TempDir dir;
  Recorded rec;
  SessionFactory f = testing::cpu_sessions_as({ProviderKind::Cpu}, {});
  Result<BenchmarkOutcome> out =
      bench(dir.path(), rec, f, start_benchmark_thread, test_model("disagreeing-queries.onnx"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->choice.provider, ProviderKind::Cpu);
  Result<std::vector<ReferenceScore>> scores =
      cpu_reference_scores(test_model("disagreeing-queries.onnx"), dir.path(), 500);
  ASSERT_TRUE(scores);
  EXPECT_EQ(scores->size(), 100u);
}

// Two threads benchmark the same model and folder at once. Only one starts a benchmark, the other
// gets the cached choice, and both return the same choice.
TEST(Benchmark, ConcurrentCallsBenchmarkOnce) {
  testing::TempDir dir;
  Recorded a, b;
  Result<BenchmarkOutcome> ra = fail(""), rb = fail("");
  testing::run_bounded([&] {
    std::thread other([&] { rb = benchmark_providers(testing::default_model(), dir.path(), b.callbacks()); });
    ra = benchmark_providers(testing::default_model(), dir.path(), a.callbacks());
    other.join();
  });
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->cached, rb->cached);
  EXPECT_EQ(a.starts + b.starts, 1);
  EXPECT_EQ(ra->choice, rb->choice);
}

// The cell-means model's scores follow from the frame alone: per cell the
// larger of sigmoid(mean of plane 0) and sigmoid(-mean of plane 2).
TEST(CpuReferenceScores, KnownWeights) {
  // Asks for the ten best of the 16 cell queries.
  testing::TempDir dir;
  Result<std::vector<ReferenceScore>> scores = cpu_reference_scores(test_model("cell-means.onnx"), dir.path(), 10);
  ASSERT_TRUE(scores) << scores.error();
  ASSERT_EQ(scores->size(), 10u);
  auto plain = [](double v, int p) {
    const double mean[3] = {0.485, 0.456, 0.406}, sd[3] = {0.229, 0.224, 0.225};
    return (v - mean[p]) / sd[p];
  };
  // Query q covers a 128x128 cell in grid row q / 4 and grid column q % 4.
  auto cell_score = [&](int q) {
    const int y0 = (q / 4) * 128;
    double s0 = 0, s2 = 0;
    for (int y = y0; y < y0 + 128; ++y) {
      for (int x = (q % 4) * 128; x < (q % 4) * 128 + 128; ++x) {
        // These are the frame's raw pixel values, the same in all three planes: the disc inside
        // radius² 16 around (300, 260), the band on rows 112..399, and the background elsewhere.
        double v = (x - 300) * (x - 300) + (y - 260) * (y - 260) <= 16 ? 245.0 / 255
                   : (y >= 112 && y <= 399)                             ? 70.0 / 255
                                                                        : 114.0 / 255;
        s0 += plain(v, 0);
        s2 += plain(v, 2);
      }
    }
    // The cell means come from dividing by 128 * 128 = 16384 pixels.
    const double a = s0 / 16384, b = -s2 / 16384;
    return 1.0 / (1.0 + std::exp(-std::max(a, b)));
  };
  std::vector<std::pair<double, int>> expected;
  for (int q = 0; q < 16; ++q) expected.push_back({cell_score(q), q});
  // The sort is descending. Scores within 1e-6 count as equal, and stable_sort keeps them in query
  // order, as the scores under test are expected to.
  std::stable_sort(expected.begin(), expected.end(), [](auto& x, auto& y) { return x.first > y.first + 1e-6; });
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_NEAR((*scores)[i].score, expected[i].first, 1e-5) << i;
    if (i > 0) EXPECT_LE((*scores)[i].score, (*scores)[i - 1].score);
  }
  // Grid rows 1 and 2 are all band (equal scores, query order), the disc's
  // cell scores a little lower, then the cells with 16 band rows.
  std::vector<std::uint64_t> queries;
  for (const ReferenceScore& s : *scores) queries.push_back(s.query);
  // Query 10 covers x 256..383 and y 256..383, so it holds the disc and falls just behind query
  // 11.
  EXPECT_EQ(std::vector<std::uint64_t>(queries.begin(), queries.begin() + 8),
            (std::vector<std::uint64_t>{4, 5, 6, 7, 8, 9, 11, 10}));
  // Grid rows 0 and 3 reach band rows 112..127 and 384..399 respectively, 16 rows each.
  for (std::size_t i = 8; i < 10; ++i) EXPECT_TRUE(queries[i] < 4 || queries[i] >= 12) << queries[i];
}

}  // namespace
}  // namespace velmora::engine
