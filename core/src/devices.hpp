// Default-device changes during a session: the default output and input are
// read once per period; when they change, the headset signal is read and sent
// to the turn task, which shows it in the "session" window.
//
// `DeviceChange` is the detector (the first good reading is only the
// baseline; a failed reading never counts as a change). `read_devices` is the
// reading task; `spawn_read_devices` gives the `DeviceReadings` that own it
// and the receiving side (dropping them stops the task and closes the
// channel).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/src/channel.hpp"
#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "capture/src/headset.hpp"
#include "core/src/audio_test.hpp"

namespace tesk::devices {

using audio_test::HeadsetSignal;
using capture::DefaultDevices;
using DevicesReading = std::expected<DefaultDevices, std::string>;

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Blocking: the default devices' UIDs, or why they were not read.
  virtual DevicesReading read() = 0;
  // Blocking: whether headphones are on the default output.
  virtual HeadsetSignal headset() = 0;
};

// Over the capture library's readings.
class SystemAudioDevices final : public AudioDevices {
 public:
  DevicesReading read() override;
  HeadsetSignal headset() override;
};

class DeviceChange {
 public:
  // True when the defaults differ from the last good reading.
  bool reading(const DevicesReading& result);
  const std::optional<DefaultDevices>& last() const { return last_; }

 private:
  std::optional<DefaultDevices> last_;
};

// The payload of "core:device-change": {"headset": "confirmed" | "absent" | "uncertain"}.
struct DeviceChangeShown {
  HeadsetSignal headset = HeadsetSignal::Uncertain;
  nlohmann::json to_json() const;
};

// The task's body: reads at once, then once per period, until a reading task
// fails or a signal finds the receiver gone.
Async<void> read_devices(std::shared_ptr<AudioDevices> devices, std::chrono::steady_clock::duration period,
                         ChannelSender<HeadsetSignal> sender);

class DeviceReadings {
 public:
  DeviceReadings(ChannelReceiver<HeadsetSignal> receiver, Task<void> task)
      : receiver_(std::move(receiver)), task_(std::move(task)) {}
  DeviceReadings(DeviceReadings&&) noexcept = default;
  DeviceReadings& operator=(DeviceReadings&& other) noexcept;
  DeviceReadings(const DeviceReadings&) = delete;
  DeviceReadings& operator=(const DeviceReadings&) = delete;
  ~DeviceReadings() { task_.stop(); }

  ChannelReceiver<HeadsetSignal>& receiver() { return receiver_; }
  const Task<void>& task() const { return task_; }

 private:
  ChannelReceiver<HeadsetSignal> receiver_;
  Task<void> task_;
};

DeviceReadings spawn_read_devices(const Executor& executor, std::shared_ptr<AudioDevices> devices,
                                  std::chrono::steady_clock::duration period);

}  // namespace tesk::devices
