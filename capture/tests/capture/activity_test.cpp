// The target tree's audio activity, the input listeners that follow the tree,
// the default devices and the headset signal.
#include <gtest/gtest.h>

#include <atomic>

#include "base/src/log.hpp"
#include "capture/src/headset.hpp"
#include "capture/src/listened.hpp"
#include "capture/src/sessions.hpp"
#include "fixture.hpp"

using namespace tesk::capture;
using namespace tesk::capture::testing;
using tesk::sim::Call;
using tesk::sim::DeviceSpec;
using tesk::sim::ProcessSpec;
using tesk::sim::ScopedWorld;
namespace ca = tesk::coreaudio;

namespace {
class Activity : public ::testing::Test {
 protected:
  void SetUp() override {
    populate(*world);
    auto t = resolve_target("Call");
    ASSERT_TRUE(t.has_value());
    target = *t;
  }
  ScopedWorld world;
  Target target;
};
}  // namespace

TEST_F(Activity, InputAndOutputOfTheTree) {
  EXPECT_EQ(input_active(target), false);
  EXPECT_EQ(output_active(target), true);  // the helper plays
  world->set_running_input(call_helper_pid, true);
  EXPECT_EQ(input_active(target), true);

  // Output-device scope: everything but our own tree counts.
  world->add_process(ProcessSpec{.pid = 4300, .parent = 4242, .path = "/opt/tesk/bin/tesk-helper",
                                 .audio_client = true, .running_output = true});
  world->set_running_output(call_helper_pid, false);
  EXPECT_EQ(output_level(target, true), (OutputLevel{std::nullopt, false}));
  world->add_process(ProcessSpec{.pid = 950, .parent = 1, .path = "/apps/Music", .audio_client = true,
                                 .running_output = true});
  EXPECT_EQ(output_level(target, true), (OutputLevel{std::nullopt, true}));
  EXPECT_EQ(output_level(target, false), (OutputLevel{std::nullopt, false}));
}

TEST_F(Activity, AnUnreadableObjectSpoilsOnlyAFalseAnswer) {
  tesk::log::ScopedCapture logs;
  auto helper = *world->process_object_of(call_helper_pid);
  world->inject({.call = Call::GetPropertyData, .object = helper, .selector = ca::kAudioProcessPropertyPID,
                 .status = ca::kAudioHardwareBadObjectError});
  auto answer = input_active(target);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), TargetError::unreadable("kAudioProcessPropertyPID: 560947818"));
  EXPECT_EQ(logs->messages("tesk_capture::macos::objects"),
            std::vector<std::string>{"process objects: kAudioProcessPropertyPID: 560947818"});
  world->set_running_input(call_pid, true);
  EXPECT_EQ(input_active(target), true);
}

TEST_F(Activity, TheListenerFollowsTheTree) {
  std::atomic<int> woken{0};
  tesk::log::ScopedCapture logs;
  {
    InputListener listener([&] { ++woken; });
    listener.follow(target);
    auto root = *world->process_object_of(call_pid);
    auto helper = *world->process_object_of(call_helper_pid);
    EXPECT_EQ(listener.listened(), (std::vector<std::uint32_t>{root, helper}));
    world->set_running_input(call_helper_pid, true);
    world->settle_listeners();
    EXPECT_EQ(woken.load(), 1);

    // A new child gets a listener; an ended one loses it (its object is gone).
    world->add_process(ProcessSpec{.pid = 803, .parent = call_pid, .path = "/apps/Call GPU", .audio_client = true});
    world->end_process(call_helper_pid);
    listener.follow(target);
    EXPECT_EQ(listener.listened(), (std::vector<std::uint32_t>{root, *world->process_object_of(803)}));

    // Failures: one warning per run of failures.
    world->inject({.call = Call::AddPropertyListener, .status = -1, .times = 2});
    world->add_process(ProcessSpec{.pid = 804, .parent = call_pid, .path = "/apps/Call Audio", .audio_client = true});
    listener.follow(target);
    listener.follow(target);
    EXPECT_EQ(listener.listened().size(), 2u);
    listener.follow(target);  // succeeds
    EXPECT_EQ(listener.listened().size(), 3u);
    world->inject({.call = Call::AddPropertyListener, .status = -1, .times = 1});
    world->add_process(ProcessSpec{.pid = 805, .parent = call_pid, .path = "/apps/Call Net", .audio_client = true});
    listener.follow(target);
    EXPECT_EQ(logs->messages("tesk_capture::macos::listener"),
              (std::vector<std::string>(
                  2, "call end: the listener of the microphone: "
                     "AudioObjectAddPropertyListener(kAudioProcessPropertyIsRunningInput): -1")));
  }
  EXPECT_EQ(world->inventory().listeners, 0u) << "release removes every listener";
  world->set_running_input(call_pid, true);
  world->settle_listeners();
  EXPECT_LE(woken.load(), 1);
}

TEST(Listened, RemovalFailuresStayAndAreRetried) {
  std::vector<std::uint32_t> listened{1, 2, 3};
  std::vector<std::uint32_t> removed, added;
  auto error = listened::follow(
      listened, {2, 4},
      [&](std::uint32_t id) -> std::optional<std::string> {
        if (id == 3) return "no";
        removed.push_back(id);
        return std::nullopt;
      },
      [&](std::uint32_t id) -> std::optional<std::string> {
        added.push_back(id);
        return std::nullopt;
      });
  EXPECT_EQ(error, "no");
  EXPECT_EQ(removed, std::vector<std::uint32_t>{1});
  EXPECT_EQ(added, std::vector<std::uint32_t>{4});
  EXPECT_EQ(listened, (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST(Devices, DefaultsAndTheHeadsetSignal) {
  ScopedWorld world;
  tesk::log::ScopedCapture logs;
  EXPECT_EQ(default_devices(), (DefaultDevices{}));
  EXPECT_EQ(headset_signal(), HeadsetSignal::Uncertain);

  auto mic = world->add_input_device(DeviceSpec{.uid = "mic"});
  auto jack = world->add_output_device(DeviceSpec{.uid = "jack", .data_source = ca::four_cc("hdpn")});
  auto bluetooth =
      world->add_output_device(DeviceSpec{.uid = "bt", .transport = ca::kAudioDeviceTransportTypeBluetooth});
  world->set_default_input(mic);
  world->set_default_output(jack);
  EXPECT_EQ(default_devices(), (DefaultDevices{"jack", std::nullopt, "mic"}));
  EXPECT_EQ(headset_signal(), HeadsetSignal::Confirmed);
  world->set_data_source(jack, ca::four_cc("ispk"));
  EXPECT_EQ(headset_signal(), HeadsetSignal::Absent);
  world->set_data_source(jack, ca::four_cc("line"));
  EXPECT_EQ(headset_signal(), HeadsetSignal::Uncertain);
  world->set_default_output(bluetooth);
  EXPECT_EQ(headset_signal(), HeadsetSignal::Uncertain);
  world->set_default_output(jack);
  world->inject({.call = Call::GetPropertyData, .selector = ca::kAudioDevicePropertyDataSource, .status = -2,
                 .times = 1});
  EXPECT_EQ(headset_signal(), HeadsetSignal::Uncertain);
  world->set_null_uid(mic, true);
  EXPECT_EQ(default_devices().error(), "kAudioDevicePropertyDeviceUID: 1853189228");
  EXPECT_EQ(logs->messages("tesk_capture::macos::devices"),
            (std::vector<std::string>{"headset signal: there is no default output device",
                                      "headset signal: kAudioDevicePropertyDataSource: -2"}));
}
