// The two channels while they run, on the simulated world with a real-time
// pump: the microphone following its default and surviving a vanished device,
// the tap following the process tree, and failures while running. After every
// stop and every failure nothing of the capture is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/src/log.hpp"
#include "capture/src/capture.hpp"
#include "capture/src/macos/tap.hpp"
#include "fixture.hpp"

using namespace tesk::capture;
using namespace tesk::capture::testing;
using tesk::sim::Call;
using tesk::sim::DeviceRun;
using tesk::sim::DeviceSpec;
using tesk::sim::ProcessSpec;
using tesk::sim::ScopedWorld;
using std::chrono::milliseconds;
namespace ca = tesk::coreaudio;

namespace {

// Short loop periods; the wait for a new default is long enough that a test's
// replacement always comes inside it, however loaded the machine is.
CaptureTimings scaled(milliseconds dead_wait = milliseconds(20000)) {
  CaptureTimings t;
  t.read_wait = milliseconds(20);
  t.packets_silent = milliseconds(300);
  t.relist = milliseconds(50);
  t.default_check = milliseconds(50);
  // Tests that expect the capture to end pass 300 ms here, so that the deadline comes quickly; the
  // others keep 20 s and act inside it.
  t.dead_wait = dead_wait;
  t.wait_step = milliseconds(20);
  return t;
}

// The pointer points into the given vector, so a caller that reads the channel or the detail must
// keep the events in a variable. The calls that pass recorded.events() directly only compare the
// result with nullptr.
const event::Failed* first_failed(const std::vector<CaptureEvent>& events) {
  for (const auto& e : events)
    if (auto* f = std::get_if<event::Failed>(&e)) return f;
  return nullptr;
}

// The longest run of zero samples in the channel's blocks.
std::size_t longest_zero_run(const std::vector<CaptureEvent>& events, Channel channel) {
  // The run carries over from one block to the next and is not cut by blocks of the other channel:
  // 100 zeros at the end of one block and 50 at the start of the next count as 150. A gap longer
  // than a block is therefore measured whole.
  std::size_t longest = 0, run = 0;
  for (const auto& e : events) {
    auto* b = std::get_if<event::Block>(&e);
    if (b == nullptr || b->channel != channel) continue;
    for (std::int16_t s : b->samples) {
      run = s == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

// Polls a condition that no delivery announces (a log line, a device state),
// with a generous limit; nothing is asserted about the time it takes.
bool eventually(const std::function<bool()>& done) {
  // 20000 rounds with a sleep of 1 ms each give a limit of at least 20 s.
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // Catches a condition that came true during the last sleep.
  return done();
}

// A populated world whose pump runs in real time for the whole test body. Captures are local to
// the bodies, so they are destroyed while the pump still runs, also after a failed ASSERT; then
// TearDown stops the pump, and the world goes last because it is the first member.
class Following : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world is filled before the pump starts, so the pump never sees a half-built one.
    mic = populate(*world);
    world->start_real_time_pump();
  }
  void TearDown() override { world->stop_real_time_pump(); }
  Target target() {
    auto t = resolve_target("Call");
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  // Counts whole lines that are equal, unlike the logs->contains checks, because one test needs to
  // know how often a warning was repeated.
  std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return std::size_t(std::count(lines.begin(), lines.end(), line));
  }
  ScopedWorld world;
  // The object id of the microphone that the tests kill or replace. It changes when a test removes
  // the device and adds another one in its place.
  ca::AudioObjectID mic = 0;
  Recorded recorded;
};

}  // namespace

// The handover has to overlap: the new device runs before the old one is stopped, so the channel
// is never without a running microphone.
TEST_F(Following, ANewDefaultStartsBeforeTheOldOneStops) {
  auto handle = start_microphone(recorded.sink(), scaled());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
  auto headset = world->add_input_device(DeviceSpec{.uid = "HeadsetMic", .rate = 44100.0});
  world->set_default_input(headset);
  // Once the old device is stopped, the three further blocks awaited below can only come from the
  // headset.
  ASSERT_TRUE(eventually([&] { return !world->device_running(mic); }));
  const std::size_t before = Recorded::blocks_of(recorded.events(), Channel::Rep);
  EXPECT_TRUE(recorded.wait_blocks(Channel::Rep, before + 3));
  handle->stop();
  // The full history of starts and stops. The headset's start stands before the microphone's stop,
  // and the last entry belongs to handle->stop().
  EXPECT_EQ(world->device_runs(), (std::vector<DeviceRun>{{mic, true}, {headset, true}, {mic, false},
                                                            {headset, false}}));
  EXPECT_EQ(first_failed(recorded.events()), nullptr);
  EXPECT_TRUE(nothing_left(*world));
}

// Unlike a plain change of default, the old device is gone before a new one exists. The channel
// has to bridge the gap with zeros and go on without a Failed event.
TEST_F(Following, AVanishedMicrophoneIsReplacedByTheNextDefault) {
  tesk::log::ScopedCapture logs;
  auto handle = start_microphone(recorded.sink(), scaled());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 2));
  // Dead, and for now still the default: the wait goes on.
  world->set_alive(mic, false);
  // The log line shows that the loss was noticed while there was no replacement. Without this wait
  // the new default could arrive first, and the test would take the path of an ordinary change of
  // default.
  ASSERT_TRUE(eventually([&] { return logs->contains("rep: the microphone went away"); }));
  auto built_in = world->add_input_device(DeviceSpec{.uid = "BuiltInMic2", .rate = 48000.0});
  world->set_default_input(built_in);
  ASSERT_TRUE(eventually([&] { return world->device_running(built_in); }));
  // Counted only after the new device runs, so that five more blocks show the stream going on and
  // not the zeros of the gap alone.
  const std::size_t before = Recorded::blocks_of(recorded.events(), Channel::Rep);
  EXPECT_TRUE(recorded.wait_blocks(Channel::Rep, before + 5));
  handle->stop();
  auto events = recorded.events();
  EXPECT_EQ(first_failed(events), nullptr);
  EXPECT_TRUE(logs->contains("rep: the stream went on in the new default microphone"));
  // The gap is zeros: at most one second of them after the wait, and what one
  // read without data (20 ms) left before the device was seen gone.
  EXPECT_LE(longest_zero_run(events, Channel::Rep), 16000u + 320u);
  EXPECT_TRUE(nothing_left(*world));
}

// The detail of each failure has two parts, joined by a semicolon: why the microphone was lost,
// then why no replacement could be opened. The first part is the same in all cases.
TEST_F(Following, AWaitForADefaultThatEndsInAFailure) {
  struct Case {
    const char* what;
    std::function<void(tesk::sim::World&, ca::AudioObjectID mic)> arrange;
    std::string detail;
  };
  const Case cases[] = {
      {"unplugged, and no input is left",
       [](auto& w, auto mic) {
         w.set_default_input(0);
         w.set_alive(mic, false);
       },
       "kAudioDevicePropertyDeviceIsAlive: 0; no default microphone"},
      {"dead and still the default past the deadline: one more start of it fails",
       [](auto& w, auto mic) { w.set_alive(mic, false); },
       "kAudioDevicePropertyDeviceIsAlive: 0; AudioDeviceStart: 560227702"},
      {"the default cannot be read",
       [](auto& w, auto mic) {
         w.inject({.call = Call::GetPropertyData, .selector = ca::kAudioHardwarePropertyDefaultInputDevice,
                   .status = -12});
         w.set_alive(mic, false);
       },
       "kAudioDevicePropertyDeviceIsAlive: 0; kAudioHardwarePropertyDefaultInputDevice: -12"},
      {"the new default has no input stream",
       [](auto& w, auto mic) {
         // The device exists and becomes the default, so the lookup succeeds, and the failure
         // comes from opening it.
         w.set_default_input(w.add_input_device(DeviceSpec{.uid = "odd", .has_input_stream = false}));
         w.set_alive(mic, false);
       },
       "kAudioDevicePropertyDeviceIsAlive: 0; no active capture device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one world, so each first undoes what the last one left: injected faults,
    // another default input and a dead microphone.
    world->clear_faults();
    world->set_default_input(mic);
    world->set_alive(mic, true);
    // Hides the fixture's member of the same name. Blocks and ends must be counted per case, or
    // the end of the first case would satisfy the wait of the second at once.
    Recorded recorded;
    tesk::log::ScopedCapture logs;
    {
      // The target holds an event queue, so the inner scope lets it and the handle go before the
      // check that nothing is left.
      Target t = target();
      auto handle = start(t, false, recorded.sink(), scaled(milliseconds(300)));
      ASSERT_TRUE(handle.has_value());
      ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
      c.arrange(*world, mic);
      ASSERT_TRUE(recorded.wait_for([](const auto& events) { return Recorded::ends_of(events) > 0; }));
      handle->stop();
      auto events = recorded.events();
      ASSERT_NE(first_failed(events), nullptr);
      EXPECT_EQ(first_failed(events)->channel, Channel::Rep);
      EXPECT_EQ(first_failed(events)->detail, c.detail);
      // Counted after stop(), so this also shows that stopping a capture that has already failed
      // adds no second end.
      EXPECT_EQ(Recorded::ends_of(events), 1u);
      EXPECT_TRUE(logs->contains("rep: " + c.detail));
    }
    EXPECT_TRUE(nothing_left(*world));
  }
}

// The default dead_wait of 20 s keeps the wait open until stop() comes. A stop is no failure: the
// reason goes to the log, and the sink gets no end event.
TEST_F(Following, AStopDuringTheWaitDeliversNothing) {
  tesk::log::ScopedCapture logs;
  auto handle = start_microphone(recorded.sink(), scaled());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
  world->set_alive(mic, false);
  ASSERT_TRUE(eventually([&] { return logs->contains("rep: the microphone went away"); }));
  handle->stop();
  EXPECT_EQ(Recorded::ends_of(recorded.events()), 0u);
  EXPECT_TRUE(logs->contains(
      "rep: kAudioDevicePropertyDeviceIsAlive: 0; the capture ended while it waited for a default microphone"));
  EXPECT_TRUE(nothing_left(*world));
}

// A default that cannot be started must not cost the working microphone. Each check tries it again
// and warns again, while blocks keep coming from the old device.
TEST_F(Following, ANewDefaultThatDoesNotStartWarnsAtEveryCheckAndTheOldOneGoesOn) {
  tesk::log::ScopedCapture logs;
  auto handle = start_microphone(recorded.sink(), scaled());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
  auto broken = world->add_input_device(DeviceSpec{.uid = "Broken"});
  // The fault is bound to the broken device, so the good microphone can still start. No times is
  // given, so it holds for each attempt.
  world->inject({.call = Call::DeviceStart, .object = broken, .status = -7});
  world->set_default_input(broken);
  const std::string warning = "rep: the new default microphone did not open: AudioDeviceStart: -7";
  ASSERT_TRUE(eventually([&] { return count(logs->messages("tesk_capture::device"), warning) >= 3; }));
  // Counted after the third warning, so the two further blocks arrive while the new default is
  // still failing.
  const std::size_t before = Recorded::blocks_of(recorded.events(), Channel::Rep);
  EXPECT_TRUE(recorded.wait_blocks(Channel::Rep, before + 2));
  EXPECT_TRUE(world->device_running(mic));
  handle->stop();
  EXPECT_EQ(first_failed(recorded.events()), nullptr);
  EXPECT_TRUE(nothing_left(*world));
}

// The same mechanism serves two lists: the call's processes when the application is tapped, and
// our own processes, which are left out, when the whole output device is tapped. Pid 4242 is this
// program in the simulated world.
TEST_F(Following, TheTapListFollowsTheTree) {
  struct Case {
    const char* what;
    bool output_device;
    int parent;  // of the process that appears
  };
  for (Case c : {Case{"a new child of the call starts playing", false, call_pid},
                 Case{"our own new child joins the exclusion list", true, 4242}}) {
    SCOPED_TRACE(c.what);
    Recorded recorded;
    {
      Target t = target();
      auto handle = start(t, c.output_device, recorded.sink(), scaled());
      ASSERT_TRUE(handle.has_value());
      // The list before the change: the size check and the return to the old state are both
      // measured against it.
      const auto listed = world->taps().at(0).processes;
      world->add_process(ProcessSpec{.pid = 870, .parent = c.parent, .path = "/apps/Renderer",
                                     .audio_client = true, .running_output = true});
      const auto object = *world->process_object_of(870);
      ASSERT_TRUE(eventually([&] {
        auto taps = world->taps();
        return !taps.empty() && std::find(taps[0].processes.begin(), taps[0].processes.end(), object) !=
                                    taps[0].processes.end();
      }));
      auto now = world->taps().at(0).processes;
      // Exactly one entry more, so the relist added the newcomer and lost or doubled none of the
      // others.
      EXPECT_EQ(now.size(), listed.size() + 1);
      // It ends: the next relist drops it again.
      world->end_process(870);
      ASSERT_TRUE(eventually([&] { return world->taps().at(0).processes == listed; }));
      handle->stop();
      EXPECT_EQ(first_failed(recorded.events()), nullptr);
    }
    EXPECT_TRUE(nothing_left(*world));
  }
}

// Each case must give exactly one end event, either a Failed with its channel and detail or a
// TargetEnded.
TEST_F(Following, FailuresWhileRunningEndTheCaptureAndLeaveNothing) {
  struct Case {
    const char* what;
    bool with_app;
    std::function<void(tesk::sim::World&, ca::AudioObjectID mic)> arrange;
    std::optional<event::Failed> failed;  // none: the target ended
  };
  const Case cases[] = {
      {"the microphone's conversion fails", false,
       [](auto& w, auto) { w.inject({.call = Call::ConverterFill, .status = -20}); },
       event::Failed{Channel::Rep, "AudioConverterFillComplexBuffer: -20"}},
      {"the call application quits", true, [](auto& w, auto) { w.end_process(call_pid); }, std::nullopt},
      {"the microphone is unplugged while the app plays", true,
       [](auto& w, auto mic) { w.remove_device(mic); },
       event::Failed{Channel::Rep, "kAudioDevicePropertyDeviceIsAlive: 0; no default microphone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->clear_faults();
    Recorded recorded;
    {
      Target t = target();
      // Without the app the target is not passed on, and only the microphone channel runs.
      auto handle = c.with_app ? start(t, false, recorded.sink(), scaled(milliseconds(300)))
                               : start_microphone(recorded.sink(), scaled(milliseconds(300)));
      ASSERT_TRUE(handle.has_value());
      ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
      c.arrange(*world, mic);
      ASSERT_TRUE(recorded.wait_for([](const auto& events) { return Recorded::ends_of(events) > 0; }));
      handle->stop();
      auto events = recorded.events();
      EXPECT_EQ(Recorded::ends_of(events), 1u);
      if (c.failed) {
        ASSERT_NE(first_failed(events), nullptr);
        EXPECT_EQ(first_failed(events)->channel, c.failed->channel);
        EXPECT_EQ(first_failed(events)->detail, c.failed->detail);
      } else {
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const CaptureEvent& e) {
          return std::holds_alternative<event::TargetEnded>(e);
        }));
      }
    }
    EXPECT_TRUE(nothing_left(*world));
    // The next case starts from the standard world again.
    if (!world->process_object_of(call_pid))
      world->add_process(ProcessSpec{.pid = call_pid, .parent = 1, .path = "/Applications/Call.app/Contents/MacOS/Call",
                                     .audio_client = true});
    // The repair is chosen by the word "unplugged" in the case's text, so a new case that removes
    // the microphone must carry that word.
    if (c.arrange && std::string(c.what).find("unplugged") != std::string::npos) {
      // The member has to take the new id, because the next case hands it to its arrange function.
      mic = world->add_input_device(DeviceSpec{.uid = "BuiltInMicrophoneDevice", .rate = 48000.0});
      world->set_default_input(mic);
    }
  }
}

// The aggregate's UID is made of a fixed prefix, the pid of the program (4242 here) and a counter
// that covers the whole process and not one world.
TEST(Aggregates, TheFirstTwoCapturesOfARunCountFromZero) {
  // Each CTest test runs in a process of its own; run with others in one
  // process, the counter has moved already and the literal check cannot hold.
  if (AGGREGATES.load() != 0) GTEST_SKIP() << "other captures ran in this process first";
  ScopedWorld world;
  populate(*world);
  auto target = resolve_target("Call");
  ASSERT_TRUE(target.has_value());
  for (const char* uid : {"app.tesk.capture.4242.0", "app.tesk.capture.4242.1"}) {
    Recorded recorded;
    auto handle = start(*target, false, recorded.sink(), scaled());
    ASSERT_TRUE(handle.has_value());
    // In the second round this also shows that the first capture's aggregate was gone after its
    // stop.
    ASSERT_EQ(world->aggregates().size(), 1u);
    EXPECT_EQ(world->aggregates()[0].uid, uid);
    handle->stop();
  }
  // The target outlives the loop and still holds its event queue at this check, unlike the targets
  // in the tests above.
  EXPECT_TRUE(nothing_left(*world, 1));
}
