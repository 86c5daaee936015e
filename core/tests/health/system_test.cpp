// The desktop implementations of the reading ports, over the capture library
// and the simulated audio world.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>

#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "capture/tests/capture/fixture.hpp"
#include "core/src/devices.hpp"
#include "core/src/health.hpp"

namespace {

using namespace std::chrono_literals;
using tesk::audio_test::HeadsetSignal;
using tesk::capture::OutputLevel;
using tesk::capture::TargetError;
namespace ca = tesk::coreaudio;

// Checks the output and device readers against a simulated audio world that each test fills first
// and then changes while the readers are in use. Readings are taken in two ways: directly through
// a port, or from a reader spawned on a two-thread runtime, whose channel is drained by the helper
// below. That helper blocks the test thread for at most 20 seconds a reading. Each test declares
// its world first, so it is destroyed last, after the ports and the runtime that use it.
template <class T>
std::optional<T> next(tesk::Runtime& rt, tesk::ChannelReceiver<T>& rx) {
  auto bounded = tesk::with_timeout(rx.recv(), 20s);
  auto got = rt.block_on(std::move(bounded));
  // A wait that runs out becomes an empty result, so the caller's ASSERT_TRUE fails the test and
  // nothing hangs.
  if (!got) return std::nullopt;
  return *got;
}

TEST(SystemPorts, OutputOfTheCallApplication) {
  tesk::sim::ScopedWorld world;
  tesk::capture::testing::populate(*world);
  tesk::health::SystemAppOutputs outputs;
  // An application that is not running is reported when the watch is requested, not at the first
  // read.
  EXPECT_EQ(outputs.watch("Nobody", tesk::contract::CaptureScope::ProcessTree).error(), TargetError::not_running());
  auto watch = outputs.watch("Call", tesk::contract::CaptureScope::ProcessTree);
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ((*watch)->read(), tesk::health::OutputReading(OutputLevel{std::nullopt, true}));
  world->set_running_output(tesk::capture::testing::call_helper_pid, false);
  // The same watch is read again after the change, so it must look at the world on each read.
  EXPECT_EQ((*watch)->read(), tesk::health::OutputReading(OutputLevel{std::nullopt, false}));
}

TEST(SystemPorts, ReadOutputSendsTheApplicationsActivity) {
  tesk::sim::ScopedWorld world;
  tesk::capture::testing::populate(*world);
  tesk::Runtime rt(2);
  auto readings = tesk::health::spawn_read_output(
      rt.executor(), {std::make_shared<tesk::health::SystemAppOutputs>(), "Call",
                      tesk::contract::CaptureScope::ProcessTree, 1ms});
  auto first = next(rt, readings.receiver());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, tesk::health::OutputReading(OutputLevel{std::nullopt, true}));
  world->set_running_output(tesk::capture::testing::call_helper_pid, false);
  bool stopped = false;
  // Readings taken before the change may still be queued, so older values are skipped until the
  // stopped one arrives.
  for (int i = 0; i < 10000 && !stopped; ++i) {
    auto r = next(rt, readings.receiver());
    ASSERT_TRUE(r);
    stopped = *r == tesk::health::OutputReading(OutputLevel{std::nullopt, false});
  }
  EXPECT_TRUE(stopped);
}

TEST(SystemPorts, ReadDevicesSeesADefaultOutputChange) {
  tesk::sim::ScopedWorld world;
  tesk::capture::testing::populate(*world);
  auto jack = world->add_output_device(tesk::sim::DeviceSpec{.uid = "jack", .data_source = ca::four_cc("hdpn")});
  auto devices = std::make_shared<tesk::devices::SystemAudioDevices>();
  auto baseline = devices->read();
  ASSERT_TRUE(baseline.has_value());
  // Adding the jack does not make it the default, so the baseline is still the built-in speaker.
  EXPECT_EQ(baseline->output, "BuiltInSpeakerDevice");
  EXPECT_EQ(devices->headset(), HeadsetSignal::Absent);

  // Counts finished readings, so the change comes after the baseline.
  struct Counted final : tesk::devices::AudioDevices {
    std::shared_ptr<tesk::devices::AudioDevices> inner;
    // Atomic because the runtime's threads increment it while the test thread polls it.
    std::atomic<int> reads{0};
    tesk::devices::DevicesReading read() override {
      auto r = inner->read();
      // Counting before the inner call would let the default output change during the first read,
      // which could then already see the jack.
      ++reads;
      return r;
    }
    HeadsetSignal headset() override { return inner->headset(); }
  };
  auto counted = std::make_shared<Counted>();
  counted->inner = devices;
  tesk::Runtime rt(2);
  auto readings = tesk::devices::spawn_read_devices(rt.executor(), counted, 1ms);
  for (int i = 0; i < 20000 && counted->reads.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  world->set_default_output(jack);
  auto signal = next(rt, readings.receiver());
  // The first value on the channel must be Confirmed, so the test also fails if the reader sends
  // the baseline's Absent.
  ASSERT_TRUE(signal);
  EXPECT_EQ(*signal, HeadsetSignal::Confirmed);
}

}  // namespace
