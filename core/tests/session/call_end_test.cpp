// The call-end watch: its state table at explicit instants, the readings and
// their texts, the task over a scripted watch (asking, withdrawing, going on,
// the deadline against hung and unreadable readings, the target ending, no
// watch, the listener's wake), and the system's watch over the simulated
// audio world.
#include <gtest/gtest.h>

#include <thread>

#include "base/src/log.hpp"
#include "call_end_fakes.hpp"
#include "capture/tests/capture/fixture.hpp"
#include "core/src/call_end.hpp"

namespace session_test {
namespace {

using namespace tesk;
using namespace tesk::call_end;
using namespace std::chrono_literals;

// The flag of InputReleased tells whether the app's output still plays. Either value counts as the
// first release after a hold, but just the stopped one, released, turns a second release into a
// question.
const Reading held = InputHeld{};
const Reading released_playing = InputReleased{true};
const Reading released = InputReleased{false};
const Reading gone = TargetGone{};
const Reading unreadable = Unreadable{"busy"};

// Names the state in traces and failure messages. The switch has no default, so a compiler that
// checks enum switches can point at a state the cases leave out.
std::string_view name_of(State s) {
  switch (s) {
    case State::Watching: return "Watching";
    case State::Active: return "Active";
    case State::ReleasedOnce: return "ReleasedOnce";
    case State::Asked: return "Asked";
    case State::Closing: return "Closing";
  }
  return "?";
}

// Time is passed in with each reading, so the 120 s grace is tested without a sleep. Twenty rows
// cover four states with five readings each; Closing has no row because the deadline, not a
// reading alone, leads there, and the second loop takes it.
TEST(CallEndState, EveryStateAndReading) {
  const Clock::time_point t0{std::chrono::hours(1)};
  const auto grace = 120s;
  // The readings that bring a fresh watch into each state, at t0.
  const std::vector<std::pair<State, std::vector<Reading>>> into{
      {State::Watching, {}},
      {State::Active, {held}},
      {State::ReleasedOnce, {held, released_playing}},
      {State::Asked, {held, released, released}},
  };
  // One row: the state before, the reading given, the step the caller is told to take and the
  // state afterwards. Step and state are checked apart, since Stay may still move the state, as
  // with Watching and held.
  struct Case {
    State from;
    Reading reading;
    Step step;
    State to;
  };
  // Two rules stand out. An unreadable reading neither advances nor resets a state. A target that
  // ended stops the watch from the first three states, but in Asked it gives Stay, so an open
  // question keeps its deadline.
  const std::vector<Case> cases{
      {State::Watching, held, Step::Stay, State::Active},
      {State::Watching, released_playing, Step::Stay, State::Watching},
      {State::Watching, released, Step::Stay, State::Watching},
      {State::Watching, gone, Step::StopWatch, State::Watching},
      {State::Watching, unreadable, Step::Stay, State::Watching},
      {State::Active, held, Step::Stay, State::Active},
      {State::Active, released_playing, Step::Stay, State::ReleasedOnce},
      {State::Active, released, Step::Stay, State::ReleasedOnce},
      {State::Active, gone, Step::StopWatch, State::Active},
      {State::Active, unreadable, Step::Stay, State::Active},
      {State::ReleasedOnce, held, Step::Stay, State::Active},
      {State::ReleasedOnce, released_playing, Step::Stay, State::ReleasedOnce},
      {State::ReleasedOnce, released, Step::Ask, State::Asked},
      {State::ReleasedOnce, gone, Step::StopWatch, State::ReleasedOnce},
      {State::ReleasedOnce, unreadable, Step::Stay, State::ReleasedOnce},
      {State::Asked, held, Step::Withdraw, State::Active},
      {State::Asked, released_playing, Step::Stay, State::Asked},
      {State::Asked, released, Step::Stay, State::Asked},
      {State::Asked, gone, Step::Stay, State::Asked},
      {State::Asked, unreadable, Step::Stay, State::Asked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.from)) + " + " + describe(c.reading));
    // A fresh object for each row, since read() changes the state and a row must not inherit the
    // one before it.
    CallEnd state(grace);
    for (const auto& [s, readings] : into) {
      if (s != c.from) continue;
      for (const auto& r : readings) (void)state.read(r, t0);
    }
    // Guards the row's starting point: for ReleasedOnce, held and then released_playing at t0 must
    // have led there, or the two checks below would test some other state.
    ASSERT_EQ(state.state(), c.from);
    // Just before the deadline the table's row applies.
    EXPECT_EQ(state.read(c.reading, t0 + grace - 1ns), c.step);
    // For the rows from Asked the question was put at t0, so this reading comes one nanosecond
    // before the end of its 120 s.
    EXPECT_EQ(state.state(), c.to);
  }
  // Asked: at the deadline every reading closes, and Closing is final.
  for (const Reading& r : {held, released_playing, released, gone, unreadable}) {
    SCOPED_TRACE(describe(r));
    CallEnd state(grace);
    // The shortest way to a question: held, then two releases with the output stopped. Everything
    // happens at t0, so the deadline falls exactly on t0 + 120 s.
    for (const auto& x : {held, released, released}) (void)state.read(x, t0);
    EXPECT_EQ(state.asked_until(), t0 + grace);
    // The deadline is inclusive and goes before the meaning of the reading: held would have
    // withdrawn the question a nanosecond earlier, and here it closes like the other four.
    EXPECT_EQ(state.read(r, t0 + grace), Step::CloseSession);
    EXPECT_EQ(state.state(), State::Closing);
    EXPECT_TRUE(state.asked_or_closing());
    // CloseSession is given once. Later readings, even held, get Stay, so a caller acting on each
    // step does not close twice.
    for (const Reading& next : {held, released, gone}) EXPECT_EQ(state.read(next, t0 + 2 * grace), Step::Stay);
    EXPECT_EQ(state.state(), State::Closing);
    // Past the deadline the rep can no longer go on; false tells the caller that no question was
    // open to withdraw.
    EXPECT_FALSE(state.continue_session());
  }
  // Going on: Asked becomes Watching; nothing else moves.
  CallEnd state(grace);
  // Without a question there is nothing to withdraw, so the call returns false and leaves the
  // state as it was.
  EXPECT_FALSE(state.continue_session());
  EXPECT_FALSE(state.asked_or_closing());
  for (const auto& x : {held, released, released}) (void)state.read(x, t0);
  EXPECT_TRUE(state.asked_or_closing());
  EXPECT_TRUE(state.continue_session());
  EXPECT_EQ(state.state(), State::Watching);
  // The deadline goes away with the question; one left behind could close a session the rep chose
  // to continue.
  EXPECT_FALSE(state.asked_until());
  EXPECT_FALSE(state.continue_session());
  // The next question needs held, released and released again.
  EXPECT_EQ(state.read(released, t0 + 1s), Step::Stay);
  // Two releases in a row do not ask here: after going on the state is Watching, and a release
  // counts only once the microphone has been held again.
  EXPECT_EQ(state.read(released, t0 + 2s), Step::Stay);
  EXPECT_EQ(state.read(held, t0 + 3s), Step::Stay);
  EXPECT_EQ(state.read(released, t0 + 4s), Step::Stay);
  EXPECT_EQ(state.read(released, t0 + 5s), Step::Ask);
  // The new deadline runs from the second question, at t0 + 5 s, and so ends at t0 + 125 s;
  // nothing of the first grace carries over.
  EXPECT_EQ(state.asked_until(), t0 + 5s + grace);
}

// Checks how two probes and the ended flag become one reading. The order is: target ended, then a
// failed input probe, then input in use, and last the output probe, which matters just when input
// is a clear no.
TEST(CallEndReading, FromTheProbesAndAsText) {
  using capture::TargetError;
  using Probe = std::expected<bool, TargetError>;
  // A probe has three outcomes, yes, no and an error. The error must not pass for a no, or a
  // failed read would look like a released microphone.
  const Probe yes = true, no = false, bad = std::unexpected(TargetError::unreadable("kAudioProcessPropertyPID: 1"));
  struct Case {
    Probe input;
    // Empty where the output was not probed: the input answer, its failure or the target's end has
    // already settled the reading.
    std::optional<Probe> output;
    bool ended;
    Reading reading;
    std::string text;
  };
  const std::vector<Case> cases{
      {yes, std::nullopt, false, held, "held"},
      {no, yes, false, released_playing, "released, output active"},
      {no, no, false, released, "released, output stopped"},
      {yes, std::nullopt, true, gone, "target ended"},  // the end comes first
      {bad, std::nullopt, true, gone, "target ended"},
      {bad, std::nullopt, false, Unreadable{"the processes could not be read: kAudioProcessPropertyPID: 1"},
       "unreadable: the processes could not be read: kAudioProcessPropertyPID: 1"},
      {no, bad, false, Unreadable{"the processes could not be read: kAudioProcessPropertyPID: 1"},
       "unreadable: the processes could not be read: kAudioProcessPropertyPID: 1"},
  };
  for (const Case& c : cases) {
    const Reading r = reading_of(c.input, c.output, c.ended);
    // The comparison takes in the reason inside Unreadable, so the probe's error text has to
    // arrive whole and not just the kind of reading.
    EXPECT_EQ(r, c.reading) << c.text;
    EXPECT_EQ(describe(r), c.text);
  }
}

// The task over a scripted watch, with its sink's calls recorded.
struct TaskRig {
  // The defaults keep tests quick and free of deadlines: a reading is due every millisecond, while
  // 120 s of grace outlasts the waits. The sink shares ownership of the log, so the log's use
  // count shows when the task has let the sink go.
  explicit TaskRig(Clock::duration interval = 1ms, Clock::duration grace = 120s) {
    task = CallEndTask::spawn(rt.executor(), microphones, "Call", interval, grace,
                              log->sink(microphones->script, log));
  }
  // The order matters: stop the task, wait for its end, free and drain the readings, and stop the
  // runtime last.
  ~TaskRig() {
    // The stop is taken in before the runtime goes: a reading still running
    // then finds nobody to answer.
    const Task<void> handle = task.task();
    task.stop();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // A reading may still block a thread on the empty queue, and stopping the task does not end
    // it; closing the script does. This has to come before the runtime stops.
    microphones->script->close_and_drain();
    rt.stop();
  }
  Script& script() { return *microphones->script; }
  // Polls for up to 20 s and returns false instead of hanging, so a task that never ends fails its
  // test with a message.
  bool ended() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!task.task().is_finished()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Filters by log target and not by level, so a warning under the same target would show up in
  // the list too. The order of logging is kept, which the tests using back() rely on.
  std::vector<std::string> infos(const tesk::log::CapturingSink& capture) {
    std::vector<std::string> out;
    for (auto& l : capture.lines()) {
      if (l.target == log_target) out.push_back(l.message);
    }
    return out;
  }

  // Declared first and so destroyed last: the task, the log and the microphones go while the
  // runtime object still exists. The task stands last because the constructor's body fills it from
  // the other three.
  Runtime rt{2};
  std::shared_ptr<ScriptedMicrophones> microphones = std::make_shared<ScriptedMicrophones>();
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  CallEndTask task;
};

// The number after @ counts the readings finished when the sink was called, so the expected
// strings fix which reading caused each call, not just the order of calls.
TEST(CallEndTask, AsksWithdrawsAndStopsAsTheReadingsGo) {
  struct Case {
    std::string name;
    std::vector<Reading> readings;
    std::vector<std::string> calls;
    bool ends = false;
  };
  // In "held again while asked" readings 1 to 3 ask, the 4th is held and withdraws, and the 5th
  // and 6th are two new releases, so the second question comes at @6. In the unreadable case
  // readings 2 and 4 count for nothing, which moves the question from @3 to @5.
  const std::vector<Case> cases{
      {"held, released, released stopped", {held, released, released}, {"ask 120000 @3"}},
      {"never held", {released, released, released}, {}},
      {"output still playing", {held, released_playing, released_playing, released}, {"ask 120000 @4"}},
      {"held again while asked",
       {held, released, released, held, released, released},
       {"ask 120000 @3", "withdraw @4", "ask 120000 @6"}},
      {"unreadable changes nothing", {held, unreadable, released, unreadable, released}, {"ask 120000 @5"}},
      {"target ended before a question", {held, released, gone}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tesk::log::ScopedCapture capture;
    // Made after the capture and so destroyed before it; lines logged while the task is being
    // stopped still have a capture to go to.
    TaskRig rig;
    rig.script().push(c.readings);
    const int n = int(c.readings.size());
    if (c.ends) {
      ASSERT_TRUE(rig.ended()) << "readings started: " << rig.script().count()
                               << ", state: " << name_of(rig.task.state()->state());
      // No reading may start after the one that reported the end, so the count stays at the number
      // pushed.
      EXPECT_EQ(rig.script().count(), n);
      EXPECT_EQ(rig.infos(*capture).back(), "call end: the target ended, the watch ends");
    } else {
      // The task waits at the next reading: every earlier one was acted on.
      ASSERT_TRUE(rig.script().wait_started(n + 1)) << "readings started: " << rig.script().count()
                                                    << ", state: " << name_of(rig.task.state()->state());
      // The extra reading hangs on the empty queue, so the task is alive and no further sink call
      // can come before the lists are compared.
      EXPECT_FALSE(rig.task.task().is_finished());
    }
    EXPECT_EQ(rig.log->seen(), c.calls);
    EXPECT_EQ(rig.microphones->targets(), std::vector<std::string>{"Call"});
  }
}

// A reading is logged when it differs from the one before: five readings give three reading lines.
// Each step adds its own line after the reading that caused it. Waiting for the sixth start makes
// sure the fifth has been handled.
TEST(CallEndTask, LogsEachNewReadingOnceAndEachStep) {
  tesk::log::ScopedCapture capture;
  TaskRig rig;
  rig.script().push({held, held, released, released, held});
  ASSERT_TRUE(rig.script().wait_started(6));
  EXPECT_EQ(rig.infos(*capture), (std::vector<std::string>{
                                     "call end: held",
                                     "call end: released, output stopped",
                                     "call end: the app released the microphone, asking",
                                     "call end: held",
                                     "call end: the app took the microphone again, the question withdrawn",
                                 }));
}

TEST(CallEndTask, TheRepGoingOnWithdrawsAndTheNextQuestionNeedsTheWholeRun) {
  tesk::log::ScopedCapture capture;
  TaskRig rig;
  EXPECT_FALSE(rig.task.continue_session());  // nothing asked yet
  rig.script().push({held, released, released});
  ASSERT_TRUE(rig.log->wait_calls(1));
  // The first call takes the question back and returns true; the second finds none open and
  // returns false, so a repeated press is harmless.
  EXPECT_TRUE(rig.task.continue_session());
  EXPECT_FALSE(rig.task.continue_session());
  EXPECT_EQ(rig.task.state()->state(), State::Watching);
  rig.script().push({released, released});
  ASSERT_TRUE(rig.script().wait_started(6));
  // Readings 4 and 5 are releases without a new hold, so no second question comes. There is no
  // "withdraw" either: that sink call belongs to the app taking the microphone again, not to the
  // rep going on.
  EXPECT_EQ(rig.log->seen(), std::vector<std::string>{"ask 120000 @3"});
  rig.script().push({held, released, released});
  ASSERT_TRUE(rig.log->wait_calls(2));
  // Readings 6, 7 and 8 are the full run of held, released, released, which is why the second
  // question carries @8.
  EXPECT_EQ(rig.log->seen(), (std::vector<std::string>{"ask 120000 @3", "ask 120000 @8"}));
  auto infos = rig.infos(*capture);
  // One line for three calls of continue_session: those that returned false log nothing.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "call end: the rep goes on, the question withdrawn"), 1);
}

// The grace is cut to 300 ms so that the real deadline passes during the test. In each case
// something different happens to the readings once the question is out, and the session must close
// all the same.
TEST(CallEndTask, TheDeadlineClosesTheSessionWhateverTheReadingsDo) {
  struct Case {
    std::string name;
    std::function<void(Script&)> after_ask;
    std::string reading_line;  // logged after the question
  };
  // The changes go through set(), which holds the script's lock and wakes a waiting reading, so
  // they also reach a fourth reading that already hangs. A value in otherwise answers every later
  // reading as well; throws is used up by one.
  const std::vector<Case> cases{
      {"a reading that hangs", [](Script&) {}, "call end: unreadable: the reading outlasted the grace"},
      {"unreadable readings",
       [](Script& s) { s.set([](Script& x) { x.otherwise = unreadable; }); },
       "call end: unreadable: busy"},
      {"the target ended after the question",
       [](Script& s) { s.set([](Script& x) { x.otherwise = gone; }); },
       "call end: target ended"},
      {"a reading that throws: the watch is lost",
       [](Script& s) { s.set([](Script& x) { x.throws = true; }); },
       "call end: unreadable: the reading did not finish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tesk::log::ScopedCapture capture;
    TaskRig rig(1ms, 300ms);
    rig.script().push({held, released, released});
    ASSERT_TRUE(rig.log->wait_calls(1));
    c.after_ask(rig.script());
    // The fourth reading starts during the question (it hangs in the first case).
    ASSERT_TRUE(rig.log->wait_calls(2));
    ASSERT_TRUE(rig.ended());
    auto calls = rig.log->seen();
    // Exactly the question and the close: neither a lost watch nor an ended target may withdraw
    // the question or ask again.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "ask 300 @3");
    // The number after @ is left out, since how many readings fit into the grace depends on
    // timing.
    EXPECT_EQ(calls[1].substr(0, 6), "close ");
    auto infos = rig.infos(*capture);
    // With a standing answer many equal readings can come within the 300 ms, yet the line appears
    // once.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), c.reading_line), 1);
    EXPECT_EQ(infos.back(), "call end: the grace ended, the session closes");
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "call end: the target ended, the watch ends"), 0);
    EXPECT_EQ(rig.task.state()->state(), State::Closing);
  }
}

// Built by hand because TaskRig spawns its task in the constructor, while the error or the throw
// has to be set before watch() is called.
TEST(CallEndTask, WithoutAWatchTheSessionRunsOnUnwatched) {
  struct Case {
    std::function<void(ScriptedMicrophones&)> set;
    std::string warning;
  };
  const std::vector<Case> cases{
      {[](ScriptedMicrophones& m) { m.error = capture::TargetError::not_running(); },
       "call end: the session has no watch, the target did not resolve: no process has that name"},
      {[](ScriptedMicrophones& m) { m.error = capture::TargetError::ambiguous(2); },
       "call end: the session has no watch, the target did not resolve: 2 root instances have that name"},
      {[](ScriptedMicrophones& m) { m.throws = true; },
       "call end: the session has no watch, the resolution did not finish"},
  };
  for (const Case& c : cases) {
    tesk::log::ScopedCapture capture;
    auto microphones = std::make_shared<ScriptedMicrophones>();
    c.set(*microphones);
    Runtime rt{2};
    auto log = std::make_shared<SinkLog>();
    auto task = CallEndTask::spawn(rt.executor(), microphones, "Call", 1ms, 120s, log->sink(microphones->script, log));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!task.task().is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(task.task().is_finished()) << c.warning;
    EXPECT_EQ(microphones->script->count(), 0);
    EXPECT_TRUE(log->seen().empty());
    // The task object is still in scope here, so a count of one shows that the finished task
    // itself released the sink's references to the log.
    EXPECT_EQ(log.use_count(), 1) << "the sink was dropped";
    std::vector<std::string> warnings;
    for (auto& l : capture->lines()) {
      // Lines of every log target are taken, so a stray warning from elsewhere would fail the
      // comparison too.
      if (l.level == tesk::log::Level::Warn) warnings.push_back(l.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
}

// With an interval of an hour, a second or third reading within the test can come from nothing but
// a wake.
TEST(CallEndTask, AWakeOfTheListenerBringsTheNextReadingAfterItsDelay) {
  tesk::log::ScopedCapture capture;
  TaskRig rig(std::chrono::hours(1));  // no reading comes from the interval
  rig.script().push({held, held, held});
  ASSERT_TRUE(rig.script().wait_done(1));  // then the task waits for the hour or a wake
  std::this_thread::sleep_for(10ms);
  // Taken before the notification, so the time measured to the start of the reading can never come
  // out shorter than the real delay.
  const auto first_wake = std::chrono::steady_clock::now();
  rig.microphones->wake->notify_one();
  ASSERT_TRUE(rig.script().wait_done(2));
  std::this_thread::sleep_for(10ms);
  const auto second_wake = std::chrono::steady_clock::now();
  rig.microphones->wake->notify_one();
  ASSERT_TRUE(rig.script().wait_done(3));
  {
    // Readings append to started_at on another thread under this mutex, so it is held while the
    // two instants are read.
    std::lock_guard lock(rig.script().mutex);
    EXPECT_GE(rig.script().started_at[1] - first_wake, wake_delay);
    EXPECT_GE(rig.script().started_at[2] - second_wake, wake_delay);
  }
  auto infos = rig.infos(*capture);
  // Two wakes brought a reading, but the line is logged for one of them.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "call end: the listener woke the reading"), 1);
  // Right after the first release a wake does not hasten the reading that
  // would ask: the interval alone brings it.
  rig.script().push({released});
  rig.microphones->wake->notify_one();
  ASSERT_TRUE(rig.script().wait_done(4));
  const auto until = std::chrono::steady_clock::now() + 20s;
  // A finished reading is not yet a handled one: wait_done returns when the script has answered,
  // and the task moves its state a little later.
  while (rig.task.state()->state() != State::ReleasedOnce && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(rig.task.state()->state(), State::ReleasedOnce);
  rig.script().push({released});
  rig.microphones->wake->notify_one();
  std::this_thread::sleep_for(300ms);
  // The queued release would have asked had a fifth reading started. The count of 4 shows that the
  // wake was not followed in ReleasedOnce.
  EXPECT_EQ(rig.script().count(), 4);
  EXPECT_TRUE(rig.log->seen().empty());
}

// Readings 1 and 2 lead to ReleasedOnce and the third hangs, so the task is one release short of
// asking when it is stopped.
TEST(CallEndTask, StoppingEndsAHungReadingAndDropsTheSinkUncalled) {
  TaskRig rig;
  rig.script().push({held, released});
  ASSERT_TRUE(rig.script().wait_started(3));
  rig.task.stop();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (rig.log.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The sink goes while the reading still blocks its thread; the stop does not wait for the script
  // to answer.
  EXPECT_EQ(rig.log.use_count(), 1);
  // The hung reading now returns the release that would have asked. The empty list below shows
  // that its answer reaches nobody.
  rig.script().push({released});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(rig.log->seen().empty());
}

TEST(Notification, OneStoredWakeEndsTheNextWait) {
  Runtime rt{2};
  Notification wake;
  wake.notify_one();
  wake.notify_one();  // one at most is kept
  auto first = with_timeout(wake.notified(), 20s);
  // True means the wake came within the limit. It was stored before anyone waited, so a
  // notification sent between two waits is not lost.
  EXPECT_TRUE(rt.block_on(std::move(first)));
  auto second = with_timeout(wake.notified(), 50ms);
  // The two early notifications were merged into one, which the first wait used up, so this one
  // runs into its limit.
  EXPECT_FALSE(rt.block_on(std::move(second)));
  // A waiter is woken by the next notification.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    wake.notify_one();
  });
  auto third = with_timeout(wake.notified(), 20s);
  EXPECT_TRUE(rt.block_on(std::move(third)));
  later.join();
  auto fourth = with_timeout(wake.notified(), 50ms);
  EXPECT_FALSE(rt.block_on(std::move(fourth))) << "the woken waiter took it";
}

// Runs the real watch over the simulated audio world: the answers must cover the call app's whole
// process tree, and input changes in it must reach the wake.
TEST(SystemWatch, ReadsTheTreeOfTheCallAppAndWakesOnItsInputChanges) {
  using namespace tesk::capture::testing;
  sim::ScopedWorld world;
  populate(*world);
  Runtime rt{2};
  SystemAppMicrophones microphones;
  auto missing = microphones.watch("Nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), capture::TargetError::not_running());
  {
    // The inner block ends the life of the watch before the inventory is checked below.
    auto made = microphones.watch("Call");
    ASSERT_TRUE(made);
    auto& watch = **made;
    auto wake = watch.wake();
    ASSERT_TRUE(wake);
    EXPECT_EQ(watch.read(), released_playing);  // the helper plays
    world->set_running_output(call_helper_pid, false);
    EXPECT_EQ(watch.read(), released);
    // The helper takes the microphone: the listener wakes the watch.
    world->set_running_input(call_helper_pid, true);
    world->settle_listeners();
    auto woken = with_timeout(wake->notified(), 20s);
    EXPECT_TRUE(rt.block_on(std::move(woken)));
    EXPECT_EQ(watch.read(), held);
    // A new child of the call app is followed too.
    world->set_running_input(call_helper_pid, false);
    world->add_process(sim::ProcessSpec{.pid = 803, .parent = call_pid, .path = "/apps/Call Audio", .audio_client = true});
    // The new child neither records nor plays yet, so the tree still reads as released; once its
    // input runs, that child alone makes the reading held.
    EXPECT_EQ(watch.read(), released);
    world->set_running_input(803, true);
    world->settle_listeners();
    auto woken_again = with_timeout(wake->notified(), 20s);
    EXPECT_TRUE(rt.block_on(std::move(woken_again)));
    EXPECT_EQ(watch.read(), held);
    // A process object that cannot be read spoils a "no".
    world->set_running_input(803, false);
    auto helper = *world->process_object_of(call_helper_pid);
    // No process has input running now, but the helper's object fails to read. Since the helper
    // might be the one recording, the answer has to be unreadable and not released; the injected
    // status appears in the text as a decimal number.
    world->inject({.call = sim::Call::GetPropertyData, .object = helper, .selector = coreaudio::kAudioProcessPropertyPID,
                   .status = coreaudio::kAudioHardwareBadObjectError});
    EXPECT_EQ(watch.read(), (Reading{Unreadable{"the processes could not be read: kAudioProcessPropertyPID: 560947818"}}));
    world->clear_faults();
    // Just the root process is ended by the test, and that is enough for the reading to become
    // gone.
    world->end_process(call_pid);
    EXPECT_EQ(watch.read(), gone);
  }
  // The microphones object is still alive here, so the listeners and kqueues must have been
  // released by the watch itself.
  EXPECT_EQ(world->inventory().listeners, 0u);
  EXPECT_EQ(world->inventory().kqueues, 0u);
}

}  // namespace
}  // namespace session_test
