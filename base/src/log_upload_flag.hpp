// Carrying the log facade's per-thread upload-suppression flag through a
// coroutine, whose steps may run on different worker threads.
//
//   // note the calling thread's flag now; every step of `attempt` runs with
//   // the flag set to that value and the thread's own value put back after
//   auto conn = co_await tesk::log::keep_upload_flag(open_connection(...));
//
//   // every step of `upload` runs with the flag set
//   co_await tesk::log::with_upload_suppressed(send_upload(...));
//
// Both run the work on an executor adapter around the caller's executor
// (UploadFlagExecutor) that wraps each resumption in SuppressUpload, so
// completions that arrive from other threads (timers, sockets, the HTTP
// client's thread, the blocking pool) resume under the flag too. Cancellation
// of the caller reaches the work.
//
// Never keep a SuppressUpload guard alive across a co_await: the coroutine
// may resume on another thread, leaving the flag set on the first one. Set
// the flag for the steps of a coroutine with these helpers instead.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.hpp"

namespace tesk::log {

template <class Inner>
class UploadFlagExecutor {
 public:
  UploadFlagExecutor(Inner inner, bool suppressed) noexcept : inner_(std::move(inner)), suppressed_(suppressed) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([f = std::forward<F>(f), flag = suppressed_]() mutable {
      SuppressUpload scope(flag);
      std::move(f)();
    });
  }

  friend bool operator==(const UploadFlagExecutor& a, const UploadFlagExecutor& b) noexcept {
    return a.suppressed_ == b.suppressed_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const UploadFlagExecutor& a, const UploadFlagExecutor& b) noexcept { return !(a == b); }

  template <class P>
  auto query(const P& p) const noexcept -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> UploadFlagExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), suppressed_};
  }
  template <class P>
  auto prefer(const P& p) const
      -> UploadFlagExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), suppressed_};
  }

  const Inner& inner() const noexcept { return inner_; }
  bool suppressed() const noexcept { return suppressed_; }

 private:
  Inner inner_;
  bool suppressed_;
};

// Runs `work` with the upload flag set to `suppressed` around every step.
// The caller goes on after a fresh hop onto its own executor, so its own
// steps never run inside the work's flag (a completion may otherwise resume
// it inline, within the work's last step).
template <class T>
boost::asio::awaitable<T> with_upload_flag(bool suppressed, boost::asio::awaitable<T> work) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor flagged = UploadFlagExecutor<boost::asio::any_io_executor>(ex, suppressed);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await boost::asio::co_spawn(flagged, std::move(work), boost::asio::use_awaitable);
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await boost::asio::co_spawn(flagged, std::move(work), boost::asio::use_awaitable));
    } catch (...) {
      error = std::current_exception();
    }
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

// Notes the calling thread's flag and runs `work` under it.
template <class T>
boost::asio::awaitable<T> keep_upload_flag(boost::asio::awaitable<T> work) {
  return with_upload_flag(upload_suppressed(), std::move(work));
}

// Runs `work` with the flag set.
template <class T>
boost::asio::awaitable<T> with_upload_suppressed(boost::asio::awaitable<T> work) {
  return with_upload_flag(true, std::move(work));
}

}  // namespace tesk::log
