// An async mutex: waiting for it suspends the coroutine, not the thread, so
// it may be held across co_await. Fair: waiters get it in arrival order, each
// directly from the one before.
//
//   tesk::AsyncMutex operation;
//   auto guard = co_await operation.lock();   // released when guard goes
//   if (auto g = operation.try_lock()) { ... }
//
// A wait for the lock is cancellable (a stopped task gives up its place).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/wait_queue.hpp"

namespace tesk {

namespace detail {
struct MutexState {
  MutexState() : queue(std::make_shared<std::mutex>()) {}
  WaitQueue queue;  // its mutex guards `locked`
  bool locked = false;
  void release() {
    WaitQueue::Taken next;  // woken after the lock is released
    std::lock_guard lock(queue.mutex());
    // A waiter is handed the lock as it is; only with none is it unlocked.
    next = queue.take_one();
    if (next.empty()) locked = false;
  }
};
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases early.
    void unlock() {
      if (auto s = std::move(state_)) s->release();
      state_.reset();
    }
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    using State = detail::MutexState;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<Guard::State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    auto s = state_;
    // Granted either at once or by the holder's release, which hands the
    // lock over without unlocking it in between.
    co_await s->queue.async_wait([&s] {
      if (s->locked) return false;
      s->locked = true;
      return true;
    });
    co_return Guard(std::move(s));
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(state_->queue.mutex());
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

  bool is_locked() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->locked;
  }

 private:
  std::shared_ptr<Guard::State> state_;
};


}  // namespace tesk
