/*
 * Runs work on three kinds of thread: workers sharing one io_context, detached threads started on
 * demand for blocking jobs, and whichever thread pumps a queue. In both job queues a job is moved
 * out under the mutex and called with it released, so it may queue more jobs without deadlocking.
 * At shutdown the runtime joins its workers, while the pool, whose threads are detached, waits for
 * its thread count to reach zero.
 */
#include "base/src/runtime.hpp"

#include <algorithm>
#include <string>

#include "base/src/thread_name.hpp"

namespace tesk {

Runtime::Runtime(std::size_t threads) : guard_(boost::asio::make_work_guard(context_)) {
  // hardware_concurrency() may return 0 when the count is unknown; max then gives 2 workers.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, i] {
      set_thread_name("tesk-worker-" + std::to_string(i));
      context_.run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  context_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_time_(idle) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  jobs_.clear();
  cv_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

BlockingPool& BlockingPool::shared() {
  // Never destroyed: jobs may still run while the process exits.
  static BlockingPool* pool = new BlockingPool(512);
  return *pool;
}

void BlockingPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // An idle worker stays counted until it wakes, so idle_ is compared with the whole queue: with
  // one idle, a first job gives 1 >= 1 and wakes it, while a quick second gives 1 >= 2 and starts
  // a thread if the limit allows.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
}

void BlockingPool::worker() {
  set_thread_name("tesk-blocking");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, idle_time_, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!got || stopping_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  --threads_;
  // Notified with the mutex held, so the destructor cannot finish its wait and destroy ended_
  // during this call.
  ended_.notify_all();
}

PumpedMainThread::PumpedMainThread() : owner_(std::this_thread::get_id()) {}

void PumpedMainThread::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

bool PumpedMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

std::size_t PumpedMainThread::pump() {
  std::size_t ran = 0;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

bool PumpedMainThread::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!jobs_.empty()) continue;
    // Wake at least now and then: `done` may turn true without a job.
    auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    cv_.wait_until(lock, until, [this] { return !jobs_.empty(); });
    // Jobs still queued at the deadline get another pump() before the final answer.
    if (std::chrono::steady_clock::now() >= deadline && jobs_.empty()) {
      lock.unlock();
      return done();
    }
  }
}

std::size_t PumpedMainThread::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace tesk
