// The waiting machinery under the async primitives (watch, channel, mutex,
// once cell, task handles): a list of suspended coroutines guarded by the
// owner's mutex, woken by the owner and cancellable through Asio's per-
// operation cancellation (a stopped task or an abandoned bounded wait).
//
// Rules that every owner follows:
// - `async_wait(ready)` calls `ready()` with the mutex held when the wait is
//   registered; when it holds, the wait completes at once. Otherwise the
//   waiter stays queued until the owner takes it out to wake it, with the
//   same mutex held, after changing its state, so no wake-up is lost between
//   check and wait.
// - A woken waiter completes with success; a cancelled one (terminal, partial
//   or total cancellation of its operation) completes with operation_aborted,
//   which a coroutine sees as a thrown boost::system::system_error.
// - Completions are posted to the waiter's own executor. On an executor that
//   is shutting down (a runtime going, which destroys the coroutines still
//   queued on it) posting destroys the waiter's coroutine on the spot
//   instead, and that coroutine may take the owner's mutex again on its way
//   out (a receiver closing itself). So an owner takes the waiters out with
//   its mutex held (`take_all`, `take_one`) and wakes them once it has
//   released the mutex: declare the `Taken` before the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tesk::detail {

// Posts `handler(args...)` to the handler's executor, clearing its
// cancellation slot first (on that executor, so it never races a cancel).
// A handler without one (a plain operation handed to a parallel group as
// asio::deferred) completes on the system executor, outside any runtime:
// bind the waiter's executor to such a token.
template <class Handler, class... Args>
void post_completion(Handler handler, Args... args) {
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(std::move(a)...);
  });
}

// Wraps a typed completion handler into a plain callable that posts it.
template <class... Args, class Handler>
std::move_only_function<void(Args...)> erase_handler(Handler handler) {
  return [h = std::move(handler)](Args... args) mutable { post_completion(std::move(h), std::move(args)...); };
}

class WaitQueue {
 public:
  // Posts the completion of the stored operation (see post_completion).
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  explicit WaitQueue(std::shared_ptr<std::mutex> mutex)
      : core_(std::make_shared<Core>()) {
    core_->mutex = std::move(mutex);
  }
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  std::mutex& mutex() const { return *core_->mutex; }

  // Completes when `ready()` holds at registration or once woken.
  template <class Ready, class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Ready ready, Token token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [core = core_](auto handler, Ready ready) {
          std::unique_lock lock(*core->mutex);
          if (ready()) {
            lock.unlock();
            post_completion(std::move(handler), boost::system::error_code{});
            return;
          }
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto id = ++core->next_id;
          core->waiters.push_back({erase(std::move(handler)), id});
          if (slot.is_connected()) {
            slot.assign([core, id](boost::asio::cancellation_type) { core->cancel(id); });
          }
        },
        token, std::move(ready));
  }

  // With the owner's mutex held.
  bool empty() const { return core_->waiters.empty(); }
  std::size_t size() const { return core_->waiters.size(); }
  // Takes every waiter out (with the owner's mutex held), to be woken with
  // `wake` once the mutex is released. Waking a waiter whose executor has shut
  // down destroys its coroutine on the spot, and that coroutine may take the
  // owner's mutex again on its way out (a receiver detaching itself).
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&&) = default;
    Taken& operator=(Taken&&) = default;
    ~Taken() { wake(); }
    bool empty() const { return waiters_.empty(); }
    // Wakes what was taken (at most once).
    void wake() {
      auto waiters = std::move(waiters_);
      waiters_.clear();
      for (auto& h : waiters) h(boost::system::error_code{});
    }

   private:
    friend class WaitQueue;
    std::list<std::move_only_function<void(boost::system::error_code)>> waiters_;
  };
  [[nodiscard]] Taken take_all() {
    Taken taken;
    for (auto& w : core_->waiters) taken.waiters_.push_back(std::move(w.handler));
    core_->waiters.clear();
    return taken;
  }
  // Takes the longest-waiting waiter out, if any (with the owner's mutex
  // held), to be woken as take_all's. A waiter taken is owed what it waited
  // for.
  [[nodiscard]] Taken take_one() {
    Taken taken;
    if (core_->waiters.empty()) return taken;
    taken.waiters_.push_back(std::move(core_->waiters.front().handler));
    core_->waiters.pop_front();
    return taken;
  }

 private:
  template <class H>
  static Handler erase(H handler) {
    return erase_handler<boost::system::error_code>(std::move(handler));
  }
  struct Waiter {
    Handler handler;
    std::uint64_t id;
  };
  struct Core {
    std::shared_ptr<std::mutex> mutex;
    std::list<Waiter> waiters;
    std::uint64_t next_id = 0;
    void cancel(std::uint64_t id) {
      std::unique_lock lock(*mutex);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          auto h = std::move(it->handler);
          waiters.erase(it);
          lock.unlock();
          h(boost::system::error_code(boost::asio::error::operation_aborted));
          return;
        }
      }
    }
  };
  std::shared_ptr<Core> core_;
};

}  // namespace tesk::detail
