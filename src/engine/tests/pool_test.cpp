/*
 * Tests how the engine picks a session count and how engines are loaded, pooled, prepared and
 * logged. ScopedEnv sets VELMORA_SESSIONS for each table row. CountingFactory wraps real CPU
 * session creation, counts every call and can fail chosen ones. The call count is how the tests
 * tell a pooled engine reused from a fresh load. Pool tests use their own choice keys so that one
 * test's pooled engine cannot satisfy another's request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "common/log.h"
#include "engine/pool.h"
#include "engine/tests/engine_test_support.h"

namespace velmora::engine {
namespace {
namespace fs = std::filesystem;

// Saves the variable's prior value, sets it (or unsets it when value is null), and restores the
// prior state on destruction. The name pointer must outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A choice with only key, kind and stored session count; it has no adapter and empty benchmark
// lists.
ProviderChoice choice_of(ProviderKind kind, std::uint64_t sessions, std::string key = "k") {
  return {std::move(key), kind, sessions, std::nullopt, {}, {}};
}

// With no override, the stored count is clamped to 1..3, so 0 gives 1 and 9 gives 3 without a
// note. A valid override replaces it and adds a note. An invalid one such as "-1" is ignored
// silently. WebGPU always runs 1 session and notes the count that was requested, unless that count
// is already 1 or comes from a stored 0.
TEST(SessionCount, Table) {
  struct Row {
    const char* env;
    ProviderKind kind;
    std::uint64_t stored;
    std::uint64_t count;
    std::optional<std::string> note;
  };
  const std::string webgpu = "[ENGINE] WebGPU (GPU, plugin) runs one session (no concurrent sessions); ";
  const Row rows[] = {
      {nullptr, ProviderKind::Directml, 3, 3, std::nullopt},
      {nullptr, ProviderKind::Directml, 0, 1, std::nullopt},
      {nullptr, ProviderKind::Directml, 9, 3, std::nullopt},
      {" +2 ", ProviderKind::Directml, 1, 2, "[ENGINE] session count forced to 2 by VELMORA_SESSIONS"},
      {"0", ProviderKind::Cpu, 3, 1, "[ENGINE] session count forced to 1 by VELMORA_SESSIONS"},
      {"-1", ProviderKind::Directml, 2, 2, std::nullopt},
      {nullptr, ProviderKind::Webgpu, 2, 1, webgpu + "2 requested"},
      {"3", ProviderKind::Webgpu, 1, 1, webgpu + "3 requested"},
      {"1", ProviderKind::Webgpu, 2, 1, "[ENGINE] session count forced to 1 by VELMORA_SESSIONS"},
      {nullptr, ProviderKind::Webgpu, 0, 1, std::nullopt},
  };
  for (const Row& r : rows) {
    // The variable is scoped to each row, so no setting leaks into the next row or test.
    ScopedEnv env("VELMORA_SESSIONS", r.env);
    SessionCount got = session_count(choice_of(r.kind, r.stored));
    EXPECT_EQ(got.count, r.count) << (r.env ? r.env : "unset") << " " << r.stored;
    EXPECT_EQ(got.note, r.note) << (r.env ? r.env : "unset") << " " << r.stored;
  }
}

// Creates CPU sessions of the default model, failing the creations the
// predicate names; counts every call.
struct CountingFactory {
  // Shared so that copies of the factory and every closure from create() advance one common count.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  CreateSessionFn create(std::function<bool(int)> fails = nullptr) const {
    auto counter = calls;
    return [counter, fails](const fs::path& m, ProviderKind, const fs::path& d, bool diag) -> Result<EngineSession> {
      // n is the 1-based number of this call across all creations through this factory.
      const int n = ++*counter;
      if (fails && fails(n)) return fail("out of memory");
      // The requested kind is ignored; every session is CPU.
      return create_session(m, ProviderKind::Cpu, d, diag);
    };
  }
};

TEST(LoadEngine, LaterSessionFailureKeepsTheLoadedOnes) {
  testing::TempDir dir;
  CountingFactory f;
  const ProviderChoice choice = choice_of(ProviderKind::Directml, 3);
  Result<PreparedEngine> e =
      load_engine(testing::default_model(), dir.path(), choice, 3, false, f.create([](int n) { return n == 3; }));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->sessions.size(), 2u);
  EXPECT_EQ(e->notes, (std::vector<std::string>{"[ENGINE] session 3 of 3 failed to load (out of memory); running with 2"}));
  // The pool key is model path, choice key, provider label and the requested count (3 here, not
  // the 2 loaded), joined by "|".
  EXPECT_EQ(e->pool_key, testing::default_model().string() + "|k|DirectML (GPU)|3");
  EXPECT_EQ(e->provider, ProviderKind::Directml);
}

TEST(LoadEngine, FirstSessionFailureRemovesTheCache) {
  testing::TempDir dir;
  struct Row {
    ProviderKind kind;
    std::string error;
  };
  const Row rows[] = {
      {ProviderKind::Directml, "DirectML (GPU): DirectML is not supported in this build of ONNX Runtime"},
      {ProviderKind::CoremlGpu, "CoreML (GPU): CoreML (GPU) is not available on this platform"},
  };
  for (const Row& r : rows) {
    testing::write_file(dir.path() / "ep-cache.json", "{}");
    Result<PreparedEngine> e = load_engine(testing::default_model(), dir.path(), choice_of(r.kind, 1), 1, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), r.error);
    EXPECT_FALSE(fs::exists(dir.path() / "ep-cache.json"));
  }
}

TEST(EnginePool, TakeReturnTakeReusesTheSessions) {
  testing::TempDir dir;
  CountingFactory f;
  const ProviderChoice choice = choice_of(ProviderKind::Cpu, 2, "pool-test-1");
  // A fresh load is marked by load_time.
  Result<TakenEngine> first = take_prepared_engine(testing::default_model(), dir.path(), choice, 2, f.create());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->load_time);
  ASSERT_EQ(first->engine.sessions.size(), 2u);
  std::vector<OrtSession*> handles;
  for (const EngineSession& s : first->engine.sessions) handles.push_back(s.session.get());
  // Returning the engine puts it back in the pool under its key.
  return_prepared_engine(std::move(first->engine));

  Result<TakenEngine> again = take_prepared_engine(testing::default_model(), dir.path(), choice, 2, f.create());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->load_time);
  ASSERT_EQ(again->engine.sessions.size(), 2u);
  // The same request gets back the very same OrtSession handles, and the call count stays at 2.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(again->engine.sessions[i].session.get(), handles[i]);
  EXPECT_EQ(*f.calls, 2);
  return_prepared_engine(std::move(again->engine));

  // Another count: the pooled engine goes, a new one loads.
  Result<TakenEngine> other = take_prepared_engine(testing::default_model(), dir.path(), choice, 1, f.create());
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->load_time);
  EXPECT_EQ(other->engine.sessions.size(), 1u);
  // A different count does not fit the pooled 2-session engine. That engine is dropped and one new
  // session loads, giving 3 calls.
  EXPECT_EQ(*f.calls, 3);
  // The slot is empty now: a take of the first request loads again.
  Result<TakenEngine> empty = take_prepared_engine(testing::default_model(), dir.path(), choice, 2, f.create());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->load_time);
  // Nothing is pooled now, so both sessions load again: 3 + 2 = 5 calls.
  EXPECT_EQ(*f.calls, 5);
}

TEST(EnginePool, PrepareLoadsOnceAndLogs) {
  testing::TempDir dir;
  CountingFactory f;
  std::vector<LogRecord> records;
  std::mutex m;
  // Captures log records for this test; the previous sink is restored after the last prepare. The
  // lock is needed because records may arrive from other threads.
  LogSink previous = set_log_sink([&](const LogRecord& r) {
    std::lock_guard lock(m);
    records.push_back(r);
  });
  const ProviderChoice choice = choice_of(ProviderKind::Cpu, 1, "pool-test-2");
  prepare_engine(testing::default_model(), dir.path(), choice, f.create());
  // The second prepare of the same choice loads nothing and logs nothing, so calls stay at 1 and
  // only one Info record appears.
  prepare_engine(testing::default_model(), dir.path(), choice, f.create());
  EXPECT_EQ(*f.calls, 1);
  Result<TakenEngine> taken = take_prepared_engine(testing::default_model(), dir.path(), choice, 1, f.create());
  ASSERT_TRUE(taken);
  // A take after prepare is served from the pool without a load.
  EXPECT_FALSE(taken->load_time);

  // Uses the default factory; the Neural Engine kind fails on this platform, which is logged at
  // Warn level.
  prepare_engine(testing::default_model(), dir.path(), choice_of(ProviderKind::CoremlAne, 1, "x"));
  set_log_sink(previous);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].target, "app_lib::analysis::pool");
  EXPECT_TRUE(records[0].message.starts_with("[analysis] engine prepared: CPU, 1 session in ")) << records[0].message;
  // The duration in the message ends with a seconds suffix.
  EXPECT_TRUE(records[0].message.ends_with("s"));
  EXPECT_EQ(records[1].level, LogLevel::Warn);
  EXPECT_EQ(records[1].message,
            "[analysis] engine preparation failed: CoreML (Neural Engine): CoreML (Neural Engine) is not available on "
            "this platform");
}

}  // namespace
}  // namespace velmora::engine
