/*
 * Exercises the channel: Sender and Receiver handles are copyable, receivers see the end only
 * after the last Sender is gone and drained, senders fail once the last Receiver is gone, and a
 * bounded channel blocks send while full. select2 waits on two receivers with one timeout. Short
 * sleeps give another thread time to reach a blocking call before the state changes, and bounded
 * stops the stress test from hanging the run.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <set>
#include <string>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `fn` on a thread and fails the test (instead of hanging) when it does
// not finish in time.
template <class Fn>
auto bounded(Fn fn, std::chrono::milliseconds limit = 5000ms) {
  // The future from std::async joins its thread when destroyed, so a stuck task would block here
  // forever; hence the abort below instead of returning.
  auto task = std::async(std::launch::async, std::move(fn));
  if (task.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " ms";
    std::abort();  // a blocked thread cannot be joined; end the run loudly
  }
  return task.get();
}

TEST(Channel, LastSenderGoingAwayWakesABlockedReceiver) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // A copy is a second sender; the receiver's loop only ends after both are gone.
  Sender<int> second = tx;
  std::promise<void> receiving;
  auto result = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    receiving.set_value();
    std::vector<int> got;
    while (auto v = rx.recv()) got.push_back(*v);
    return got;
  });
  // Only shows the thread has started; the sleep below gives it time to take 1 and block again in
  // recv.
  receiving.get_future().wait();
  tx.send(1);
  tx.reset();
  std::this_thread::sleep_for(20ms);
  // wait_for(0ms) checks without waiting that recv did not report the end after the first sender's
  // reset.
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);  // one sender remains
  second.send(2);
  { Sender<int> gone = std::move(second); }
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<int>{1, 2}));
}

TEST(Channel, BoundedSendBlocksUntilSpaceThenFailsWhenReceiversLeave) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.try_send(3));
  std::atomic<bool> sent{false};
  // Capacity 2 is full, so this send(3) blocks on its own copy of tx until the recv below frees a
  // place.
  auto blocked = std::async(std::launch::async, [&, tx = tx]() mutable {
    bool ok = tx.send(3);
    sent = true;
    return ok;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.recv(), 1);  // frees one place
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  // Holds 2 and 3: full again for the next blocked send.
  EXPECT_EQ(rx.size(), 2u);

  // Full again; the receiver goes away: the blocked sender is released with a failure.
  auto stuck = std::async(std::launch::async, [tx = tx]() mutable { return tx.send(4); });
  std::this_thread::sleep_for(50ms);
  // Drops the only receiver: the send blocked with 4 returns false, and so does every later send.
  rx.reset();
  ASSERT_EQ(stuck.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stuck.get());
  EXPECT_FALSE(tx.send(5));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceivesDrainBeforeReportingTheEnd) {
  auto [tx, rx] = make_channel<std::string>(4);
  tx.send("a");
  tx.send("b");
  tx.reset();
  // Reports the senders gone while items are still queued; receives still drain "a" and "b" before
  // answering Closed.
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.recv_timeout(10ms).value(), "b");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_until(Clock::now() + 1s).error(), RecvError::Closed);
}

TEST(Channel, DeadlineReceive) {
  auto [tx, rx] = make_unbounded_channel<int>();
  // Empty means no item yet with senders alive, unlike Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  const auto start = Clock::now();
  auto r = rx.recv_until(start + 60ms);
  EXPECT_EQ(r.error(), RecvError::Empty);
  EXPECT_GE(Clock::now() - start, 60ms);
  // The thread's copy of tx keeps the channel open after the deadline receive above timed out.
  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(30ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_timeout(5s).value(), 7);
  later.join();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  auto [tx, rx] = make_channel<int>(3);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  // Producers and consumers each take copies; resetting the originals after starting them lets the
  // channel close only once every producer has finished, so each consumer's recv loop ends after
  // draining.
  auto totals = bounded([&, tx = std::move(tx), rx = std::move(rx)]() mutable {
    std::vector<std::thread> threads;
    std::vector<long long> sums(kConsumers, 0);
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([p, tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) tx.send(p * kPerProducer + i);
      });
    for (int c = 0; c < kConsumers; ++c)
      threads.emplace_back([c, rx, &sums]() mutable {
        while (auto v = rx.recv()) sums[c] += *v;
      });
    tx.reset();
    rx.reset();
    for (auto& t : threads) t.join();
    return std::accumulate(sums.begin(), sums.end(), 0LL);
  });
  const long long n = kProducers * kPerProducer;
  // Values 0 to n-1 are each sent once: n = 8000 gives 8000 * 7999 / 2 = 31,996,000, so a lost or
  // doubled item changes the total.
  EXPECT_EQ(totals, n * (n - 1) / 2);
}

TEST(Select2, TimesOutWithoutBusyWaiting) {
  auto [ta, ra] = make_unbounded_channel<int>();
  auto [tb, rb] = make_unbounded_channel<std::string>();
  const auto start = Clock::now();
  auto r = select2(ra, rb, 80ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.which, Selected::Timeout);
  // The lower bound shows the full wait; the loose upper bound only catches a runaway wait.
  EXPECT_GE(took, 80ms);
  EXPECT_LT(took, 2s);
}

TEST(Select2, WakesForEitherSideAndForClosing) {
  auto [ta, ra] = make_unbounded_channel<int>();
  auto [tb, rb] = make_unbounded_channel<std::string>();
  std::thread sender([tb = tb]() mutable {
    std::this_thread::sleep_for(30ms);
    tb.send("hello");
  });
  auto r = select2(ra, rb, 5s);
  sender.join();
  ASSERT_EQ(r.which, Selected::B);
  EXPECT_EQ(r.b, "hello");

  ta.send(5);
  tb.send("x");
  auto both = select2(ra, rb, 5s);
  // With both sides holding an item, A is answered first and B waits for the next call.
  EXPECT_EQ(both.which, Selected::A);
  EXPECT_EQ(both.a, 5);
  auto next = select2(ra, rb, 5s);
  EXPECT_EQ(next.which, Selected::B);

  // Closing a side while the select waits makes that side ready with no value.
  std::thread closer([ta = std::move(ta)]() mutable {
    std::this_thread::sleep_for(30ms);
    ta.reset();
  });
  const auto start = Clock::now();
  auto closed = select2(ra, rb, 5s);
  closer.join();
  EXPECT_EQ(closed.which, Selected::A);
  EXPECT_FALSE(closed.a.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace velmora
