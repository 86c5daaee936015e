// Runs a function on a main thread from a test's own thread and waits for its
// result: for tests that drive a real main loop from outside it.
#pragma once

#include <future>
#include <type_traits>

#include "base/src/runtime.hpp"

namespace tesk::testkit {

template <class F>
auto wait_on(tesk::MainThread& main, F fn) {
  using R = decltype(fn());
  std::promise<R> p;
  auto f = p.get_future();
  main.post([&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      p.set_value();
    } else {
      p.set_value(fn());
    }
  });
  return f.get();
}

}  // namespace tesk::testkit
