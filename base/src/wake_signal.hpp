// A binary semaphore that goes to sleep at once. The standard library's
// semaphore spins and yields the processor before it sleeps; for a thread
// that waits about 100 ms at a time, on a loaded machine, those yields cost
// more than the wait.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tesk {

class WakeSignal {
 public:
  // Sets the signal (once, however often it is called) and wakes a waiter.
  void release() {
    if (set_.exchange(1, std::memory_order_release) == 0)
      ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Takes the signal, waiting for it at most `wait`.
  bool try_acquire_for(std::chrono::nanoseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (take()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec limit{time_t(seconds.count()), long((left - seconds).count())};
      sleep_while_clear(&limit);
    }
  }
  void acquire() {
    while (!take()) sleep_while_clear(nullptr);
  }

 private:
  bool take() { return set_.exchange(0, std::memory_order_acquire) == 1; }
  // Returns at once if the signal is set; otherwise when woken, at the limit,
  // or on a signal handler: every caller looks again.
  void sleep_while_clear(const timespec* limit) {
    ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 0, limit, nullptr, 0);
  }
  std::uint32_t* word() { return reinterpret_cast<std::uint32_t*>(&set_); }

  static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> set_{0};
};

}  // namespace tesk
