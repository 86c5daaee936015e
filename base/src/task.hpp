// Tasks: coroutines started on a strand of their own, with a handle that can
// stop them and be awaited; bounded waits; sleeping.
//
//   auto task = tesk::spawn(executor, work(args));  // starts at once
//   task.stop();                                    // from any thread
//   auto result = co_await task.join();             // std::expected<T, JoinError>
//
// Stopping delivers terminal cancellation to the operation the task awaits
// (a timer, a socket, a watch, a lock, a blocking call ...): that co_await
// throws boost::system::system_error(operation_aborted), the coroutine
// unwinds (destructors run) and none of its remaining steps runs. A task that
// awaits an operation without cancellation support stops at its next
// co_await instead. Dropping the handle leaves the task running (detached).
//
//   auto r = co_await tesk::with_timeout(fetch(), 3s);  // std::expected<T, TimedOut>
//
// A bounded wait gives up when the time is over: the work is cancelled as a
// stopped task's would be, its destructors have run when with_timeout returns,
// and TimedOut comes back. An exception of the work is rethrown.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/src/runtime.hpp"
#include "base/src/wait_queue.hpp"

namespace tesk {

// Why a task ended without its result.
struct JoinError {
  enum class Kind { Stopped, Failed };
  Kind kind;
  std::exception_ptr exception;  // Failed: what the task threw
  bool stopped() const { return kind == Kind::Stopped; }
};
inline std::string variant_name(const JoinError& e) { return e.stopped() ? "Stopped" : "Failed"; }

// True when `e` is the exception a cancelled operation throws.
inline bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

template <class T>
struct TaskState {
  using V = Value<T>;
  explicit TaskState(Executor s) : strand(std::move(s)), queue(std::make_shared<std::mutex>()) {}
  Executor strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  WaitQueue queue;                          // joiners; its mutex guards the fields below
  std::atomic<bool> stop_requested{false};
  std::optional<std::expected<V, JoinError>> result;
  bool moved_out = false;

  void finish(std::exception_ptr e, std::optional<V> value) {
    WaitQueue::Taken joiners;  // woken after the lock is released
    std::lock_guard lock(queue.mutex());
    if (e) {
      bool stopped = stop_requested.load() && is_cancellation(e);
      result.emplace(std::unexpected(JoinError{stopped ? JoinError::Kind::Stopped : JoinError::Kind::Failed, e}));
    } else {
      result.emplace(std::move(*value));
    }
    joiners = queue.take_all();
  }
};

template <class T>
Async<T> run_task(std::shared_ptr<TaskState<T>> state, Async<T> work) {
  // A stop that came before the first step skips the task entirely.
  if (state->stop_requested.load()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    T result = co_await std::move(work);
    co_return result;
  }
}

}  // namespace detail

template <class T = void>
class Task {
 public:
  using Result = std::expected<T, JoinError>;
  Task() = default;

  // Asks the task to stop; does not wait. No effect once it has ended.
  void stop() const {
    if (!state_) return;
    state_->stop_requested.store(true);
    boost::asio::post(state_->strand, [s = state_] {
      bool ended;
      {
        std::lock_guard lock(s->queue.mutex());
        ended = s->result.has_value();
      }
      if (!ended) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->queue.mutex());
    return state_->result.has_value();
  }

  // Waits for the end. Several joiners each get a copy of the result (a
  // result that cannot be copied goes to the first joiner only; later ones
  // get Failed without an exception).
  Async<Result> join() const {
    auto s = state_;
    auto ended = s->queue.async_wait([&s] { return s->result.has_value(); });
    co_await std::move(ended);
    Result out = take(*s);
    co_return out;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  static Result take(detail::TaskState<T>& s) {
    std::lock_guard lock(s.queue.mutex());
    auto& r = *s.result;
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<T>) {
      return Result{};
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return Result{*r};
    } else {
      if (s.moved_out) return std::unexpected(JoinError{JoinError::Kind::Failed, nullptr});
      s.moved_out = true;
      return Result{std::move(*r)};
    }
  }
  template <class U>
  friend Task<U> spawn(const Executor&, Async<U>);
  explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` on a new strand over `executor`.
template <class T>
Task<T> spawn(const Executor& executor, Async<T> work) {
  using V = detail::Value<T>;
  auto state = std::make_shared<detail::TaskState<T>>(boost::asio::make_strand(executor));
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(state->strand, detail::run_task<T>(state, std::move(work)),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr e) {
                            state->finish(e, e ? std::optional<V>{} : std::optional<V>{V{}});
                          }));
  } else {
    boost::asio::co_spawn(state->strand, detail::run_task<T>(state, std::move(work)),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr e, T value) {
                            state->finish(e, e ? std::optional<V>{} : std::optional<V>{std::move(value)});
                          }));
  }
  return Task<T>(std::move(state));
}

struct TimedOut {};
inline std::string variant_name(const TimedOut&) { return "TimedOut"; }

namespace detail {

// What a bounded work gave, and whether it ended before any cancellation
// reached it.
template <class T>
struct Ended {
  std::optional<Value<T>> value;
  bool uncancelled = false;
};

template <class T>
Async<Ended<T>> ended_before_cancel(Async<T> work) {
  Ended<T> out;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    out.value.emplace();
  } else {
    out.value.emplace(co_await std::move(work));
  }
  auto state = co_await boost::asio::this_coro::cancellation_state;
  out.uncancelled = state.cancelled() == boost::asio::cancellation_type::none;
  co_return out;
}

}  // namespace detail

// Waits for `work` at most `limit` (see the top of this file). Work that
// ended before the timer's cancellation reached it is never thrown away,
// whichever of the two completions is seen first: a receive whose item was
// already taken off its channel hands the item over. Work that answers the
// cancellation with a value of its own counts as timed out.
template <class T>
Async<std::expected<T, TimedOut>> with_timeout(Async<T> work, std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // Named, not temporaries of the co_await expression (g++ 12 mishandles
  // those with non-trivial destructors).
  auto watched = detail::ended_before_cancel<T>(std::move(work));
  auto run = asio::co_spawn(ex, std::move(watched), asio::deferred);
  auto ring = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(run), std::move(ring));
  auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, ended, timer_error] = co_await std::move(waiting);
  const bool timer_first = order[0] == 1;
  std::optional<std::expected<T, TimedOut>> out;
  if (!error && (!timer_first || ended.uncancelled)) {
    if constexpr (std::is_void_v<T>) {
      out.emplace();
    } else {
      out.emplace(std::move(*ended.value));
    }
  } else if (error && !(timer_first && is_cancellation(error))) {
    std::rethrow_exception(error);
  } else {
    if (timer_error) throw boost::system::system_error(timer_error);
    out.emplace(std::unexpected(TimedOut{}));
  }
  std::expected<T, TimedOut> result = std::move(*out);
  co_return result;
}

// Suspends for `d` (cancellable).
inline Async<void> sleep_for(std::chrono::steady_clock::duration d) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, d);
  auto ringing = timer.async_wait(boost::asio::use_awaitable);
  co_await std::move(ringing);
}

}  // namespace tesk
