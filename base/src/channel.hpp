// A multi-producer, single-consumer channel.
//
//   auto [tx, rx] = tesk::channel<Input>();      // unbounded
//   auto [tx, rx] = tesk::channel<Input>(16);    // at most 16 queued
//   co_await tx.send(item);       // false when the receiver is gone
//   tx.try_send(item);            // Sent, Full or Closed, never waits
//   while (auto item = co_await rx.recv()) use(*item);  // nullopt: the end
//
// Senders are copyable; the receiver sees the end once every sender is gone
// and the queue is empty (what was sent before is still delivered). Waits on
// either side are cancellable; a cancelled send has not queued its item, and
// a cancelled receive has not taken one (also when the item came at the same
// instant as the cancellation: it stays queued for the next receive).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/src/wait_queue.hpp"

namespace tesk {

enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap)
      : mutex(std::make_shared<std::mutex>()), receivers(mutex), senders_waiting(mutex), capacity(cap) {}
  std::shared_ptr<std::mutex> mutex;
  WaitQueue receivers;        // the receiver waiting for an item or the end
  WaitQueue senders_waiting;  // senders waiting for room
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool has_room() const { return capacity == 0 || items.size() < capacity; }
};
}  // namespace detail

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& o) : state_(o.state_) {
    std::lock_guard lock(*state_->mutex);
    ++state_->senders;
  }
  ChannelSender& operator=(const ChannelSender& o) {
    if (this != &o) {
      ChannelSender copy(o);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  ChannelSender(ChannelSender&& o) noexcept : state_(std::move(o.state_)) {}
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~ChannelSender() { release(); }

  // Queues `item`, waiting for room in a bounded channel. False (the item
  // dropped) when the receiver is gone.
  boost::asio::awaitable<bool> send(T item) {
    // Locks stay in plain helpers and the body ends in one co_return
    // (g++ 12 mishandles some other shapes).
    auto s = state_;
    std::optional<bool> done = put(*s, item);
    while (!done) {
      co_await s->senders_waiting.async_wait([&s] { return s->has_room() || !s->receiver_alive; });
      done = put(*s, item);
    }
    co_return *done;
  }

  TrySend try_send(T item) {
    detail::WaitQueue::Taken woken;  // woken after the lock is released
    std::lock_guard lock(*state_->mutex);
    if (!state_->receiver_alive) return TrySend::Closed;
    if (!state_->has_room()) return TrySend::Full;
    state_->items.push_back(std::move(item));
    woken = state_->receivers.take_all();
    return TrySend::Sent;
  }

  bool is_closed() const {
    std::lock_guard lock(*state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  // false: the receiver is gone; nothing: no room yet.
  static std::optional<bool> put(detail::ChannelState<T>& s, T& item) {
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(*s.mutex);
    if (!s.receiver_alive) return false;
    if (!s.has_room()) return std::nullopt;
    s.items.push_back(std::move(item));
    woken = s.receivers.take_all();
    return true;
  }
  void release() {
    if (!state_) return;
    // The receiver's waiter may be destroyed on the spot as it is woken (its
    // runtime going down) and close the receiver, which takes the lock.
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(*state_->mutex);
    if (--state_->senders == 0) woken = state_->receivers.take_all();
    // state_ itself goes with this object
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item; nullopt once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    std::optional<std::optional<T>> got = take(*s);
    while (!got) {
      co_await s->receivers.async_wait([&s] { return !s->items.empty() || s->senders == 0; });
      // Woken and cancelled at once: the item stays for the next receive,
      // since a cancelled receive's caller has stopped listening.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      got = take(*s);
    }
    co_return std::move(*got);
  }

  // An item if one is queued now.
  std::optional<T> try_recv() {
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(*state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    woken = state_->senders_waiting.take_all();
    return item;
  }
  bool senders_gone() const {
    std::lock_guard lock(*state_->mutex);
    return state_->senders == 0;
  }
  std::size_t queued() const {
    std::lock_guard lock(*state_->mutex);
    return state_->items.size();
  }

  // No more items are accepted; queued ones can still be read.
  void close() {
    if (!state_) return;
    // A waiting sender may be destroyed on the spot as it is woken and
    // release its side, which takes the lock.
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(*state_->mutex);
    if (state_->receiver_alive) {
      state_->receiver_alive = false;
      woken = state_->senders_waiting.take_all();
    }
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> channel(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  // An item, the end (an empty optional inside), or nothing yet.
  static std::optional<std::optional<T>> take(detail::ChannelState<T>& s) {
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(*s.mutex);
    if (!s.items.empty()) {
      std::optional<std::optional<T>> item(std::in_place, std::in_place, std::move(s.items.front()));
      s.items.pop_front();
      woken = s.senders_waiting.take_all();
      return item;
    }
    if (s.senders == 0) return std::optional<std::optional<T>>(std::in_place);  // the end
    return std::nullopt;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0: unbounded.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace tesk
