// The call-end watch: one task per live session that notices when the call
// application lets go of the microphone, asks the rep whether the call has
// ended and closes the session itself when nobody answers within the grace.
//
//   auto task = CallEndTask::spawn(executor, microphones, "Call", 1s, 120s, sink);
//   if (task.continue_session()) ...   // the rep goes on: the question withdrawn
//   task.stop();                       // the session leaves the live slot
//
// A call is taken as over when the application was seen holding the
// microphone, then released it, and at a later reading still has it released
// while its sound output is stopped. Log lines go to "tesk_lib::call_end".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/notify.hpp"
#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "capture/src/sessions.hpp"
#include "capture/src/target.hpp"

namespace tesk::call_end {

inline constexpr std::string_view log_target = "tesk_lib::call_end";
using Clock = std::chrono::steady_clock;
// The pause after a wake of the listener before the reading it asks for.
inline constexpr std::chrono::milliseconds wake_delay{100};

// ---------------------------------------------------------------------------
// Readings

struct InputHeld {
  friend bool operator==(const InputHeld&, const InputHeld&) = default;
};
struct InputReleased {
  bool output_active = false;
  friend bool operator==(const InputReleased&, const InputReleased&) = default;
};
struct TargetGone {
  friend bool operator==(const TargetGone&, const TargetGone&) = default;
};
struct Unreadable {
  std::string text;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
using MicrophoneReading = std::variant<InputHeld, InputReleased, TargetGone, Unreadable>;

// From the three probes of one reading: the input use, the output use (read
// only after a clean "no input") and whether the target has ended.
MicrophoneReading reading_of(const std::expected<bool, capture::TargetError>& input,
                             const std::optional<std::expected<bool, capture::TargetError>>& output, bool ended);
// "held", "released, output active", "released, output stopped",
// "target ended", "unreadable: " + why.
std::string describe(const MicrophoneReading& reading);

// ---------------------------------------------------------------------------
// The state of one watch

enum class Step { Stay, Ask, Withdraw, CloseSession, StopWatch };
enum class State { Watching, Active, ReleasedOnce, Asked, Closing };

// Shared between the task and the session controller; every call takes the
// state's own mutex and never waits.
class CallEnd {
 public:
  explicit CallEnd(Clock::duration grace) : grace_(grace) {}
  // One reading at `now`: the state moves and the task is told what to do.
  Step read(const MicrophoneReading& reading, Clock::time_point now);
  // The rep goes on: an open question is withdrawn (true), else nothing.
  bool continue_session();
  State state() const;
  // The deadline of the open question, if one is open.
  std::optional<Clock::time_point> asked_until() const;
  // Whether the question is open or the grace has passed: then a lost target
  // or a failed capture leaves the end of the session to the question.
  bool asked_or_closing() const;
  Clock::duration grace() const { return grace_; }

 private:
  mutable std::mutex mutex_;
  State state_ = State::Watching;
  Clock::time_point deadline_{};
  const Clock::duration grace_;
};

// ---------------------------------------------------------------------------
// Ports

// One target's microphone use. `read` blocks (it runs on the blocking pool,
// one at a time); `wake` fires when the system reports a change.
class MicrophoneWatch {
 public:
  virtual ~MicrophoneWatch() = default;
  virtual MicrophoneReading read() = 0;
  virtual std::shared_ptr<Notification> wake() = 0;
};

class AppMicrophones {
 public:
  virtual ~AppMicrophones() = default;
  // Blocking: the target resolved and its watch made.
  virtual std::expected<std::unique_ptr<MicrophoneWatch>, capture::TargetError> watch(const std::string& target) = 0;
};

// The system's answer: the resolved target's process tree, read through the
// capture library, with an input listener that wakes the watch.
class SystemWatch final : public MicrophoneWatch {
 public:
  SystemWatch(capture::Target target, std::shared_ptr<Notification> wake);
  MicrophoneReading read() override;
  std::shared_ptr<Notification> wake() override { return wake_; }

 private:
  capture::Target target_;
  std::shared_ptr<Notification> wake_;
  capture::InputListener listener_;
};

class SystemAppMicrophones final : public AppMicrophones {
 public:
  std::expected<std::unique_ptr<MicrophoneWatch>, capture::TargetError> watch(const std::string& target) override;
};

// What the watch tells the session: ask (with the grace), withdraw, close.
struct CallEndSink {
  std::function<void(Clock::duration)> ask;
  std::function<void()> withdraw;
  std::function<void()> close;
};

// ---------------------------------------------------------------------------
// The task

class CallEndTask {
 public:
  // Starts watching `target` (a process name) on `executor`: a reading every
  // `interval`, a question open for `grace`.
  static CallEndTask spawn(const Executor& executor, std::shared_ptr<AppMicrophones> microphones, std::string target,
                           Clock::duration interval, Clock::duration grace, CallEndSink sink);
  // Ends the task; its sink is dropped without a call.
  void stop();
  // Withdraws an open question; true when there was one.
  bool continue_session() const;
  const std::shared_ptr<CallEnd>& state() const { return state_; }
  // Test support: the task's end.
  const Task<void>& task() const { return task_; }

 private:
  std::shared_ptr<CallEnd> state_;
  Task<void> task_;
};

}  // namespace tesk::call_end
