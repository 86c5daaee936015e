// Shared test support: a sink that records events, and a simulated world with
// a default microphone and a call application that plays.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "capture/src/events.hpp"
#include "platform/src/sim/world.hpp"

namespace tesk::capture::testing {

class RecordingSink final : public CaptureSink {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<CaptureEvent> events;
  };

  explicit RecordingSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void deliver(CaptureEvent event) override {
    std::lock_guard lock(shared_->mutex);
    shared_->events.push_back(std::move(event));
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The events a capture delivered, and waits on them.
class Recorded {
 public:
  std::unique_ptr<CaptureSink> sink() { return std::make_unique<RecordingSink>(shared_); }

  std::vector<CaptureEvent> events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
  }
  // Waits (generously; no timing is asserted) until the predicate holds.
  bool wait_for(const std::function<bool(const std::vector<CaptureEvent>&)>& done,
                std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, limit, [&] { return done(shared_->events); });
  }
  static std::size_t blocks_of(const std::vector<CaptureEvent>& events, Channel channel) {
    std::size_t n = 0;
    for (const auto& e : events)
      if (auto* b = std::get_if<event::Block>(&e); b != nullptr && b->channel == channel) ++n;
    return n;
  }
  bool wait_blocks(Channel channel, std::size_t n) const {
    return wait_for([&](const auto& events) { return blocks_of(events, channel) >= n; });
  }
  static std::size_t ends_of(const std::vector<CaptureEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events)
      if (std::holds_alternative<event::TargetEnded>(e) || std::holds_alternative<event::Failed>(e)) ++n;
    return n;
  }

 private:
  std::shared_ptr<RecordingSink::Shared> shared_ = std::make_shared<RecordingSink::Shared>();
};

// pids of the standard world.
constexpr int call_pid = 800;
constexpr int call_helper_pid = 801;

// A default 48 kHz microphone, a speaker, and the application "Call" (pid 800)
// whose helper (801, a child) plays a tone.
inline coreaudio::AudioObjectID populate(sim::World& world) {
  auto mic = world.add_input_device(sim::DeviceSpec{.uid = "BuiltInMicrophoneDevice", .rate = 48000.0});
  auto speaker = world.add_output_device(sim::DeviceSpec{.uid = "BuiltInSpeakerDevice",
                                                         .data_source = coreaudio::four_cc("ispk")});
  world.set_default_input(mic);
  world.set_default_output(speaker);
  world.add_process(sim::ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
  world.add_process(sim::ProcessSpec{.pid = call_pid, .parent = 1, .path = "/Applications/Call.app/Contents/MacOS/Call",
                                     .audio_client = true});
  world.add_process(sim::ProcessSpec{.pid = call_helper_pid, .parent = call_pid,
                                     .path = "/Applications/Call.app/Contents/Frameworks/Call Helper",
                                     .audio_client = true, .running_output = true,
                                     .output = sim::Tone{300.0, 0.3f}});
  return mic;
}

// Nothing of a capture is left: no tap, aggregate, IO procedure, listener or
// converter; `kqueues` event queues may remain (the targets the test holds).
inline ::testing::AssertionResult nothing_left(const sim::World& world, std::size_t kqueues = 0) {
  auto inv = world.inventory();
  inv.kqueues -= std::min(inv.kqueues, kqueues);
  if (inv.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left behind: " << inv.describe();
}

}  // namespace tesk::capture::testing
