// The two once-a-period readers of a live session, over scripted ports: the
// application's output and the default devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "core/src/devices.hpp"
#include "core/src/health.hpp"

namespace {

using namespace std::chrono_literals;
using tesk::audio_test::HeadsetSignal;
using tesk::capture::DefaultDevices;
using tesk::capture::OutputLevel;
using tesk::capture::TargetError;
using tesk::health::OutputReading;

// Polls `done` up to a generous limit (only a guard against a hang).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep or while
  // this thread was held up.
  return done();
}

// Everything a receiver gets until its channel ends.
template <class T>
std::vector<T> drain(tesk::Runtime& rt, tesk::ChannelReceiver<T>& receiver) {
  // The receiver is passed as a parameter and not captured, so it is kept in the coroutine's frame
  // and does not depend on the lambda object staying alive.
  auto all = [](tesk::ChannelReceiver<T>* rx) -> tesk::Async<std::vector<T>> {
    std::vector<T> out;
    for (;;) {
      std::optional<T> item = co_await rx->recv();
      // An empty item means that the channel has ended, so the vector holds everything that was
      // sent before that.
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  };
  // A reader that never ends its channel then fails the test instead of hanging it.
  auto bounded = tesk::with_timeout(all(&receiver), 20s);
  auto got = rt.block_on(std::move(bounded));
  EXPECT_TRUE(got.has_value()) << "the channel did not end";
  // After a timeout the caller gets an empty list. The failure is already recorded above, since a
  // test that expects no items would otherwise pass.
  return got ? *got : std::vector<T>{};
}

// A gate a port call waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Atomic because tests poll it without the lock. It is never set back, so it tells that somebody
  // arrived at the gate, not that somebody is still there.
  std::atomic<bool> waiting{false};
  void wait() {
    std::unique_lock lock(mutex);
    waiting = true;
    // The condition is checked before sleeping, so a release that comes before the wait isn't
    // lost, and a spurious wake-up does not let the caller through.
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// ---------------------------------------------------------------- output

// One scripted step of a watch: a reading, a throw, or a wait at the gate.
struct Step {
  // Throw stands for a reading that does not finish. An error the port reports in the ordinary way
  // is a Reading step that carries that error.
  enum class Kind { Reading, Throw, Wait } kind = Kind::Reading;
  OutputReading reading = OutputLevel{std::nullopt, true};
};

// Lives apart from the watch and is shared with it, so a test can still read the counters and open
// the gate after the watch is destroyed.
struct WatchLife {
  std::atomic<int> alive{0};
  std::atomic<int> reads{0};
  Gate gate;
};

class ScriptedWatch final : public tesk::health::OutputWatch {
 public:
  ScriptedWatch(std::deque<Step> steps, std::shared_ptr<WatchLife> life)
      : steps_(std::move(steps)), life_(std::move(life)) {
    // Counted up here and down in the destructor, so zero after a watch was handed out means that
    // it has been freed.
    ++life_->alive;
  }
  ~ScriptedWatch() override { --life_->alive; }
  OutputReading read() override {
    // Counted before the script is looked at, so a reading that throws or waits is in the number
    // as well.
    ++life_->reads;
    if (steps_.empty()) throw std::runtime_error("the script is over");
    Step step = steps_.front();
    steps_.pop_front();
    if (step.kind == Step::Kind::Throw) throw std::runtime_error("the reading broke");
    // Waits first and answers afterwards, which keeps the reading in flight for as long as the
    // test wants.
    if (step.kind == Step::Kind::Wait) life_->gate.wait();
    return step.reading;
  }

 private:
  std::deque<Step> steps_;
  std::shared_ptr<WatchLife> life_;
};

class ScriptedOutputs final : public tesk::health::AppOutputs {
 public:
  // When set, watch() answers with this error and creates no watch. The flag below goes further
  // and makes the call throw, and it is checked first.
  std::optional<TargetError> refuse;
  bool throws = false;
  std::deque<Step> steps;
  std::shared_ptr<WatchLife> life = std::make_shared<WatchLife>();
  std::vector<std::pair<std::string, tesk::contract::CaptureScope>> asked;

  std::expected<std::unique_ptr<tesk::health::OutputWatch>, TargetError> watch(
      const std::string& name, tesk::contract::CaptureScope scope) override {
    // Noted before any refusal, so the number of entries is the number of times a target was
    // resolved.
    asked.emplace_back(name, scope);
    if (throws) throw std::runtime_error("the resolution broke");
    if (refuse) return std::unexpected(*refuse);
    // Each watch gets its own copy of the steps but the same life, so the counters cover all
    // watches made here.
    return std::make_unique<ScriptedWatch>(steps, life);
  }
};

// The short default period lets a script of several steps run through in milliseconds; tests that
// want the reader asleep between two readings pass an hour.
tesk::health::OutputSource source_of(std::shared_ptr<ScriptedOutputs> outputs,
                                     std::chrono::steady_clock::duration period = 1ms) {
  return tesk::health::OutputSource{outputs, "Meeting", tesk::contract::CaptureScope::OutputDevice, period};
}

Step reading(bool active) { return Step{Step::Kind::Reading, OutputLevel{std::nullopt, active}}; }
// An error handed back as a value. The reader passes it on and continues, unlike after a throw.
Step failure() { return Step{Step::Kind::Reading, std::unexpected(TargetError::not_running())}; }

TEST(ReadOutput, SendsLevelsAndErrorsWithoutWarningAndEndsWhenAReadingTaskFails) {
  tesk::Runtime rt(2);
  tesk::log::ScopedCapture logs;
  auto outputs = std::make_shared<ScriptedOutputs>();
  // The fourth step throws, so the three before it arrive, four readings are counted and the fifth
  // step is never reached.
  outputs->steps = {reading(true), failure(), reading(false), Step{Step::Kind::Throw, {}}, reading(true)};
  auto readings = tesk::health::spawn_read_output(rt.executor(), source_of(outputs));
  auto got = drain(rt, readings.receiver());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], OutputReading(OutputLevel{std::nullopt, true}));
  EXPECT_EQ(got[1], OutputReading(std::unexpected(TargetError::not_running())));
  EXPECT_EQ(got[2], OutputReading(OutputLevel{std::nullopt, false}));
  EXPECT_EQ(outputs->life->reads.load(), 4);  // nothing read after the failed task
  ASSERT_EQ(outputs->asked.size(), 1u);
  EXPECT_EQ(outputs->asked[0].first, "Meeting");
  EXPECT_EQ(outputs->asked[0].second, tesk::contract::CaptureScope::OutputDevice);
  // One warning in all: the error in the second step was sent on to the receiver and left no trace
  // in the log.
  EXPECT_EQ(logs->messages("tesk_lib::health"),
            std::vector<std::string>{"health: a reading of the output did not finish, the output is not read any more"});
  // Polled, because the end of the channel does not promise that the watch has been destroyed by
  // then.
  EXPECT_TRUE(eventually([&] { return outputs->life->alive.load() == 0; }));
}

TEST(ReadOutput, ATargetThatDoesNotResolveWarnsOnceAndReadsNothing) {
  struct Row {
    std::optional<TargetError> refuse;
    bool throws;
    std::string warning;
  };
  // The first two rows differ in the error, whose text ends the warning. In the third the
  // resolution throws, so there is no error to quote and the warning has another ending.
  const std::vector<Row> rows = {
      {TargetError::not_running(), false,
       "health: the output of the app is not read, the target did not resolve: no process has that name"},
      {TargetError::ambiguous(2), false,
       "health: the output of the app is not read, the target did not resolve: 2 root instances have that name"},
      {std::nullopt, true, "health: the output of the app is not read, the resolution did not finish"},
  };
  for (const auto& row : rows) {
    tesk::Runtime rt(2);
    tesk::log::ScopedCapture logs;
    auto outputs = std::make_shared<ScriptedOutputs>();
    outputs->refuse = row.refuse;
    outputs->throws = row.throws;
    auto readings = tesk::health::spawn_read_output(rt.executor(), source_of(outputs));
    // The channel still ends, without a single item, so a receiver does not wait for readings that
    // can't come.
    EXPECT_TRUE(drain(rt, readings.receiver()).empty());
    EXPECT_EQ(logs->messages("tesk_lib::health"), std::vector<std::string>{row.warning});
    EXPECT_EQ(outputs->life->reads.load(), 0);
  }
}

TEST(ReadOutput, EndsWhenTheReceiverIsGone) {
  tesk::Runtime rt(2);
  auto outputs = std::make_shared<ScriptedOutputs>();
  // Far more steps than are needed before the receiver closes, so the reader does not end merely
  // because its script ran out.
  for (int i = 0; i < 1000; ++i) outputs->steps.push_back(reading(i % 2 == 0));
  auto [sender, receiver] = tesk::channel<OutputReading>();
  // Spawned by hand with its own sender, since spawn_read_output gives out the task and the
  // receiver as one object, and here the receiver has to go while the task is left alone.
  auto task = tesk::spawn(rt.executor(), tesk::health::read_output(source_of(outputs), std::move(sender)));
  ASSERT_TRUE(eventually([&] { return outputs->life->reads.load() >= 2; }));
  receiver.close();
  auto joined = rt.block_on(task.join());
  EXPECT_TRUE(joined.has_value());  // it ended by itself, not stopped
  // Fewer than 1000 readings show that the closed receiver ended the loop and not the end of the
  // script.
  EXPECT_LT(outputs->life->reads.load(), 1000);
  EXPECT_TRUE(eventually([&] { return outputs->life->alive.load() == 0; }));
}

TEST(ReadOutput, DroppingTheReadingsStopsTheTaskAndFreesTheWatch) {
  tesk::Runtime rt(2);
  auto outputs = std::make_shared<ScriptedOutputs>();
  outputs->steps = {reading(true), Step{Step::Kind::Wait, OutputLevel{std::nullopt, false}}};
  // Declared outside the block, so the task can still be joined after the readings object that
  // owned it is gone.
  tesk::Task<void> task;
  {
    auto readings = tesk::health::spawn_read_output(rt.executor(), source_of(outputs));
    task = readings.task();
    // The second reading is now inside the port, so the block ends in the middle of a call and not
    // between two.
    ASSERT_TRUE(eventually([&] { return outputs->life->gate.waiting.load(); }));
  }
  // The task ends at once; the reading in flight finishes on its own.
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().stopped());
  // The task is over, but the blocked reading still needs its watch. Freeing it now would pull the
  // object away from under a running call.
  EXPECT_EQ(outputs->life->alive.load(), 1);
  outputs->life->gate.release();
  EXPECT_TRUE(eventually([&] { return outputs->life->alive.load() == 0; }));
  // The reading let through by the gate is the last: nobody is left to start a third.
  EXPECT_EQ(outputs->life->reads.load(), 2);
}

TEST(ReadOutput, DroppingTheReadingsDuringThePauseStopsTheTask) {
  tesk::Runtime rt(2);
  auto outputs = std::make_shared<ScriptedOutputs>();
  outputs->steps = {reading(true), reading(false)};
  tesk::Task<void> task;
  {
    // With an hour between readings the task is certain to be asleep when the block ends, so this
    // covers a stop during the pause.
    auto readings = tesk::health::spawn_read_output(rt.executor(), source_of(outputs, 1h));
    task = readings.task();
    auto first = rt.block_on(readings.receiver().recv());
    ASSERT_TRUE(first);
  }
  auto joined = rt.block_on(task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().stopped());
  EXPECT_TRUE(eventually([&] { return outputs->life->alive.load() == 0; }));
  // The script had a second step, so a single reading shows that the stop cut the pause short and
  // did not wait for it to run out.
  EXPECT_EQ(outputs->life->reads.load(), 1);
}

// ---------------------------------------------------------------- devices

DefaultDevices devices(std::optional<std::string> output, std::optional<std::string> input,
                       std::optional<std::string> other = std::nullopt) {
  // The parameters come in another order than the fields: the optional third one goes into the
  // middle, between output and input.
  return DefaultDevices{std::move(output), std::move(other), std::move(input)};
}

TEST(DeviceChange, Table) {
  using R = tesk::devices::DevicesReading;
  struct Row {
    std::string name;
    std::vector<R> readings;
    std::vector<bool> changes;
  };
  const R failed = std::unexpected(std::string("kAudioHardwarePropertyDefaultOutputDevice: -50"));
  const R a = devices("speakers", "mic");
  // Each reading is compared with the last good one, and the first good one only sets that
  // baseline. A failure answers false and leaves the baseline as it was, so in "a change after
  // failures" the headset is compared with the speakers from before the failure. After a change
  // the new devices are the baseline, which makes going back to the old ones a change too.
  const std::vector<Row> rows = {
      {"the first reading is the baseline", {a}, {false}},
      {"unchanged over many readings", {a, a, a, a}, {false, false, false, false}},
      {"the output changes", {a, devices("headset", "mic")}, {false, true}},
      {"the input alone changes", {a, devices("speakers", "usb-mic")}, {false, true}},
      {"the second entry changes", {a, devices("speakers", "mic", "x")}, {false, true}},
      {"an output goes away", {a, devices(std::nullopt, "mic")}, {false, true}},
      {"both absent stay equal", {devices(std::nullopt, std::nullopt), devices(std::nullopt, std::nullopt)},
       {false, false}},
      {"a present and an empty text differ", {devices("", "mic"), devices(std::nullopt, "mic")}, {false, true}},
      {"failures keep the last good reading", {a, failed, failed, a}, {false, false, false, false}},
      {"a failure first is no baseline", {failed, a, devices("headset", "mic")}, {false, false, true}},
      {"a change after failures", {a, failed, devices("headset", "mic")}, {false, false, true}},
      {"a change is the new baseline", {a, devices("headset", "mic"), devices("headset", "mic"), a},
       {false, true, false, true}},
  };
  for (const auto& row : rows) {
    // A fresh object for each row, since the baseline it carries would leak into the next one.
    tesk::devices::DeviceChange change;
    std::vector<bool> got;
    for (const auto& r : row.readings) got.push_back(change.reading(r));
    EXPECT_EQ(got, row.changes) << row.name;
  }
}

TEST(DeviceChange, PayloadWireForm) {
  using tesk::devices::DeviceChangeShown;
  EXPECT_EQ(DeviceChangeShown{HeadsetSignal::Confirmed}.to_json().dump(), R"({"headset":"confirmed"})");
  EXPECT_EQ(DeviceChangeShown{HeadsetSignal::Absent}.to_json().dump(), R"({"headset":"absent"})");
  EXPECT_EQ(DeviceChangeShown{HeadsetSignal::Uncertain}.to_json().dump(), R"({"headset":"uncertain"})");
  // Two enums share the same three names. Each value is checked on its own, so a swapped pair in
  // the mapping would be noticed.
  EXPECT_EQ(tesk::audio_test::headset_of(tesk::capture::HeadsetSignal::Confirmed), HeadsetSignal::Confirmed);
  EXPECT_EQ(tesk::audio_test::headset_of(tesk::capture::HeadsetSignal::Absent), HeadsetSignal::Absent);
  EXPECT_EQ(tesk::audio_test::headset_of(tesk::capture::HeadsetSignal::Uncertain), HeadsetSignal::Uncertain);
}

// Readings from a script; a step that is nothing throws (a task that does not
// finish). After the script every reading throws too, which ends the reader.
class ScriptedDevices final : public tesk::devices::AudioDevices {
 public:
  std::deque<std::optional<tesk::devices::DevicesReading>> readings;
  // A queue of its own, used up only when a headset is probed and not with every reading. As
  // above, an entry that is nothing makes the call throw.
  std::deque<std::optional<HeadsetSignal>> headsets;
  std::atomic<int> reads{0};
  std::atomic<int> probes{0};
  std::atomic<int> alive_calls{0};
  Gate gate;
  // When set, a reading after the script waits at the gate instead of throwing, which keeps the
  // reader alive in the middle of a call.
  bool wait_after_script = false;

  tesk::devices::DevicesReading read() override {
    ++reads;
    std::optional<tesk::devices::DevicesReading> next;
    {
      std::lock_guard lock(mutex_);
      if (!readings.empty()) {
        next = readings.front();
        readings.pop_front();
      } else if (wait_after_script) {
        next = devices("speakers", "mic");
        // Waits with mutex_ held, so until the gate opens no other read() or headset() call on
        // this port gets through, and a test must not need that mutex either.
        gate.wait();
        return *next;
      }
    }
    if (!next) throw std::runtime_error("the reading broke");
    return *next;
  }
  HeadsetSignal headset() override {
    // Counted before the answer, so a probe that throws is in the number too.
    ++probes;
    std::optional<HeadsetSignal> next;
    {
      std::lock_guard lock(mutex_);
      if (!headsets.empty()) {
        next = headsets.front();
        headsets.pop_front();
      }
    }
    if (!next) throw std::runtime_error("the probe broke");
    return *next;
  }

 private:
  std::mutex mutex_;
};

constexpr std::string_view devices_ended =
    "devices: a reading of the default devices did not finish, they are not read any more";

TEST(ReadDevices, SendsOneSignalPerChangeWithTheHeadsetOfThatMoment) {
  tesk::Runtime rt(2);
  tesk::log::ScopedCapture logs;
  auto port = std::make_shared<ScriptedDevices>();
  const auto a = devices("speakers", "mic");
  const auto b = devices("built-in", "mic");
  const auto c = devices("built-in", "usb-mic");
  // The first a is the baseline. The changes are a to b, b to c and c back to a, at the fourth,
  // sixth and eighth readings, and each uses one headset entry. The ninth reading throws and ends
  // the reader.
  port->readings = {a, a, a, b, b, c, c, a, std::nullopt};
  port->headsets = {HeadsetSignal::Confirmed, HeadsetSignal::Absent, std::nullopt};
  auto readings = tesk::devices::spawn_read_devices(rt.executor(), port, 1ms);
  auto got = drain(rt, readings.receiver());
  // The last probe broke as a task: that change reads as uncertain.
  EXPECT_EQ(got, (std::vector<HeadsetSignal>{HeadsetSignal::Confirmed, HeadsetSignal::Absent, HeadsetSignal::Uncertain}));
  EXPECT_EQ(port->reads.load(), 9);
  // Three probes for nine readings: the headset is only looked at when the devices have changed.
  EXPECT_EQ(port->probes.load(), 3);
  // The broken probe is not logged and does not end the reader; only the broken reading does both.
  EXPECT_EQ(logs->messages("tesk_lib::devices"), std::vector<std::string>{std::string(devices_ended)});
}

TEST(ReadDevices, ARunOfFailuresWarnsOnceAndRecovers) {
  tesk::Runtime rt(2);
  tesk::log::ScopedCapture logs;
  auto port = std::make_shared<ScriptedDevices>();
  const auto a = devices("speakers", "mic");
  const tesk::devices::DevicesReading failed = std::unexpected(std::string("kAudioDevicePropertyDeviceUID: 560947818"));
  const tesk::devices::DevicesReading other = std::unexpected(std::string("kAudioHardwarePropertyDefaultInputDevice: -1"));
  // Failures, then the same devices as before: one warning, no signal. A
  // second run of failures warns again; a change after it is sent.
  port->readings = {a, failed, failed, other, a, a, failed, devices("headset", "mic"), std::nullopt};
  port->headsets = {HeadsetSignal::Confirmed};
  auto readings = tesk::devices::spawn_read_devices(rt.executor(), port, 1ms);
  auto got = drain(rt, readings.receiver());
  EXPECT_EQ(got, std::vector<HeadsetSignal>{HeadsetSignal::Confirmed});
  EXPECT_EQ(logs->messages("tesk_lib::devices"),
            (std::vector<std::string>{"devices: the default devices were not read: kAudioDevicePropertyDeviceUID: 560947818",
                                      "devices: the default devices were not read: kAudioDevicePropertyDeviceUID: 560947818",
                                      std::string(devices_ended)}));
}

TEST(ReadDevices, EndsWhenASignalFindsTheReceiverGone) {
  tesk::Runtime rt(2);
  auto port = std::make_shared<ScriptedDevices>();
  port->readings = {devices("a", "m"), devices("a", "m")};
  port->wait_after_script = true;
  // The test keeps the receiver itself, so it can close it while the task is left running.
  auto [sender, receiver] = tesk::channel<HeadsetSignal>();
  auto task = tesk::spawn(rt.executor(), tesk::devices::read_devices(port, 1ms, std::move(sender)));
  // From here the reader stands still inside read(), so what happens to the receiver and the
  // script happens at a known point.
  ASSERT_TRUE(eventually([&] { return port->gate.waiting.load(); }));
  receiver.close();
  {
    // The gate's own mutex is taken, because the waiting reader holds the port's mutex and would
    // keep it until the release. The release locks the gate's mutex too, so the reader sees these
    // changes when it wakes.
    std::lock_guard lock(port->gate.mutex);
    port->readings = {devices("b", "m")};
  }
  port->headsets = {HeadsetSignal::Absent};
  port->wait_after_script = false;
  port->gate.release();
  // The held reading answers the same devices; the next one changes them and
  // finds nobody to tell: the task ends by itself.
  auto joined = rt.block_on(task.join());
  // A value means that the task returned by itself; a task that was stopped from outside would
  // give an error here.
  EXPECT_TRUE(joined.has_value());
  // One probe: the first signal that could not be delivered ended the task, so no later change was
  // looked at.
  EXPECT_EQ(port->probes.load(), 1);
}

TEST(ReadDevices, DroppingTheReadingsStopsTheTask) {
  tesk::Runtime rt(2);
  auto port = std::make_shared<ScriptedDevices>();
  port->readings = {devices("a", "m")};
  port->wait_after_script = true;
  tesk::Task<void> waiting_task;
  tesk::Task<void> sleeping_task;
  {
    auto waiting = tesk::devices::spawn_read_devices(rt.executor(), port, 1ms);
    waiting_task = waiting.task();
    // Covers a stop while a reading is in flight. The second half of the test covers one during
    // the pause.
    ASSERT_TRUE(eventually([&] { return port->gate.waiting.load(); }));
  }
  // The join returns although the gate is still closed, so stopping does not wait for the blocked
  // reading.
  auto joined = rt.block_on(waiting_task.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().stopped());
  // Lets the reading that is still blocked in the port finish, so no thread stays at the gate when
  // the test ends.
  port->gate.release();

  auto quiet = std::make_shared<ScriptedDevices>();
  // The second entry would be a change. That it is never read shows that the hour's pause was cut
  // off.
  quiet->readings = {devices("a", "m"), devices("b", "m")};
  {
    auto sleeping = tesk::devices::spawn_read_devices(rt.executor(), quiet, 1h);
    sleeping_task = sleeping.task();
    ASSERT_TRUE(eventually([&] { return quiet->reads.load() == 1; }));
  }
  auto slept = rt.block_on(sleeping_task.join());
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().stopped());
  EXPECT_EQ(quiet->reads.load(), 1);
}

}  // namespace

namespace {

// The turn task holds both readers; when it goes, both stop at once.
TEST(Readers, DroppingTheirOwnerStopsBoth) {
  tesk::Runtime rt(2);
  auto outputs = std::make_shared<ScriptedOutputs>();
  outputs->steps = {reading(true), reading(false)};
  auto port = std::make_shared<ScriptedDevices>();
  port->readings = {devices("a", "m")};
  port->wait_after_script = true;
  // Holds both readers as members, so leaving the block destroys the two of them together, as the
  // end of their owner would.
  struct Owner {
    tesk::health::OutputReadings output;
    tesk::devices::DeviceReadings devices;
  };
  tesk::Task<void> output_task, devices_task;
  {
    // The two readers are caught in different states: the output reader in its hour-long pause,
    // the device reader in the middle of a call.
    Owner owner{tesk::health::spawn_read_output(rt.executor(), source_of(outputs, 1h)),
                tesk::devices::spawn_read_devices(rt.executor(), port, 1ms)};
    output_task = owner.output.task();
    devices_task = owner.devices.task();
    // Receiving the first item makes sure that the one output reading expected below has been made
    // before the owner goes.
    ASSERT_TRUE(rt.block_on(owner.output.receiver().recv()));
    ASSERT_TRUE(eventually([&] { return port->gate.waiting.load(); }));
  }
  // Both joins come before the gate is opened, so the device task must end while its reading is
  // still blocked.
  for (auto* task : {&output_task, &devices_task}) {
    auto joined = rt.block_on(task->join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().stopped());
  }
  port->gate.release();
  EXPECT_TRUE(eventually([&] { return outputs->life->alive.load() == 0; }));
  // The second step of the output script was never read, so the pause ended with the owner and not
  // with another reading.
  EXPECT_EQ(outputs->life->reads.load(), 1);
}

}  // namespace
