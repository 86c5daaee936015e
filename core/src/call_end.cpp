#include "core/src/call_end.hpp"

#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/src/log.hpp"

namespace tesk::call_end {

// ---------------------------------------------------------------------------
// Readings

MicrophoneReading reading_of(const std::expected<bool, capture::TargetError>& input,
                             const std::optional<std::expected<bool, capture::TargetError>>& output, bool ended) {
  if (ended) return TargetGone{};
  if (!input) return Unreadable{input.error().text()};
  if (*input) return InputHeld{};
  if (!output) return Unreadable{"the output was not read"};
  if (!*output) return Unreadable{output->error().text()};
  return InputReleased{**output};
}

std::string describe(const MicrophoneReading& reading) {
  struct Text {
    std::string operator()(const InputHeld&) const { return "held"; }
    std::string operator()(const InputReleased& r) const {
      return std::string("released, output ") + (r.output_active ? "active" : "stopped");
    }
    std::string operator()(const TargetGone&) const { return "target ended"; }
    std::string operator()(const Unreadable& r) const { return "unreadable: " + r.text; }
  };
  return std::visit(Text{}, reading);
}

// ---------------------------------------------------------------------------
// The state

Step CallEnd::read(const MicrophoneReading& reading, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // An open question ends at its deadline whatever the reading says.
  if (state_ == State::Asked && now >= deadline_) {
    state_ = State::Closing;
    return Step::CloseSession;
  }
  const bool held = std::holds_alternative<InputHeld>(reading);
  const auto* released = std::get_if<InputReleased>(&reading);
  const bool gone = std::holds_alternative<TargetGone>(reading);
  switch (state_) {
    case State::Watching:
      if (held) state_ = State::Active;
      return gone ? Step::StopWatch : Step::Stay;
    case State::Active:
      if (released) state_ = State::ReleasedOnce;
      return gone ? Step::StopWatch : Step::Stay;
    case State::ReleasedOnce:
      if (held) {
        state_ = State::Active;
        return Step::Stay;
      }
      if (released && !released->output_active) {
        state_ = State::Asked;
        deadline_ = now + grace_;
        return Step::Ask;
      }
      return gone ? Step::StopWatch : Step::Stay;
    case State::Asked:
      if (held) {
        state_ = State::Active;
        return Step::Withdraw;
      }
      return Step::Stay;
    case State::Closing: return Step::Stay;
  }
  return Step::Stay;
}

bool CallEnd::continue_session() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Asked) return false;
    state_ = State::Watching;
  }
  log::info(log_target, "call end: the rep goes on, the question withdrawn");
  return true;
}

State CallEnd::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Clock::time_point> CallEnd::asked_until() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::Asked) return std::nullopt;
  return deadline_;
}

bool CallEnd::asked_or_closing() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Asked || state_ == State::Closing;
}

// ---------------------------------------------------------------------------
// The system's watch

SystemWatch::SystemWatch(capture::Target target, std::shared_ptr<Notification> wake)
    : target_(std::move(target)), wake_(std::move(wake)), listener_([w = wake_] { w->notify_one(); }) {}

MicrophoneReading SystemWatch::read() {
  listener_.follow(target_);
  const std::expected<bool, capture::TargetError> input = capture::active_on(target_.pid, true);
  std::optional<std::expected<bool, capture::TargetError>> output;
  if (input && !*input) output = capture::active_on(target_.pid, false);
  const bool ended = target_.has_ended();
  return reading_of(input, output, ended);
}

std::expected<std::unique_ptr<MicrophoneWatch>, capture::TargetError> SystemAppMicrophones::watch(
    const std::string& target) {
  auto resolved = capture::resolve_target(target);
  if (!resolved) return std::unexpected(resolved.error());
  auto wake = std::make_shared<Notification>();
  return std::make_unique<SystemWatch>(std::move(*resolved), std::move(wake));
}

// ---------------------------------------------------------------------------
// The task

namespace {

using Made = std::expected<std::unique_ptr<MicrophoneWatch>, capture::TargetError>;
// A reading and the watch handed back; no watch when the reading threw.
using Read = std::pair<std::unique_ptr<MicrophoneWatch>, MicrophoneReading>;

struct Run {
  std::shared_ptr<AppMicrophones> microphones;
  std::string target;
  Clock::duration interval;
  std::shared_ptr<CallEnd> state;
  CallEndSink sink;
  std::string last_logged;
  bool wake_logged = false;
};

// The pause between two readings: the interval, or a wake of the listener
// and a short delay, except right after the first release, when a wake
// would only hasten the reading that asks.
Async<void> wait_next(Run* run, std::shared_ptr<Notification> wake) {
  const bool released_once = run->state->state() == State::ReleasedOnce;
  if (wake && !released_once) {
    // The interval and the wake as two plain operations in one group, so the
    // one that loses is cancelled however soon the other ends.
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, run->interval);
    // A plain operation in a group has no executor of its own: without one
    // bound, the wake would complete through the system executor, a hop the
    // task's runtime does not wait for when it shuts down.
    auto waking = wake->async_notified(asio::bind_executor(ex, asio::deferred));
    auto ringing = timer.async_wait(asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(waking), std::move(ringing));
    auto [order, wake_error, timer_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    const bool woken = order[0] == 0 && !wake_error;
    if (woken) {
      auto pausing = sleep_for(wake_delay);
      co_await std::move(pausing);
      if (!run->wake_logged) {
        run->wake_logged = true;
        log::info(log_target, "call end: the listener woke the reading");
      }
    }
  } else {
    auto pausing = sleep_for(run->interval);
    co_await std::move(pausing);
  }
}

// Acts on one step; true when the task ends with it.
bool act(Run& run, Step step) {
  switch (step) {
    case Step::Ask:
      log::info(log_target, "call end: the app released the microphone, asking");
      if (run.sink.ask) run.sink.ask(run.state->grace());
      return false;
    case Step::Withdraw:
      log::info(log_target, "call end: the app took the microphone again, the question withdrawn");
      if (run.sink.withdraw) run.sink.withdraw();
      return false;
    case Step::CloseSession:
      log::info(log_target, "call end: the grace ended, the session closes");
      if (run.sink.close) run.sink.close();
      return true;
    case Step::StopWatch: log::info(log_target, "call end: the target ended, the watch ends"); return true;
    case Step::Stay: return false;
  }
  return false;
}

Async<void> run_watch(Run run) {
  // 1. The watch, on the blocking pool; a job that throws did not finish.
  auto make = [microphones = run.microphones, target = run.target]() -> std::optional<Made> {
    try {
      return microphones->watch(target);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto making = blocking(std::move(make));
  std::optional<Made> made = co_await std::move(making);
  std::unique_ptr<MicrophoneWatch> watch;
  if (!made) {
    log::warn(log_target, "call end: the session has no watch, the resolution did not finish");
  } else if (!*made) {
    log::warn(log_target, "call end: the session has no watch, the target did not resolve: " + made->error().text());
  } else {
    watch = std::move(**made);
  }
  bool done = !watch;
  // 2. The first reading follows at once.
  std::shared_ptr<Notification> wake = watch ? watch->wake() : nullptr;
  MicrophoneReading last = Unreadable{"no reading yet"};
  while (!done) {
    // 3. The reading, the watch moving into the job and back.
    auto job = [w = std::move(watch)]() mutable -> Read {
      try {
        MicrophoneReading reading = w->read();
        return Read{std::move(w), std::move(reading)};
      } catch (...) {
        return Read{nullptr, Unreadable{"the reading did not finish"}};
      }
    };
    auto reading_job = blocking(std::move(job));
    MicrophoneReading reading = Unreadable{"the reading outlasted the grace"};
    const std::optional<Clock::time_point> until = run.state->asked_until();
    if (until && *until <= Clock::now()) {
      // The grace is over before the reading: it is not even started.
      (void)reading_job;
    } else if (until) {
      // An open question: the deadline wins over a reading that hangs.
      auto bounded = with_timeout(std::move(reading_job), *until - Clock::now());
      std::expected<Read, TimedOut> answer = co_await std::move(bounded);
      if (answer) {
        watch = std::move(answer->first);
        reading = std::move(answer->second);
      }
    } else {
      Read answer = co_await std::move(reading_job);
      watch = std::move(answer.first);
      reading = std::move(answer.second);
    }
    // 4. The reading's text, once while it stays the same.
    const std::string text = describe(reading);
    if (text != run.last_logged) {
      log::info(log_target, "call end: " + text);
      run.last_logged = text;
    }
    // 5. The state machine, then what it asks for.
    const Step step = run.state->read(reading, Clock::now());
    last = reading;
    done = act(run, step);
    if (!done && watch) {
      // 6. The pause, then the next reading.
      auto pausing = wait_next(&run, wake);
      co_await std::move(pausing);
    } else if (!done) {
      // 7. The watch is lost: an open question still closes at its deadline.
      done = true;
      const std::optional<Clock::time_point> open_until = run.state->asked_until();
      if (open_until) {
        auto pausing = sleep_for(*open_until - Clock::now());
        co_await std::move(pausing);
        if (run.state->read(last, Clock::now()) == Step::CloseSession) (void)act(run, Step::CloseSession);
      }
    }
  }
}

}  // namespace

CallEndTask CallEndTask::spawn(const Executor& executor, std::shared_ptr<AppMicrophones> microphones,
                               std::string target, Clock::duration interval, Clock::duration grace,
                               CallEndSink sink) {
  CallEndTask out;
  out.state_ = std::make_shared<CallEnd>(grace);
  Run run{std::move(microphones), std::move(target), interval, out.state_, std::move(sink), {}, false};
  out.task_ = tesk::spawn(executor, run_watch(std::move(run)));
  return out;
}

void CallEndTask::stop() {
  task_.stop();
  task_ = Task<void>{};
}

bool CallEndTask::continue_session() const { return state_ && state_->continue_session(); }

}  // namespace tesk::call_end
