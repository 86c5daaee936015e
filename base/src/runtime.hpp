// The async runtime: a multi-threaded io_context for tasks, a blocking pool
// for file, process-list, device and dialog work, and the "main thread"
// executor interface (the window framework's event loop).
//
// Coroutines are boost::asio::awaitable<T> (alias tesk::Async<T>). Start them
// with tesk::spawn (task.hpp), which gives each task a strand of its own: a
// task's steps never run at the same time, and stopping it is safe from any
// thread. Code that co_spawns by hand onto the multi-threaded executor must
// use a strand too, or the primitives' cancellation may race.
//
//   tesk::Runtime rt(4);                       // four worker threads
//   auto handle = tesk::spawn(rt.executor(), some_coroutine(args));
//   int n = rt.block_on(other_coroutine());    // from a plain thread (tests, main)
//
//   // inside a coroutine: run a blocking call on the blocking pool and
//   // resume on the coroutine's own executor with its result (or exception)
//   auto read = [path] { return read_file(path); };
//   auto text = co_await tesk::blocking(std::move(read));
//
// g++ 12 miscompiles some coroutine shapes; the primitives here avoid them
// and so should their users:
// - temporaries with non-trivial destructors (a lambda that captures a
//   std::string or a shared_ptr, a std::string argument) inside a co_await
//   expression: name them first, as above, then co_await;
// - co_return inside `if (auto v = ...)` or inside a scope that holds a
//   guard (a once cell's second caller crashed in its permit's destructor):
//   keep the result in a local and end the body in one co_return;
// - lambdas with captures as coroutines: use functions taking parameters
//   by value.
//
//   // inside a coroutine: run something on the main thread and get its result
//   co_await tesk::on_main(main_thread, [] { window.show(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/wait_queue.hpp"

namespace tesk {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Async = boost::asio::awaitable<T>;

// Workers that run tasks. Stopping (or destroying) the runtime stops the
// io_context and joins the workers; tasks still suspended are destroyed with
// the io_context (their destructors run).
class Runtime {
 public:
  // threads == 0: one per hardware thread (at least 2).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  // A new strand over the workers.
  Executor strand() { return boost::asio::make_strand(context_); }
  boost::asio::io_context& context() { return context_; }
  std::size_t threads() const { return workers_.size(); }

  // Runs `work` on a strand of this runtime and blocks the calling thread
  // (never a worker) until it ends; its exception is rethrown here.
  template <class T>
  T block_on(Async<T> work) {
    // The promise is shared with the completion: the waiting thread may wake
    // and return while the worker is still inside set_value.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(strand(), std::move(work), [promise](std::exception_ptr e) {
        if (e) promise->set_exception(e); else promise->set_value();
      });
    } else {
      boost::asio::co_spawn(strand(), std::move(work), [promise](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e); else promise->set_value(std::move(value));
      });
    }
    return future.get();
  }

  // Stops the workers and joins them (never call it from a worker). Work
  // handed to a stopped runtime never runs, and posting does not fail by
  // itself: callers that may spawn late check stopped() first.
  void stop();
  bool stopped() const { return context_.stopped(); }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

// The blocking pool: threads made on demand (up to a limit) that end after a
// while without work. Jobs never run on the runtime's workers.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  explicit BlockingPool(std::size_t max_threads = 64, std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~BlockingPool();  // waits for running jobs, drops queued ones
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(Job job);
  // The pool that tesk::blocking uses; lives for the whole process.
  static BlockingPool& shared();

 private:
  void worker();
  std::mutex mutex_;
  std::condition_variable cv_, ended_;
  std::deque<Job> jobs_;
  std::size_t max_threads_, threads_ = 0, idle_ = 0;
  std::chrono::milliseconds idle_time_;
  bool stopping_ = false;
};

// "The main thread": the thread that runs the window framework's event loop.
// The framework layer implements it over its loop; tests use PumpedMainThread.
class MainThread {
 public:
  using Job = std::move_only_function<void()>;
  virtual ~MainThread() = default;
  // Queues `job` to run on the main thread, after the jobs queued before it.
  // Callable from any thread.
  virtual void post(Job job) = 0;
  // Whether the calling thread is the main thread.
  virtual bool is_current() const = 0;
};

// A main thread for tests: jobs run when the test thread pumps.
class PumpedMainThread final : public MainThread {
 public:
  PumpedMainThread();  // the constructing thread is the main thread
  void post(Job job) override;
  bool is_current() const override;
  // Runs the queued jobs (also those they queue), returns how many ran.
  std::size_t pump();
  // Pumps until `done()` holds, waiting for jobs in between; false when
  // `limit` passed first. A generous limit only guards against a hang.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::thread::id owner_;
};

namespace detail {

template <class R>
using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// A completion parked outside the runtime (on the blocking pool, the main
// thread) until its work ends.
class Parked {
 public:
  virtual ~Parked() = default;
  // Destroys the completion without running it.
  virtual void drop() = 0;
};

// The completions parked by the coroutines of one io_context. A context that
// goes before their work ends drops them as it shuts down, while the strands
// and the scheduler they refer to still exist (services shut down newest
// first); work that ends later finds nothing to complete.
class ParkedCompletions final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ParkedCompletions(boost::asio::execution_context& context) : service(context) {}

  void park(const std::shared_ptr<Parked>& parked) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        std::erase_if(parked_, [](const std::weak_ptr<Parked>& p) { return p.expired(); });
        parked_.push_back(parked);
        return;
      }
    }
    parked->drop();
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Parked>> all;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      all = std::move(parked_);
    }
    for (auto& p : all) {
      if (auto live = p.lock()) live->drop();
    }
  }
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Parked>> parked_;
};

// Runs `fn` elsewhere (through `submit`) and completes the awaiting handler
// on its own executor with the result. When the awaiting operation is
// cancelled, the caller resumes at once with operation_aborted and the
// result of `fn`, whenever it comes, is dropped.
template <class F, class Submit>
auto run_elsewhere(F fn, Submit submit) {
  using R = std::invoke_result_t<F&>;
  using V = Value<R>;
  using Sig = void(std::exception_ptr, std::optional<V>);
  using Handler = std::move_only_function<Sig>;
  // The completion runs (it only posts) under the mutex, so that a context
  // dropping it never overlaps a post into it.
  struct Pending final : Parked {
    std::mutex mutex;
    std::optional<Handler> handler;
    void complete(std::exception_ptr error, std::optional<V> value) {
      std::lock_guard lock(mutex);
      if (!handler) return;
      Handler h = std::move(*handler);
      handler.reset();
      h(std::move(error), std::move(value));
    }
    void drop() override {
      std::optional<Handler> h;
      std::lock_guard lock(mutex);
      h = std::move(handler);
      handler.reset();
    }
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Sig>(
      [](auto handler, F fn, Submit submit) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto& context = boost::asio::query(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::context);
        auto pending = std::make_shared<Pending>();
        pending->handler.emplace(erase_handler<std::exception_ptr, std::optional<V>>(std::move(handler)));
        boost::asio::use_service<ParkedCompletions>(context).park(pending);
        if (slot.is_connected()) {
          slot.assign([pending](boost::asio::cancellation_type) {
            pending->complete(
                std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                std::optional<V>{});
          });
        }
        submit([pending, fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          std::optional<V> value;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          pending->complete(error, std::move(value));
        });
      },
      boost::asio::use_awaitable, std::move(fn), std::move(submit));
}

}  // namespace detail

// Runs `fn` on the blocking pool; the coroutine resumes on its own executor
// with fn's result, or fn's exception is rethrown in it. When the awaiting
// task is stopped (or a bounded wait around it ends), the coroutine goes on
// at once and fn's result is dropped; fn itself runs to its end.
template <class F>
Async<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto op = detail::run_elsewhere(std::move(fn), [](BlockingPool::Job job) { BlockingPool::shared().submit(std::move(job)); });
  if constexpr (std::is_void_v<R>) {
    co_await std::move(op);
  } else {
    auto value = co_await std::move(op);
    co_return std::move(*value);
  }
}

// Runs `fn` on the main thread and resumes with its result, as blocking().
template <class F>
Async<std::invoke_result_t<F&>> on_main(MainThread& main, F fn) {
  using R = std::invoke_result_t<F&>;
  auto op = detail::run_elsewhere(std::move(fn), [&main](MainThread::Job job) { main.post(std::move(job)); });
  if constexpr (std::is_void_v<R>) {
    co_await std::move(op);
  } else {
    auto value = co_await std::move(op);
    co_return std::move(*value);
  }
}

}  // namespace tesk
