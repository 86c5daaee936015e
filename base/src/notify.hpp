// A wake-up that one waiter takes: `notify_one` wakes the longest waiter, or,
// when nobody waits, is kept (one at most) for the next `notified`.
//
//   auto wake = std::make_shared<tesk::Notification>();
//   wake->notify_one();                   // any thread, never blocks
//   co_await wake->notified();            // completes at once: the stored one
//
// A wait that is cancelled (a stopped task, an ended bounded wait) takes
// nothing. Keep the notification alive while anybody waits on it.
#pragma once

#include <memory>
#include <mutex>

#include "base/src/runtime.hpp"
#include "base/src/wait_queue.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tesk {

class Notification {
 public:
  Notification() : queue_(std::make_shared<std::mutex>()) {}
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void notify_one() {
    detail::WaitQueue::Taken woken;  // woken after the lock is released
    std::lock_guard lock(queue_.mutex());
    woken = queue_.take_one();
    if (woken.empty()) stored_ = true;
  }

  // The wait as a plain asynchronous operation: in a parallel group its
  // cancellation is in place from the moment it starts, so a short timer
  // beside it never races the start of a coroutine.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_notified(Token token = {}) {
    auto take = [this] {
      if (!stored_) return false;
      stored_ = false;
      return true;
    };
    return queue_.async_wait(std::move(take), std::move(token));
  }

  Async<void> notified() {
    auto waiting = async_notified();
    co_await std::move(waiting);
  }

 private:
  detail::WaitQueue queue_;
  bool stored_ = false;  // under the queue's mutex
};

}  // namespace tesk
