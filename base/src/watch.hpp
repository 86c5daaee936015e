// A watch channel: one sender, any number of receivers, the latest value.
//
//   auto [tx, rx] = tesk::watch(State::Checking);
//   tx.send(State::SignedIn);            // always a change: followers wake
//   tx.send_if_changed(State::SignedIn); // wakes only when the value differs
//   tx.send_if_modified([](State& s) { ...; return changed; });
//
//   // a follower (each task keeps a receiver of its own; copies are cheap)
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Every receiver remembers the version it has seen. `changed()` returns true
// as soon as there is a version it has not seen (marking it seen) and false
// when the sender is gone and nothing new is left: receivers keep the last
// value after the sender is gone. Waits are cancellable (a stopped task).
//
// The core channel is a watch of an optional value that starts empty:
//   auto [tx, rx] = tesk::watch<std::optional<Core>>(std::nullopt);
//   auto core = co_await tesk::wait_value(rx);  // std::expected<Core, WatchClosed>
// A wait on the still-empty channel whose sender is dropped ends as closed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/wait_queue.hpp"

namespace tesk {

struct WatchClosed {};
inline std::string variant_name(const WatchClosed&) { return "Closed"; }

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : queue(std::make_shared<std::mutex>()), value(std::move(v)) {}
  WaitQueue queue;  // its mutex guards everything here
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores the value and wakes every follower, equal or not.
  void send(T value) {
    detail::WaitQueue::Taken woken;  // woken after the lock is released
    std::lock_guard lock(state_->queue.mutex());
    state_->value = std::move(value);
    woken = bump();
  }
  // As send(), returning the value it replaces.
  T send_replace(T value) {
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(state_->queue.mutex());
    T old = std::exchange(state_->value, std::move(value));
    woken = bump();
    return old;
  }
  // Stores and wakes only when the value differs from the current one.
  // Returns whether it did.
  bool send_if_changed(T value) {
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(state_->queue.mutex());
    if (state_->value == value) return false;
    state_->value = std::move(value);
    woken = bump();
    return true;
  }
  // `modify(T&)` edits the value in place under the channel's lock and
  // returns whether it changed anything; followers wake only then.
  template <class F>
  bool send_if_modified(F modify) {
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(state_->queue.mutex());
    bool changed = modify(state_->value);
    if (changed) woken = bump();
    return changed;
  }

  T borrow() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->receivers;
  }
  // Drops the sending side now (as the destructor does).
  void close() {
    if (!state_) return;
    detail::WaitQueue::Taken woken;
    std::lock_guard lock(state_->queue.mutex());
    if (state_->sender_alive) {
      state_->sender_alive = false;
      woken = state_->queue.take_all();
    }
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  // With the lock held; the caller wakes what it returns after unlocking.
  [[nodiscard]] detail::WaitQueue::Taken bump() {
    ++state_->version;
    return state_->queue.take_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { attach(); }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      detach();
      state_ = o.state_;
      seen_ = o.seen_;
      attach();
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->queue.mutex());
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->version != seen_;
  }
  void mark_seen() {
    std::lock_guard lock(state_->queue.mutex());
    seen_ = state_->version;
  }
  bool sender_alive() const {
    std::lock_guard lock(state_->queue.mutex());
    return state_->sender_alive;
  }

  // Waits for a version not yet seen and marks it seen: true. False when the
  // sender is gone and every version has been seen.
  boost::asio::awaitable<bool> changed() {
    // Coroutine bodies here keep locks in plain helpers and end in one
    // co_return (g++ 12 mishandles some other shapes).
    auto s = state_;
    co_await s->queue.async_wait([this, &s] { return s->version != seen_ || !s->sender_alive; });
    bool fresh = take_version();
    co_return fresh;
  }

  // Waits until `pred(value)` holds (checked at once, then after every
  // change), marks the value seen and returns a copy; WatchClosed when the
  // sender is gone and the value does not satisfy `pred`.
  template <class Pred>
  boost::asio::awaitable<std::expected<T, WatchClosed>> wait_for(Pred pred) {
    auto s = state_;
    std::optional<std::expected<T, WatchClosed>> out = check(pred);
    while (!out) {
      co_await s->queue.async_wait([this, &s] { return s->version != seen_ || !s->sender_alive; });
      out = check(pred);
    }
    co_return std::move(*out);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->queue.mutex());
    seen_ = state_->version;
    ++state_->receivers;
  }
  bool take_version() {
    std::lock_guard lock(state_->queue.mutex());
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }
  template <class Pred>
  std::optional<std::expected<T, WatchClosed>> check(Pred& pred) {
    std::lock_guard lock(state_->queue.mutex());
    seen_ = state_->version;
    if (pred(std::as_const(state_->value))) return std::expected<T, WatchClosed>(state_->value);
    if (!state_->sender_alive) return std::expected<T, WatchClosed>(std::unexpected(WatchClosed{}));
    return std::nullopt;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->queue.mutex());
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->queue.mutex());
    --state_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

// For a watch of an optional value: waits until it holds one and returns a
// copy of it; WatchClosed when the sender went away leaving it empty.
template <class T>
boost::asio::awaitable<std::expected<T, WatchClosed>> wait_value(WatchReceiver<std::optional<T>>& rx) {
  auto r = co_await rx.wait_for([](const std::optional<T>& v) { return v.has_value(); });
  std::expected<T, WatchClosed> out = r ? std::expected<T, WatchClosed>(std::move(**r))
                                        : std::expected<T, WatchClosed>(std::unexpected(r.error()));
  co_return out;
}

}  // namespace tesk
