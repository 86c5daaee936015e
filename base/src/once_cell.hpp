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
    // One co_return at the end and no co_return inside a scope that holds
    // the permit: g++ 12 has destroyed such locals twice.
    std::optional<std::expected<T, E>> result;
    std::optional<T> cached = get();
    if (cached) {
      result.emplace(std::move(*cached));
    } else {
      AsyncMutex::Guard permit = co_await permit_.lock();
      cached = get();
      if (cached) {
        result.emplace(std::move(*cached));
      } else {
        result.emplace(co_await init());
        if (*result) {
          std::lock_guard lock(mutex_);
          value_ = **result;
        }
      }
      permit.unlock();
    }
    co_return std::move(*result);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  AsyncMutex permit_;
};

}  // namespace tesk
