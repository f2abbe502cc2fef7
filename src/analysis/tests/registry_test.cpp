// The process-wide run registry and its queries.
#include "analysis/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::analysis {
namespace {

// Each run gets its own shared atomic flag. stop_project_runs sets the flag, and a.use_count()
// later shows whether the registry still holds a reference.
StopFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(RunRegistry, QueriesAndStops) {
  ASSERT_FALSE(has_active_run());
  const StopFlag a = new_flag(), b = new_flag(), c = new_flag(), d = new_flag();
  // Each id here is new, so registration succeeds.
  ASSERT_TRUE(register_run(101, {"proj", a}));
  ASSERT_TRUE(register_run(102, {"proj", b}));
  ASSERT_TRUE(register_run(103, {std::nullopt, c}));
  ASSERT_TRUE(register_run(104, {"Proj", d}));
  EXPECT_TRUE(has_active_run());

  struct Case {
    const char* project;
    std::vector<std::uint64_t> ids;
  };
  // Project names match exactly: case-sensitive, untrimmed, with no wildcard for the empty string.
  // A run registered without a project (103) matches none of these queries, not even "".
  const std::vector<Case> cases = {
      {"proj", {101, 102}}, {"Proj", {104}}, {"", {}}, {"proj ", {}}, {"other", {}}};
  for (const Case& k : cases) EXPECT_EQ(sorted(live_runs_for_project(k.project)), k.ids) << k.project;
  EXPECT_EQ(sorted(project_has_live_run("proj")), (std::vector<std::uint64_t>{101, 102}));

  // Only the flags of runs in "proj" are set. Run 103, with no project, and run 104, in "Proj",
  // keep running.
  stop_project_runs("proj");
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_FALSE(c->load());
  EXPECT_FALSE(d->load());
  stop_project_runs("nobody");

  unregister_run(101);
  // Unregistering an id that is absent does nothing and does not throw.
  unregister_run(101);   // already gone
  unregister_run(9999);  // never registered
  EXPECT_EQ(live_runs_for_project("proj"), (std::vector<std::uint64_t>{102}));
  unregister_run(102);
  unregister_run(103);
  // Run 104 is still registered, so a run is still active.
  EXPECT_TRUE(has_active_run());
  unregister_run(104);
  EXPECT_FALSE(has_active_run());
  // The entry released its reference to the stop flag.
  EXPECT_EQ(a.use_count(), 1);
}

TEST(RunRegistry, ConcurrentRegistration) {
  std::vector<std::thread> threads;
  // Each thread uses its own id range, 10000 + t * 1000 + i, so the ids never collide between
  // threads.
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (std::uint64_t i = 0; i < 200; ++i) {
        const std::uint64_t id = 10000 + t * 1000 + i;
        ASSERT_TRUE(register_run(id, {"busy", new_flag()}));
        // Stops and queries run while other threads register and unregister. They may touch other
        // threads' flags, which this test never reads.
        stop_project_runs("busy");
        (void)live_runs_for_project("busy");
        unregister_run(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every id was unregistered, so the registry ends empty.
  EXPECT_FALSE(has_active_run());
}

}  // namespace
}  // namespace velmora::analysis
