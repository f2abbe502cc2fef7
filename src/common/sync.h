// A mutex that remembers a holder's failure.
//
//   PoisonMutex<std::vector<Session>> sessions;
//   auto guard = sessions.lock();            // Result<Guard>
//   if (!guard) return fail(guard.error());  // "poisoned lock: another task failed inside"
//   (*guard)->push_back(...);
//
// The lock becomes poisoned when a Guard is destroyed by an exception passing
// through its holder, or when the holder calls guard.poison().
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.h"

namespace velmora {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }
    // Marks the lock as poisoned: the holder failed and left the value unsound.
    void poison() { owner_->poisoned_.store(true); }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; fails (and releases it) when it is poisoned.
  Result<Guard> lock() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load()) return fail(kPoisonedLockText);
    return Result<Guard>(std::in_place, std::move(guard));
  }

  // Waits for the lock whether or not it is poisoned.
  Guard lock_even_if_poisoned() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // Whether some holder has the lock at this moment; a snapshot that may
  // change right after (for tests and diagnostics, never for locking).
  bool is_held() {
    if (!mutex_.try_lock()) return true;
    mutex_.unlock();
    return false;
  }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace velmora
