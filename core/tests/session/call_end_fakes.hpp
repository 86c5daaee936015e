// A scripted microphone watch for the call-end task: each reading comes from
// a queue the test fills; with the queue empty a reading waits (a hung
// reading) unless a standing answer is set. Closing the script ends every
// waiting reading, so no pool thread stays blocked after a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/call_end.hpp"

namespace session_test {

using Reading = tesk::call_end::MicrophoneReading;

struct Script {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Reading> readings;
  std::optional<Reading> otherwise;  // the answer while the queue is empty
  bool closed = false;
  bool throws = false;  // the next reading throws (now, or once it waits)
  int started = 0, done = 0;
  std::vector<std::chrono::steady_clock::time_point> started_at;

  void push(std::vector<Reading> more) {
    std::lock_guard lock(mutex);
    for (auto& r : more) readings.push_back(std::move(r));
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    cv.notify_all();
  }
  // Waits until `n` readings have started (the task is at its n-th reading).
  bool wait_started(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return started >= n; });
  }
  bool wait_done(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return done >= n; });
  }
  // Closes the script and waits until every reading has returned, and a
  // little more for its answer to leave the pool thread: a reading's answer
  // must never arrive after the runtime that waited for it is gone.
  void close_and_drain() {
    close();
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return done >= started; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int count() {
    std::lock_guard lock(mutex);
    return started;
  }
  void set(std::function<void(Script&)> change) {
    std::lock_guard lock(mutex);
    change(*this);
    cv.notify_all();
  }
  Reading read() {
    std::unique_lock lock(mutex);
    ++started;
    started_at.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    cv.wait(lock, [&] { return closed || throws || !readings.empty() || otherwise; });
    if (throws) {
      throws = false;
      ++done;
      cv.notify_all();
      throw std::runtime_error("the audio layer went away");
    }
    Reading out = tesk::call_end::Unreadable{"closed"};
    if (!readings.empty()) {
      out = std::move(readings.front());
      readings.pop_front();
    } else if (otherwise) {
      out = *otherwise;
    }
    ++done;
    cv.notify_all();
    return out;
  }
};

class ScriptedWatch final : public tesk::call_end::MicrophoneWatch {
 public:
  ScriptedWatch(std::shared_ptr<Script> script, std::shared_ptr<tesk::Notification> wake)
      : script_(std::move(script)), wake_(std::move(wake)) {}
  Reading read() override { return script_->read(); }
  std::shared_ptr<tesk::Notification> wake() override { return wake_; }

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<tesk::Notification> wake_;
};

class ScriptedMicrophones final : public tesk::call_end::AppMicrophones {
 public:
  std::expected<std::unique_ptr<tesk::call_end::MicrophoneWatch>, tesk::capture::TargetError> watch(
      const std::string& target) override {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    if (throws) throw std::runtime_error("the process list went away");
    if (error) return std::unexpected(*error);
    return std::make_unique<ScriptedWatch>(script, with_wake ? wake : nullptr);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<tesk::Notification> wake = std::make_shared<tesk::Notification>();
  bool with_wake = true;
  std::optional<tesk::capture::TargetError> error;
  bool throws = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

// What the task told its sink, each call with the number of readings done
// when it came ("ask 120000 @3", "withdraw @4", "close @6").
struct SinkLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> calls;

  tesk::call_end::CallEndSink sink(std::shared_ptr<Script> script, std::shared_ptr<SinkLog> self) {
    auto note = [script, self](std::string what) {
      int done = 0;
      {
        std::lock_guard lock(script->mutex);
        done = script->done;
      }
      std::lock_guard lock(self->mutex);
      self->calls.push_back(what + " @" + std::to_string(done));
      self->cv.notify_all();
    };
    tesk::call_end::CallEndSink out;
    out.ask = [note](tesk::call_end::Clock::duration grace) {
      note("ask " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()));
    };
    out.withdraw = [note] { note("withdraw"); };
    out.close = [note] { note("close"); };
    return out;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool wait_calls(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
};

}  // namespace session_test
