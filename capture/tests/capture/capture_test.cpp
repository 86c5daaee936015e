// Whole captures on the simulated world: the joint start of the real
// channels, what the sink receives, how captures end, and that nothing is
// left behind.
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
using tesk::sim::ProcessSpec;
using tesk::sim::ScopedWorld;
using std::chrono::milliseconds;
namespace ca = tesk::coreaudio;

namespace {

// Short waits so that stops and silences come quickly; no test asserts them.
CaptureTimings quick() {
  // Fields not set here keep the defaults of CaptureTimings.
  CaptureTimings t;
  t.read_wait = milliseconds(20);
  t.packets_silent = milliseconds(300);
  t.relist = milliseconds(50);
  t.default_check = milliseconds(50);
  t.dead_wait = milliseconds(300);
  t.wait_step = milliseconds(20);
  return t;
}

// Filled silence arrives as ordinary blocks of zeros, so a block alone does not prove that audio
// was recorded. One nonzero sample on the given channel does.
bool any_nonzero(const std::vector<CaptureEvent>& events, Channel channel) {
  for (const auto& e : events)
    if (auto* b = std::get_if<event::Block>(&e); b != nullptr && b->channel == channel)
      if (std::any_of(b->samples.begin(), b->samples.end(), [](std::int16_t s) { return s != 0; })) return true;
  return false;
}

// The result is empty both when nothing follows the end and when there was no end at all, so a
// test must also check that an end event exists.
std::vector<CaptureEvent> after_first_end(const std::vector<CaptureEvent>& events) {
  auto it = std::find_if(events.begin(), events.end(), [](const CaptureEvent& e) {
    return std::holds_alternative<event::TargetEnded>(e) || std::holds_alternative<event::Failed>(e);
  });
  if (it == events.end()) return {};
  return std::vector<CaptureEvent>(it + 1, events.end());
}

// gtest builds a new object for each test, so devices, faults and recorded events do not carry
// over from one test to the next.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override { mic = populate(*world); }
  // The channels start their devices on their own threads, after the start
  // returned; a manual pump waits for them.
  void wait_running(std::size_t procs) {
    // Polls for at least 20 seconds before giving up. The check afterwards reads the count again,
    // so a timeout shows up as a failure with both numbers.
    for (int i = 0; i < 20000 && world->inventory().running_io_procs != procs; ++i)
      std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(world->inventory().running_io_procs, procs);
  }
  // A Target owns an event queue that lives until its last copy is gone. Tests that still hold one
  // therefore pass 1 to nothing_left.
  Target target() {
    auto t = resolve_target("Call");
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  ScopedWorld world;
  ca::AudioObjectID mic = 0;
  Recorded recorded;
};

}  // namespace

TEST_F(Capture, JointStartTableLeavesNothingBehindAfterAFailure) {
  struct Case {
    const char* what;
    bool microphone_fails;
    bool app_fails;
  };
  const CaptureError mic_error =
      CaptureError::device(Channel::Rep, "kAudioDevicePropertyStreams: -50");
  const CaptureError app_error =
      CaptureError::device(Channel::Counterpart, "AudioHardwareCreateProcessTap: 560947818");
  // The case where both fail fixes which error is answered: the microphone's, because Rep comes
  // before Counterpart in channel order.
  for (Case c : {Case{"the microphone fails", true, false}, Case{"the app channel fails", false, true},
                 Case{"both fail", true, true}, Case{"neither fails", false, false}}) {
    SCOPED_TRACE(c.what);
    // The case in which neither fails runs after one that injected both faults, so faults must be
    // cleared before each round.
    world->clear_faults();
    // The fault is bound to the microphone object, so the same property read on another device is
    // not affected.
    if (c.microphone_fails)
      world->inject({.call = Call::GetPropertyDataSize, .object = mic,
                     .selector = ca::kAudioDevicePropertyStreams, .status = -50});
    if (c.app_fails) world->inject({.call = Call::CreateProcessTap, .status = 560947818});
    // This hides the fixture's recorder, so events from an earlier case cannot satisfy or break
    // the checks of this one.
    Recorded recorded;
    {
      // The target lives in the inner scope so that the check after it can expect no event queue
      // at all.
      Target t = target();
      auto handle = start(t, false, recorded.sink(), quick());
      if (c.microphone_fails || c.app_fails) {
        ASSERT_FALSE(handle.has_value());
        EXPECT_EQ(handle.error(), c.microphone_fails ? mic_error : app_error);
        EXPECT_TRUE(nothing_left(*world, 1));
      } else {
        ASSERT_TRUE(handle.has_value()) << handle.error().text();
        EXPECT_EQ(handle->threads(), 2u);
        // Pumping before both IO procedures run would play simulated time to devices that are not
        // listening yet, and the wait for nonzero audio could then fail.
        wait_running(2);
        world->pump(milliseconds(1000));
        // Both channels deliver what their devices recorded.
        EXPECT_TRUE(recorded.wait_for([](const auto& events) {
          return any_nonzero(events, Channel::Rep) && any_nonzero(events, Channel::Counterpart);
        }));
        handle->stop();
        EXPECT_TRUE(nothing_left(*world, 1));
      }
      // Reads as an implication: if the start failed, the sink must have received nothing. After a
      // successful start, events are allowed.
      EXPECT_TRUE(recorded.events().empty() || !(c.microphone_fails || c.app_fails));
    }
    EXPECT_TRUE(nothing_left(*world)) << "the target's event queue goes with the last copy";
  }
}

TEST_F(Capture, TheMicrophonePermission) {
  Target t = target();
  // Both refusals must give the same error from the joint start and from the microphone alone, and
  // before a tap, device or listener exists.
  for (auto status : {tesk::avfoundation::AVAuthorizationStatusDenied, tesk::avfoundation::AVAuthorizationStatusRestricted}) {
    world->set_authorization_status(status);
    EXPECT_EQ(start(t, false, recorded.sink()).error(), CaptureError::of(CaptureError::Kind::MicrophoneBlocked));
    EXPECT_EQ(start_microphone(recorded.sink()).error(), CaptureError::of(CaptureError::Kind::MicrophoneBlocked));
    EXPECT_TRUE(nothing_left(*world, 1)) << "nothing was created";
  }
  // Never asked: the start goes on.
  world->set_authorization_status(tesk::avfoundation::AVAuthorizationStatusNotDetermined);
  EXPECT_EQ(microphone_access(), MicrophoneAccess::Unknown);
  auto handle = start_microphone(recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->threads(), 1u);
  handle->stop();

  // Capturing starts only here, so the exact list below covers just the two odd answers that
  // follow.
  tesk::log::ScopedCapture logs;
  world->set_authorization_status(7);
  EXPECT_EQ(microphone_access(), MicrophoneAccess::Unknown);
  // Status 7 is still set, yet the second line speaks only of the null media type. So the media
  // type is checked before the status is asked for.
  world->set_audio_media_type_present(false);
  EXPECT_EQ(microphone_access(), MicrophoneAccess::Unknown);
  EXPECT_EQ(logs->messages("tesk_capture::macos::permission"),
            (std::vector<std::string>{"microphone access: authorizationStatusForMediaType answered 7",
                                      "microphone access: AVMediaTypeAudio is null"}));
}

TEST_F(Capture, TheTargetEndingEndsBothChannelsWithOneEvent) {
  world->start_real_time_pump();
  Target t = target();
  auto handle = start(t, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  // Waiting for a block of the app channel makes sure it is running when its target goes away, so
  // the end is seen by a live capture and not by the start.
  ASSERT_TRUE(recorded.wait_blocks(Channel::Counterpart, 1));
  world->end_process(call_pid);
  ASSERT_TRUE(recorded.wait_for([](const auto& events) { return Recorded::ends_of(events) > 0; }));
  // The microphone fails right after: that is not delivered.
  world->remove_device(mic);
  // Stopping joins the channel threads, so the list read next is final and a late event would be
  // in it.
  handle->stop();
  auto events = recorded.events();
  EXPECT_EQ(Recorded::ends_of(events), 1u);
  // The count of ends just checked is what gives this meaning, since the helper also returns an
  // empty list when no end was found.
  auto late = after_first_end(events);
  EXPECT_TRUE(late.empty()) << late.size() << " events after the end";
  bool target_ended = std::any_of(events.begin(), events.end(),
                                  [](const CaptureEvent& e) { return std::holds_alternative<event::TargetEnded>(e); });
  // A single end event could also be the microphone's failure; this makes sure it is the target's
  // end that was kept.
  EXPECT_TRUE(target_ended);
  world->stop_real_time_pump();
  EXPECT_TRUE(nothing_left(*world, 1));
}

TEST_F(Capture, AMicrophoneThatGoesAwayWithNoOtherFailsTheCapture) {
  world->start_real_time_pump();
  Target t = target();
  auto handle = start(t, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
  // The default is cleared before the device dies. In the other order the channel could, for a
  // moment, see a dead microphone that is still the default.
  world->set_default_input(0);
  world->set_alive(mic, false);
  ASSERT_TRUE(recorded.wait_for([](const auto& events) { return Recorded::ends_of(events) > 0; }));
  handle->stop();
  auto events = recorded.events();
  auto failed = std::find_if(events.begin(), events.end(),
                             [](const CaptureEvent& e) { return std::holds_alternative<event::Failed>(e); });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(std::get<event::Failed>(*failed).channel, Channel::Rep);
  // The detail joins two findings: the alive property read 0, and there was no default microphone
  // to move to. Losing the device alone does not end the capture, as the next test shows.
  EXPECT_EQ(std::get<event::Failed>(*failed).detail, "kAudioDevicePropertyDeviceIsAlive: 0; no default microphone");
  EXPECT_TRUE(after_first_end(events).empty());
  world->stop_real_time_pump();
  EXPECT_TRUE(nothing_left(*world, 1));
}

TEST_F(Capture, TheMicrophoneFollowsANewDefault) {
  world->start_real_time_pump();
  tesk::log::ScopedCapture logs;
  auto handle = start_microphone(recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Rep, 1));
  // The new device runs at 44100 Hz and the old one at 48000, so the switch also has to cope with
  // a changed input rate.
  auto headset = world->add_input_device(tesk::sim::DeviceSpec{.uid = "HeadsetMic", .rate = 44100.0});
  world->set_default_input(headset);
  // The predicate looks at the world, but wait_for tests it again only when an event is delivered.
  // These waits therefore depend on blocks still arriving while the channel switches.
  ASSERT_TRUE(recorded.wait_for([&](const auto&) { return world->device_running(headset); }));
  ASSERT_TRUE(recorded.wait_for([&](const auto&) { return !world->device_running(mic); }));
  // Counted only after the old device has stopped, so the three further blocks come from the time
  // after the switch.
  std::size_t before = Recorded::blocks_of(recorded.events(), Channel::Rep);
  EXPECT_TRUE(recorded.wait_blocks(Channel::Rep, before + 3));
  handle->stop();
  // A change of device is not an end: neither a failure nor a target end may reach the sink.
  EXPECT_EQ(Recorded::ends_of(recorded.events()), 0u);
  EXPECT_TRUE(logs->contains("rep: the stream follows the new default microphone"));
  world->stop_real_time_pump();
  // No target was resolved in this test, so not even one event queue may remain.
  EXPECT_TRUE(nothing_left(*world));
}

TEST_F(Capture, SilenceFillingKeepsBothChannelsOnWallClockTime) {
  // Nothing delivers a packet: the microphone records nothing, the app plays nothing.
  world->set_device_tone(mic, std::nullopt);
  world->set_running_output(call_helper_pid, false);
  world->start_real_time_pump();
  tesk::log::ScopedCapture logs;
  Target t = target();
  auto handle = start(t, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  // With no packets at all, these blocks can come only from silence filling. Both channels must
  // keep producing them.
  EXPECT_TRUE(recorded.wait_blocks(Channel::Rep, 3));
  EXPECT_TRUE(recorded.wait_blocks(Channel::Counterpart, 3));
  auto not_flowing = [](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const CaptureEvent& e) {
      auto* p = std::get_if<event::Packets>(&e);
      return p != nullptr && !p->flowing;
    });
  };
  // The tap says it is silent, and says it again while it stays so.
  EXPECT_TRUE(recorded.wait_for([&](const auto& events) { return not_flowing(events) >= 2; }));
  // The blocks counted above must be pure zeros; otherwise a packet got through and the silence
  // was not what was tested.
  EXPECT_FALSE(any_nonzero(recorded.events(), Channel::Rep));
  EXPECT_FALSE(any_nonzero(recorded.events(), Channel::Counterpart));

  // The app plays again: packets flow, with one line saying so.
  world->set_running_output(call_helper_pid, true);
  EXPECT_TRUE(recorded.wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const CaptureEvent& e) {
      auto* p = std::get_if<event::Packets>(&e);
      return p != nullptr && p->flowing;
    });
  }));
  handle->stop();
  world->stop_real_time_pump();
  auto warnings = logs->messages("tesk_capture::macos::tap");
  // The silent state is repeated to the sink as events, at least twice above, but it is logged
  // once. The return of packets is logged once as well.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "counterpart: the tap delivered no packet for 1 s"), 1);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "counterpart: the tap delivers packets again"), 1);
  EXPECT_TRUE(nothing_left(*world, 1));
}

TEST_F(Capture, TheTapDescriptionAndItsAggregateDevice) {
  Target t = target();
  // Read before the start, because the aggregate's name uses the counter's value from before the
  // start raises it.
  std::uint32_t n = AGGREGATES.load();
  auto handle = start(t, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  auto taps = world->taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].mode, ca::CATapDescription::Mode::MonoMixdown);
  // The tap lists audio process objects, not pids, with the application first and its helper
  // second.
  EXPECT_EQ(taps[0].processes, (std::vector<std::uint32_t>{*world->process_object_of(call_pid),
                                                           *world->process_object_of(call_helper_pid)}));
  EXPECT_TRUE(taps[0].is_private);
  EXPECT_EQ(taps[0].mute, ca::CATapMuteBehavior::CATapUnmuted);
  auto aggregates = world->aggregates();
  ASSERT_EQ(aggregates.size(), 1u);
  EXPECT_EQ(aggregates[0].uid, "app.tesk.capture.4242." + std::to_string(n));
  EXPECT_EQ(aggregates[0].name, "Tesk");
  EXPECT_TRUE(aggregates[0].is_private && aggregates[0].tap_auto_start && aggregates[0].drift);
  // The aggregate refers to the tap by its uuid; a mismatch would leave the aggregate without this
  // capture's tap.
  EXPECT_EQ(aggregates[0].tap_uid, taps[0].uuid);

  // A new child that plays joins the tap's list at the next relist.
  world->add_process(ProcessSpec{.pid = 802, .parent = call_helper_pid, .path = "/apps/Call Renderer",
                                 .audio_client = true, .running_output = true});
  // Exactly one description update shows that the running tap was changed in place. The empty
  // check must come first, because the list is indexed right after it.
  auto joined = [&] {
    auto now = world->taps();
    return !now.empty() && now[0].processes.size() == 3 && now[0].description_updates == 1;
  };
  EXPECT_TRUE(recorded.wait_for([&](const auto&) { return joined(); }));
  handle->stop();

  // A list the tap does not take: a warning at every relist until it does.
  tesk::log::ScopedCapture logs;
  auto third = start(t, false, recorded.sink(), quick());
  ASSERT_TRUE(third.has_value());
  // Injected after the start, so only list updates meet the fault. With two failures allowed, two
  // relists are refused and the third is taken.
  world->inject({.call = Call::SetPropertyData, .selector = ca::kAudioTapPropertyDescription, .status = -11,
                 .times = 2});
  // This process does not play. Being an audio client below the target is enough to change the
  // list.
  world->add_process(ProcessSpec{.pid = 806, .parent = call_pid, .path = "/apps/Call Extra", .audio_client = true});
  EXPECT_TRUE(recorded.wait_for([&](const auto&) {
    auto now = world->taps();
    return !now.empty() && now[0].description_updates == 1;
  }));
  third->stop();
  auto lines = logs->messages("tesk_capture::macos::tap");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "counterpart: the tap kept its list: kAudioTapPropertyDescription: -11"),
            2);
  // Accounts for the capture named third. If the counter began at 5, the first capture used 5,
  // third used 6, and the next one must use 7.
  n += 1;

  // The next capture takes the next counter.
  auto second = start(t, false, recorded.sink(), quick());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(world->aggregates().at(0).uid, "app.tesk.capture.4242." + std::to_string(n + 1));
  second->stop();
  EXPECT_TRUE(nothing_left(*world, 1));
}

TEST_F(Capture, TheOutputDeviceScopeExcludesOurOwnTree) {
  world->add_process(ProcessSpec{.pid = 4300, .parent = 4242, .path = "/opt/tesk/bin/tesk-helper",
                                 .audio_client = true});
  Target t = target();
  // The second argument selects the scope: true taps the whole output except the listed processes,
  // while the tests that pass false get a mixdown of the listed ones.
  auto handle = start(t, true, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value());
  auto taps = world->taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].mode, ca::CATapDescription::Mode::MonoGlobalExcluding);
  // Here the list names what is left out. It holds only the helper, the child of pid 4242, and not
  // the call's processes.
  EXPECT_EQ(taps[0].processes, std::vector<std::uint32_t>{*world->process_object_of(4300)});
  wait_running(2);
  world->pump(milliseconds(500));  // everything else plays: the call is heard
  EXPECT_TRUE(recorded.wait_for([](const auto& events) { return any_nonzero(events, Channel::Counterpart); }));
  handle->stop();
  EXPECT_TRUE(nothing_left(*world, 1));
}

TEST_F(Capture, OpenFailuresOfTheAppChannel) {
  Target t = target();
  struct Case {
    const char* what;
    // Each case changes the simulated world just before the start, so the table holds an action
    // and not a ready value.
    std::function<void()> arrange;
    CaptureError error;
  };
  const Case cases[] = {
      {"a tap format that is not float",
       [&] { world->set_tap_format(tesk::sim::int16_format(48000.0)); },
       CaptureError::format_refused(Channel::Counterpart)},
      {"an unreadable tap format",
       [&] { world->inject({.call = Call::GetPropertyData, .selector = ca::kAudioTapPropertyFormat, .status = -3}); },
       CaptureError::device(Channel::Counterpart, "kAudioTapPropertyFormat: -3")},
      {"no aggregate device",
       [&] { world->inject({.call = Call::CreateAggregateDevice, .status = -4}); },
       CaptureError::device(Channel::Counterpart, "AudioHardwareCreateAggregateDevice: -4")},
      {"no IO procedure anywhere: the first in channel order answers",
       [&] { world->inject({.call = Call::CreateIOProcID, .status = -5}); },
       CaptureError::device(Channel::Rep, "AudioDeviceCreateIOProcID: -5")},
      {"the process objects cannot be listed",
       [&] {
         // The list is refused at the size query already. The error names the property and the
         // status, not the call that failed.
         world->inject({.call = Call::GetPropertyDataSize, .selector = ca::kAudioHardwarePropertyProcessObjectList,
                        .status = -6});
       },
       CaptureError::device(Channel::Counterpart, "kAudioHardwarePropertyProcessObjectList: -6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world->clear_faults();
    // The first case leaves an integer tap format behind, and clearing faults does not obviously
    // undo a format, so a float format is set before each case acts.
    world->set_tap_format(tesk::sim::float_format(48000.0));
    c.arrange();
    auto handle = start(t, false, recorded.sink(), quick());
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error(), c.error) << handle.error().debug();
    EXPECT_TRUE(nothing_left(*world, 1));
  }
  world->clear_faults();
  // The target was resolved while the process lived and is stale now. The start itself answers
  // TargetLost, so no handle is given out and no end event is needed.
  world->end_process(call_pid);
  EXPECT_EQ(start(t, false, recorded.sink(), quick()).error(), CaptureError::of(CaptureError::Kind::TargetLost));
  EXPECT_TRUE(nothing_left(*world, 1));
}

TEST_F(Capture, MicrophoneOpenFailures) {
  // Object 0 means that there is no default device.
  world->set_default_input(0);
  EXPECT_EQ(start_microphone(recorded.sink()).error(), CaptureError::of(CaptureError::Kind::NoMicrophone));
  // A default device without an input stream counts as no microphone, the same answer as having no
  // device at all.
  auto no_streams = world->add_input_device(tesk::sim::DeviceSpec{.uid = "odd", .has_input_stream = false});
  world->set_default_input(no_streams);
  EXPECT_EQ(start_microphone(recorded.sink()).error(), CaptureError::of(CaptureError::Kind::NoMicrophone));
  // The device opens far enough to read its format, and the integer format is refused. This is a
  // separate error kind from a device failure.
  auto s16 = world->add_input_device(tesk::sim::DeviceSpec{.uid = "s16", .format = tesk::sim::int16_format(48000.0)});
  world->set_default_input(s16);
  EXPECT_EQ(start_microphone(recorded.sink()).error(), CaptureError::format_refused(Channel::Rep));
  EXPECT_EQ(start_microphone(recorded.sink()).error().text(), "the rep channel refused the fixed format");
  world->set_default_input(mic);
  // A missing device UID fails the open, and the status in the text takes the place of the string.
  world->set_null_uid(mic, true);
  EXPECT_EQ(start_microphone(recorded.sink()).error().text(),
            "the rep channel did not open: kAudioDevicePropertyDeviceUID: 1853189228");
  world->set_null_uid(mic, false);
  // Starting the device happens on the channel's thread after the start has answered, so this
  // fault cannot come back as an error of start_microphone. It reaches the sink as a Failed event.
  world->inject({.call = Call::DeviceStart, .object = mic, .status = -9, .times = 1});
  auto handle = start_microphone(recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value()) << "the device starts only once both opened";
  ASSERT_TRUE(recorded.wait_for([](const auto& events) { return Recorded::ends_of(events) > 0; }));
  auto events = recorded.events();
  // Nothing is delivered after an end event, so the failure must be the last one recorded.
  EXPECT_EQ(std::get<event::Failed>(events.back()).detail, "AudioDeviceStart: -9");
  handle->stop();
  EXPECT_TRUE(nothing_left(*world));
}

TEST_F(Capture, DroppingAHandleWithoutStopReleasesTheDevices) {
  Target t = target();
  {
    // The handle lives in the inner scope and is dropped without stop, so its destructor has to
    // release everything. The target outlives it, hence the one event queue allowed below.
    auto handle = start(t, false, recorded.sink(), quick());
    ASSERT_TRUE(handle.has_value());
    world->pump(milliseconds(300));
  }
  EXPECT_TRUE(nothing_left(*world, 1));
}
