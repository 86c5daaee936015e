// A cell filled at most once, by the first successful initialisation.
//
//   tesk::OnceCell<PageConfig> page_config;
//   auto cfg = co_await page_config.get_or_try_init(fetch_config);
//   // fetch_config: a callable returning Async<std::expected<PageConfig, E>>
//
// Filling runs under one permit: callers that arrive while an initialisation
// runs wait for it; when it succeeds they all get its value, when it fails
// the failure goes to its own caller only, nothing is kept, and the next
// waiter runs its own initialisation. A caller stopped while initialising
// gives the permit back.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/src/async_mutex.hpp"

namespace tesk {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, if filled.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool is_filled() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  // Fills the cell unless it is already filled; returns whether it did.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  // `init()` returns Async<std::expected<T, E>>.
  template <class F>
  auto get_or_try_init(F init) -> boost::asio::awaitable<
      std::expected<T, typename std::invoke_result_t<F&>::value_type::error_type>> {
    using E = typename std::invoke_result_t<F&>::value_type::error_type;
    if (auto v = get()) co_return std::expected<T, E>(std::move(*v));
    auto permit = co_await permit_.lock();
    if (auto v = get()) co_return std::expected<T, E>(std::move(*v));
    std::expected<T, E> made = co_await init();
    if (made) {
      std::lock_guard lock(mutex_);
      value_ = *made;
    }
    co_return made;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  AsyncMutex permit_;
};

}  // namespace tesk
