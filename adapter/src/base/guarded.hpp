#pragma once
// A value behind a lock that remembers a holder which failed while holding it. The next user meets
// the poisoned lock as an unrecoverable error carrying the lock's own message, so no one carries on
// with data that a failed update may have left half-changed.

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/panic.hpp"

namespace corvane {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(const char* poison_message, Args&&... args)
      : poison_message_(poison_message), value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class Value, class Lock>
  class Guard {
   public:
    Guard(Guarded& owner, Lock lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }
    Value& operator*() const { return owner_->value_; }
    Value* operator->() const { return &owner_->value_; }

   private:
    Guarded* owner_;
    Lock lock_;
    int exceptions_at_entry_;
  };

  using WriteGuard = Guard<T, std::unique_lock<Mutex>>;
  using ReadGuard = Guard<const T, std::shared_lock<Mutex>>;

  WriteGuard lock() {
    std::unique_lock<Mutex> l(mutex_);
    check_poison();
    return WriteGuard(*this, std::move(l));
  }

  ReadGuard read() requires std::is_same_v<Mutex, std::shared_mutex> {
    std::shared_lock<Mutex> l(mutex_);
    check_poison();
    return ReadGuard(*this, std::move(l));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  void check_poison() {
    if (poisoned_.load(std::memory_order_acquire)) panic(poison_message_);
  }

  const char* poison_message_;
  std::atomic<bool> poisoned_{false};
  Mutex mutex_;
  T value_;
};

}  // namespace corvane
