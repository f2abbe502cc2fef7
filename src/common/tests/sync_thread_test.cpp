/*
 * Tests a poison-aware mutex, named thread spawning and the log sink. The PoisonMutex tests check
 * that a guard released by an escaping exception, or one poisoned explicitly, makes later lock()
 * calls fail until clear_poison(), while lock_even_if_poisoned still reaches the value. The
 * SpawnNamed tests use LogCapture to check that a throwing thread body becomes one error record
 * rather than a crash. They also read the OS thread name and stack size back from inside the
 * thread. The Log test checks message formatting and that log_enabled follows whether a sink is
 * installed.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/log.h"
#include "common/sync.h"
#include "common/thread.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Collects log records for one test.
class LogCapture {
 public:
  LogCapture() {
    // The sink appends under mutex_ because records arrive from spawned threads; the sink that was
    // installed before is kept so the destructor can put it back.
    previous_ = set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(mutex_);
      records_.push_back(r);
    });
  }
  // Restoring the earlier sink lets captures nest, and the Log test relies on it to see
  // log_enabled() turn false again once the capture ends.
  ~LogCapture() { set_log_sink(previous_); }
  // Returns a copy taken under the lock, so a test can inspect records while other threads may
  // still be logging.
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

TEST(PoisonMutex, ExceptionWhileHoldingPoisons) {
  PoisonMutex<std::vector<int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    (*g)->push_back(2);
    // g is destroyed while this exception unwinds, which is what poisons the mutex; the 2 pushed
    // before the throw stays in the vector.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  // A failed lock() carries this error text instead of a guard.
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // The failed lock() released the mutex; the value is still reachable.
  auto forced = m.lock_even_if_poisoned();
  EXPECT_EQ(*forced, (std::vector<int>{1, 2}));
}

TEST(PoisonMutex, ExplicitPoisonAndUnrelatedUnwinding) {
  PoisonMutex<int> m(5);
  {
    auto g = m.lock();
    // poison() marks the mutex without any exception, so the next lock() fails just the same.
    g->poison();
  }
  EXPECT_FALSE(m.lock());
  m.clear_poison();
  EXPECT_TRUE(m.lock());

  // A guard taken inside a destructor that runs during unwinding is not poisoned
  // by an exception that was already in flight when it was taken.
  struct LocksInDestructor {
    PoisonMutex<int>& m;
    ~LocksInDestructor() {
      auto g = m.lock();
      if (g) **g = 6;
    }
  };
  try {
    LocksInDestructor l{m};
    throw std::runtime_error("elsewhere");
  } catch (...) {
  }
  EXPECT_FALSE(m.is_poisoned());
  // Reading 6 shows that the destructor's lock() succeeded, not only that the mutex stayed
  // unpoisoned.
  EXPECT_EQ(*m.lock_even_if_poisoned(), 6);
}

TEST(PoisonMutex, ExcludesConcurrentHolders) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto g = m.lock();
        ++**g;
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads × 10000 increments = 40000; any increment lost to two holders at once would make the
  // total smaller.
  EXPECT_EQ(*m.lock_even_if_poisoned(), 40000);
}

TEST(SpawnNamed, ThrowingThreadIsLoggedNotFatal) {
  LogCapture capture;
  auto t = spawn_named("analysis-decode", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t);
  t->join();
  // 42 is not a std::exception, so this takes the unknown-exception branch; the record must still
  // name the thread.
  auto t2 = spawn_named("other", [] { throw 42; });
  ASSERT_TRUE(t2);
  t2->join();
  auto records = capture.records();
  // Each thread is joined before the next one starts, so the records arrive in this order.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Error);
  EXPECT_EQ(records[0].target, "app_lib");
  EXPECT_NE(records[0].message.find("analysis-decode"), std::string::npos);
  EXPECT_NE(records[0].message.find("boom"), std::string::npos);
  EXPECT_NE(records[1].message.find("other"), std::string::npos);
}

TEST(SpawnNamed, LongNamesAreShortenedAndApplied) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // "analysis-infer-" is exactly 15 bytes, so the 2-byte è that starts at byte 15 goes whole; in
  // "abcdefghijklmn" plus è, è occupies bytes 14–15, so the cut steps back to 14.
  const Case cases[] = {
      {"analysis-run-12345678-aaaa", "analysis-run-12"},
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"analysis-infer-\u00e8", "analysis-infer-"},
      {"abcdefghijklmn\u00e8x", "abcdefghijklmn"},  // never splits a character
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thread_os_name(c.name), c.os_name);
    std::promise<std::string> seen;
    auto t = spawn_named(c.name, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen.set_value(buf);
    });
    ASSERT_TRUE(t);
    auto f = seen.get_future();
    // The timeout makes a thread that never runs fail the test instead of hanging it.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    t->join();
    // For the empty name only thread_os_name is checked; the name read back is not compared.
    if (!c.os_name.empty()) {
      EXPECT_EQ(f.get(), c.os_name);
    }
  }
}

TEST(SpawnNamed, StackSize) {
  constexpr std::size_t kWanted = 8 * 1024 * 1024;
  std::promise<std::size_t> size;
  auto t = spawn_named("big-stack", [&] {
    pthread_attr_t attr;
    std::size_t s = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
    }
    size.set_value(s);
  }, kWanted);
  ASSERT_TRUE(t);
  auto f = size.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  t->join();
  // At least, not equal: the spawn only raises the process default when it is lower, and the OS
  // may round the size up.
  EXPECT_GE(f.get(), kWanted);
}

TEST(Log, NoSinkByDefaultAndRecordsWhenInstalled) {
  EXPECT_FALSE(log_enabled());
  // Calls made with no sink installed must be harmless no-ops.
  log_warn("app_lib", "dropped {}", 1);  // no sink: nothing happens
  {
    LogCapture capture;
    EXPECT_TRUE(log_enabled());
    log_warn("app_lib::desktop", "could not open {}: {}", "/x", 2.5);
    log_info("app_lib", "plain {braces} text");
    std::string runtime = "runtime {text}";
    // Braces in a literal without arguments, and a runtime string passed as the message, both come
    // out verbatim rather than being treated as format strings.
    log_debug("t", runtime);
    log_trace("t", "x");
    log_error("t", "y");
    auto r = capture.records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].level, LogLevel::Warn);
    EXPECT_EQ(r[0].target, "app_lib::desktop");
    EXPECT_EQ(r[0].message, "could not open /x: 2.5");
    EXPECT_EQ(r[1].message, "plain {braces} text");
    EXPECT_EQ(r[2].message, "runtime {text}");
    EXPECT_EQ(log_level_name(r[3].level), "TRACE");
    EXPECT_EQ(log_level_name(r[4].level), "ERROR");
  }
  EXPECT_FALSE(log_enabled());
}

}  // namespace
}  // namespace velmora
