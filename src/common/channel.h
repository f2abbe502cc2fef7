// Multi-producer multi-consumer channels.
//
//   auto [tx, rx] = make_channel<Frame>(4);        // bounded: send waits while full
//   auto [jtx, jrx] = make_unbounded_channel<Job>();
//
// Copies of a Sender or Receiver share the channel. The channel closes when the
// last Sender goes away (receivers drain what is queued, then see the end) or
// when the last Receiver goes away (send fails at once, and a sender blocked on
// a full channel is released with a failure).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

enum class RecvError {
  Empty,   // try_recv: nothing queued; recv_until: the deadline passed
  Closed,  // every sender is gone and the queue is drained
};

namespace channel_detail {

// A select2 call waiting on several channels.
struct SelectWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  void notify() {
    {
      std::lock_guard lock(mutex);
      signalled = true;
    }
    cv.notify_one();
  }
};

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::vector<SelectWaiter*> waiters;

  // Caller holds `mutex`.
  void wake_waiters() {
    for (SelectWaiter* w : waiters) w->notify();
  }
  bool disconnected_senders() const { return senders == 0; }
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { acquire(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      acquire();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value, waiting while a bounded channel is full. False (the value
  // is dropped) when every receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mutex);
    s_->not_full.wait(lock, [&] {
      return s_->receivers == 0 || s_->capacity == 0 || s_->queue.size() < s_->capacity;
    });
    if (s_->receivers == 0) return false;
    s_->queue.push_back(std::move(value));
    s_->wake_waiters();
    lock.unlock();
    s_->not_empty.notify_one();
    return true;
  }

  // Like send without waiting: false when full or when every receiver is gone.
  bool try_send(T value) {
    if (!s_) return false;
    std::unique_lock lock(s_->mutex);
    if (s_->receivers == 0) return false;
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return false;
    s_->queue.push_back(std::move(value));
    s_->wake_waiters();
    lock.unlock();
    s_->not_empty.notify_one();
    return true;
  }

  // True when every receiver is gone (sending would fail).
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->receivers == 0;
  }

  // Gives up this handle now (as if it were destroyed).
  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) { acquire(); }

  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      if (--s_->senders == 0) s_->wake_waiters();
    }
    s_->not_empty.notify_all();
    s_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : s_(o.s_) { acquire(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(const Receiver& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      acquire();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // Waits for a value; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mutex);
    s_->not_empty.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    return pop(lock);
  }

  std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(s_->mutex);
    if (s_->queue.empty())
      return std::unexpected(s_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    return pop(lock);
  }

  // Waits until the deadline; RecvError::Empty when it passed without a value.
  template <class Clock, class Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!s_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(s_->mutex);
    bool ready = s_->not_empty.wait_until(
        lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) return std::unexpected(RecvError::Empty);
    if (s_->queue.empty()) return std::unexpected(RecvError::Closed);
    return pop(lock);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Number of queued values.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
  }

  // True when every sender is gone (values may still be queued).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mutex);
    return s_->senders == 0;
  }

  void reset() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
  template <class A, class B>
  friend struct SelectAccess;
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> s) : s_(std::move(s)) {
    acquire();
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T value = std::move(s_->queue.front());
    s_->queue.pop_front();
    lock.unlock();
    s_->not_full.notify_one();
    return value;
  }

  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    ++s_->receivers;
  }
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->receivers;
    }
    s_->not_full.notify_all();
    s_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> s_;
};

// Bounded channel; a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>(0);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// The outcome of select2: which side became ready first, or Timeout. For a ready
// side, its optional holds the value, or is empty when that channel is closed
// and drained (a closed channel counts as ready, as a receive on it returns at once).
enum class Selected { A, B, Timeout };

template <class A, class B>
struct SelectResult {
  Selected which = Selected::Timeout;
  std::optional<A> a;
  std::optional<B> b;
};

template <class A, class B>
struct SelectAccess;

// Waits up to `timeout` for a value (or the end) on either receiver. When both are
// ready, A is taken first.
template <class A, class B, class Rep, class Period>
SelectResult<A, B> select2(Receiver<A>& a, Receiver<B>& b,
                           std::chrono::duration<Rep, Period> timeout) {
  return SelectAccess<A, B>::select(a, b, std::chrono::steady_clock::now() + timeout);
}

template <class A, class B>
struct SelectAccess {
  static SelectResult<A, B> select(Receiver<A>& a, Receiver<B>& b,
                                   std::chrono::steady_clock::time_point deadline) {
    channel_detail::SelectWaiter waiter;
    auto attach = [&](auto& shared) {
      if (!shared) return;
      std::lock_guard lock(shared->mutex);
      shared->waiters.push_back(&waiter);
    };
    auto detach = [&](auto& shared) {
      if (!shared) return;
      std::lock_guard lock(shared->mutex);
      std::erase(shared->waiters, &waiter);
    };
    attach(a.s_);
    attach(b.s_);
    SelectResult<A, B> result;
    for (;;) {
      {
        // Clear the flag before looking, so a value queued after the look wakes us.
        std::lock_guard lock(waiter.mutex);
        waiter.signalled = false;
      }
      if (auto v = a.try_recv(); v || v.error() == RecvError::Closed) {
        result.which = Selected::A;
        if (v) result.a.emplace(std::move(*v));
        break;
      }
      if (auto v = b.try_recv(); v || v.error() == RecvError::Closed) {
        result.which = Selected::B;
        if (v) result.b.emplace(std::move(*v));
        break;
      }
      std::unique_lock lock(waiter.mutex);
      if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.signalled; })) {
        result.which = Selected::Timeout;
        break;
      }
    }
    detach(a.s_);
    detach(b.s_);
    return result;
  }
};

}  // namespace velmora
