// The session controller's world: the real organization controller over a
// scripted sign-in and the loopback service kit with its session routes, the
// audio test over fakes (or the simulated audio world), a recording window
// port and a recording turn task.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/session_controller.hpp"
#include "core/tests/account/account_fixture.hpp"
#include "core/tests/audiotest/fakes.hpp"
#include "core/tests/session/call_end_fakes.hpp"
#include "testkit/service_kit.hpp"
#include "testkit/session_routes.hpp"

namespace session_test {

using namespace tesk;
using namespace std::chrono_literals;
using testkit::Response;
using testkit::SessionRoutes;

// Drops what the organization controller publishes. The rig writes the organization state itself
// and has no use for the notifications.
struct NoSink final : OrganizationSink {
  void publish(const OrganizationState&) override {}
};

// Every capture event the turn task received, and what the controller asked of it.
class RecordingTurns final : public SessionTurns, public std::enable_shared_from_this<RecordingTurns> {
 public:
  explicit RecordingTurns(TurnTaskSpec s) : spec(std::move(s)) {}
  CaptureCallback sink() override {
    // The callback holds the task weakly, so it does not keep the task alive and drops events that
    // arrive after the task is gone. shared_from_this() needs an object already owned by a
    // shared_ptr, which is why the rig creates the task with make_shared.
    std::weak_ptr<RecordingTurns> self = shared_from_this();
    return [self](capture::CaptureEvent event) {
      if (auto me = self.lock()) {
        // A block counts twice, here and in `events`, so `events` is the total over all kinds.
        if (std::holds_alternative<capture::event::Block>(event)) ++me->blocks;
        ++me->events;
      }
    };
  }
  void start() override { started = true; }
  void receipts(std::vector<display::Receipt> list) override {
    std::lock_guard lock(mutex);
    // Empty lists are left out, so the size of receipts_seen is the number of calls that carried
    // receipts.
    if (!list.empty()) receipts_seen.push_back(std::move(list));
  }
  void keep_open() override { ++keep_opens; }
  // Answers `last` at once, or, when `hangs`, never within the bound.
  Async<Finished> finish(std::chrono::nanoseconds bound, bool interrupted) override {
    ++finishes;
    finish_bound = bound;
    finished_interrupted = interrupted;
    // Nothing waits here: a hang is acted out by leaving out the last turn, while `delivered` is
    // passed on in both cases. With `last` at 7 the answer carries 7, and with `hangs` set it
    // carries nullopt.
    Finished out{delivered, hangs ? std::nullopt : last};
    co_return out;
  }
  std::uint64_t next_turn() const override { return counter; }
  void abort() override { aborted = true; }

  std::atomic<int> keep_opens{0}, finishes{0};
  std::chrono::nanoseconds finish_bound{0};
  std::atomic<bool> finished_interrupted{false};
  // The scripted answers from here to `counter` are plain fields without a lock, so set them
  // before the controller asks for them.
  bool delivered = true, hangs = false;
  std::optional<std::uint64_t> last;
  std::uint64_t counter = 1;

  // Kept whole so that a test can call back into the controller, as the call-end test does with
  // stop_capture.
  TurnTaskSpec spec;
  std::atomic<int> blocks{0}, events{0};
  std::atomic<bool> started{false}, aborted{false};
  std::mutex mutex;
  // Guarded by `mutex`, which a reader has to take itself because there is no accessor.
  std::vector<std::vector<display::Receipt>> receipts_seen;
};

// The window port as a journal of calls.
class RecordingWindows final : public SessionWindows {
 public:
  void show_session(SessionDuration time, contract::ColumnTemplate column) override {
    note("show_session " + std::string(contract::to_text(column)));
    session_time_ms = whole_millis(time);
  }
  void show_opening() override { note("show_opening"); }
  void show_capture_paused() override { note("show_capture_paused"); }
  void show_session_end(std::optional<contract::SessionCloseReason> reason, bool) override {
    note("show_session_end");
    std::lock_guard lock(mutex_);
    session_ends.push_back(reason ? std::string(contract::to_text(*reason)) : "null");
  }
  void show_history(const Json&) override { note("show_history"); }
  void ask_to_end() override { note("ask_to_end"); }
  void show_card(const CardShown& card) override {
    note("show_card");
    std::lock_guard lock(mutex_);
    cards.push_back(card.to_json());
  }
  void show_notices(const Json&) override { note("show_notices"); }
  void show_call_end(std::optional<SessionDuration> grace) override {
    note("show_call_end");
    std::lock_guard lock(mutex_);
    // A grace of 120 seconds is recorded as "asked 120000", and a call without one as "withdrawn",
    // so the list shows questions and withdrawals in order.
    call_ends.push_back(grace ? "asked " + std::to_string(whole_millis(*grace)) : "withdrawn");
  }
  void show_connection(bool) override { note("show_connection"); }
  void show_capture_health(contract::TargetHealth, contract::MicrophoneHealth) override { note("show_capture_health"); }
  void show_device_change(const std::string&) override { note("show_device_change"); }
  // This is an ordinary function that returns a coroutine, so the call is noted as soon as it is
  // made, not when the result is awaited.
  Async<std::optional<std::string>> session_monitor() override {
    note("session_monitor");
    return monitor();
  }
  static Async<std::optional<std::string>> monitor() { co_return std::string("DP-1"); }
  // Returns a copy made under the lock, so a test can walk through it while the session goes on
  // calling the port.
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  std::vector<Json> shown_cards() {
    std::lock_guard lock(mutex_);
    return cards;
  }
  // The close reason of each "core:session-end" ("null" without one).
  std::vector<std::string> shown_session_ends() {
    std::lock_guard lock(mutex_);
    return session_ends;
  }
  std::vector<std::string> shown_call_ends() {
    std::lock_guard lock(mutex_);
    return call_ends;
  }
  std::atomic<std::uint64_t> session_time_ms{0};

 private:
  // Takes the lock itself, and mutex_ is not recursive: a caller that already held it would
  // deadlock. The methods above therefore call this first and lock afterwards for their own list.
  void note(std::string s) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<Json> cards;
  std::vector<std::string> call_ends;
  std::vector<std::string> session_ends;
};

// Answers with `value`, or fails when `throws` is set. Both are atomics, so a test can change them
// while a session is running.
class FakeExclusion final : public CaptureExclusion {
 public:
  Async<CaptureExclusionState> state() override {
    ++calls;
    return answer(throws.load(), value.load());
  }
  // Static, with both settings passed by value: the coroutine works with what was read at the call
  // and does not touch the object later.
  static Async<CaptureExclusionState> answer(bool fail, CaptureExclusionState state) {
    if (fail) throw std::runtime_error("the main thread is gone");
    co_return state;
  }
  std::atomic<CaptureExclusionState> value{CaptureExclusionState::Unverifiable};
  std::atomic<bool> throws{false};
  std::atomic<int> calls{0};
};

inline constexpr const char* org = "org-1";
// The id the tests expect for the session that SessionRoutes::body() creates.
inline constexpr const char* session_a = "SessAAAAAAAAAAAAAAAAA1";

// Everything a start meets, with the fakes of the audio test.
struct Rig {
  // Sets up one recognized app with its running process, matching the default app id of input().
  // The detection comes last, so that it looks at a catalog and a process list that already hold
  // the app. With `chosen` false no organization is selected.
  explicit Rig(bool chosen = true) {
    if (chosen) choose({"org-1"}, 0);
    audio.catalog->set(std::vector<RecognizedApp>{audiotest::app("call", "Call", "Call")});
    audio.processes->set(std::vector<capture::ProcessEntry>{audiotest::process("Call", 800)});
    (void)audio.detected();
  }
  ~Rig() {
    controller.put_live(std::nullopt);  // stops a live session's call-end watch
    // A reading may still be hanging on the script, so the script is closed and drained before the
    // runtime stops. All of this happens in the destructor body, while the members still exist.
    microphones->script->close_and_drain();
    rt.stop();
  }

  // Writes a ready state straight into the controller's machine, without a sign-in. `chosen` is an
  // index into `ids`: {"org-1", "org-2"} with 1 selects org-2.
  void choose(std::vector<std::string> ids, std::size_t chosen) {
    auto m = organization.machine();
    m->ids = ids;
    std::vector<OrganizationSummary> list(ids.size(), OrganizationSummary{"Org", true});
    m->state = OrganizationState::ready(std::move(list), chosen);
    // Moves on with each choice, even when the same ids are chosen again.
    ++m->generation;
  }
  // Each call builds a new set of ports over the same shared fakes. A derived rig can change some
  // ports, build its own controller from them and still observe it through this rig.
  SessionPorts ports() {
    SessionPorts p;
    p.organization = organization;
    p.audio_test = audio.controller;
    p.microphone = microphone;
    p.processes = audio.processes;
    p.capture = audio.capture;
    p.windows = windows;
    p.exclusion = exclusion;
    p.microphones = microphones;
    p.tasks = rt.executor();
    // The lambda captures `this`, so the rig has to outlive a controller built from these ports.
    // Tasks are kept in the order they were spawned, which makes turn(0) that of the first
    // session, and the rig's share keeps a task readable after the controller lets it go.
    p.spawn_turns = [this](TurnTaskSpec spec) {
      auto t = std::make_shared<RecordingTurns>(std::move(spec));
      std::lock_guard lock(turns_mutex);
      turns.push_back(t);
      return std::shared_ptr<SessionTurns>(t);
    };
    return p;
  }
  SessionStart start(StartInput input) { return rt.block_on(controller.start_in(std::move(input))); }
  static StartInput input(std::string app = "call") {
    StartInput in;
    in.app_id = std::move(app);
    return in;
  }
  std::shared_ptr<RecordingTurns> turn(std::size_t i) {
    std::lock_guard lock(turns_mutex);
    // Null when that many tasks have not been spawned yet.
    return i < turns.size() ? turns[i] : nullptr;
  }
  std::size_t turn_count() {
    std::lock_guard lock(turns_mutex);
    return turns.size();
  }

  // Declared first, so it exists before the controllers that take its executor and is destroyed
  // after them.
  Runtime rt{4};
  testkit::ServiceKit kit;
  SessionRoutes routes{kit, "org-1"};
  std::shared_ptr<account_test::FakeSignIn> sign_in = std::make_shared<account_test::FakeSignIn>(kit);
  OrganizationController organization{sign_in, std::make_shared<NoSink>(), nullptr, rt.executor()};
  audiotest::Rig audio;
  std::shared_ptr<audiotest::FakeProbe> probe = std::make_shared<audiotest::FakeProbe>();
  MicrophoneController microphone{probe, nullptr, PrivacyPane{}, SoundSettings{}};
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::shared_ptr<FakeExclusion> exclusion = std::make_shared<FakeExclusion>();
  // The call app's microphone: with nothing scripted the first reading waits.
  std::shared_ptr<ScriptedMicrophones> microphones = std::make_shared<ScriptedMicrophones>();
  std::mutex turns_mutex;
  std::vector<std::shared_ptr<RecordingTurns>> turns;
  // Has to stay the last member: its initializer calls ports(), which reads the members above, and
  // members are initialized in the order of declaration. It is also destroyed first, before the
  // fakes it uses.
  SessionController controller{ports()};
};

// Polls on the calling thread about every millisecond, with at least one check. The long limit
// costs time only when a test fails. The predicate runs beside the session's threads, so it should
// read through locked accessors or atomics.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Keeps the order of the captured lines and skips other levels and targets. Comparing the whole
// vector therefore also proves that nothing else was warned under that target.
inline std::vector<std::string> warnings_of(const log::CapturingSink& capture, std::string_view target) {
  std::vector<std::string> out;
  for (auto& l : capture.lines()) {
    if (l.level == log::Level::Warn && l.target == target) out.push_back(l.message);
  }
  return out;
}

}  // namespace session_test
