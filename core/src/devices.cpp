/*
 * Watches the default audio devices and sends on the headset signal when they change. A loop hands
 * its blocking port calls to blocking tasks, feeds each finished reading to a detector that
 * remembers the last good one, and probes the headset when the two differ. The loop's task and the
 * receiving end of its channel are handed out in one owner object.
 */
#include "core/src/devices.hpp"

#include <utility>

#include "base/src/log.hpp"

namespace tesk::devices {

namespace {
constexpr std::string_view log_target = "tesk_lib::devices";

// A port call that throws is a blocking task that did not finish.
std::optional<DevicesReading> read_once(const std::shared_ptr<AudioDevices>& devices) {
  try {
    return devices->read();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<HeadsetSignal> headset_once(const std::shared_ptr<AudioDevices>& devices) {
  try {
    return devices->headset();
  } catch (...) {
    return std::nullopt;
  }
}
}  // namespace

DevicesReading SystemAudioDevices::read() { return capture::default_devices(); }

HeadsetSignal SystemAudioDevices::headset() { return audio_test::headset_of(capture::headset_signal()); }

bool DeviceChange::reading(const DevicesReading& result) {
  if (!result) return false;
  if (!last_) {
    last_ = *result;
    return false;
  }
  // Optional texts compare equal when both are absent or both hold the same bytes.
  if (result->output == last_->output && result->other == last_->other && result->input == last_->input) {
    return false;
  }
  last_ = *result;
  return true;
}

nlohmann::json DeviceChangeShown::to_json() const {
  return nlohmann::json{{"headset", std::string(audio_test::wire_text(headset))}};
}

Async<void> read_devices(std::shared_ptr<AudioDevices> devices, std::chrono::steady_clock::duration period,
                         ChannelSender<HeadsetSignal> sender) {
  DeviceChange change;
  bool warned = false;
  for (;;) {
    // The lambda holds its own shared_ptr, so the port outlives the blocking call even if this
    // coroutine is gone by then.
    auto reading = [devices] { return read_once(devices); };
    std::optional<DevicesReading> result = co_await tesk::blocking(std::move(reading));
    if (!result) {
      log::warn(log_target, "devices: a reading of the default devices did not finish, they are not read any more");
      break;
    }
    // A reading that finished with an error keeps the loop going, unlike one that threw; a run of
    // such errors is logged once.
    if (!*result) {
      if (!warned) log::warn(log_target, "devices: the default devices were not read: " + result->error());
      warned = true;
    } else {
      warned = false;
    }
    if (change.reading(*result)) {
      auto probe = [devices] { return headset_once(devices); };
      std::optional<HeadsetSignal> signal = co_await tesk::blocking(std::move(probe));
      // A failed probe is sent as Uncertain. A gone receiver is noticed here, so not before the
      // next device change.
      if (sender.try_send(signal.value_or(HeadsetSignal::Uncertain)) == TrySend::Closed) break;
    }
    co_await tesk::sleep_for(period);
  }
  co_return;
}

DeviceReadings& DeviceReadings::operator=(DeviceReadings&& other) noexcept {
  if (this != &other) {
    // The old task must stop before its handle is overwritten, and a self-move must not stop it.
    task_.stop();
    receiver_ = std::move(other.receiver_);
    task_ = std::move(other.task_);
  }
  return *this;
}

DeviceReadings spawn_read_devices(const Executor& executor, std::shared_ptr<AudioDevices> devices,
                                  std::chrono::steady_clock::duration period) {
  auto [sender, receiver] = tesk::channel<HeadsetSignal>();
  auto task = tesk::spawn(executor, read_devices(std::move(devices), period, std::move(sender)));
  return DeviceReadings(std::move(receiver), std::move(task));
}

}  // namespace tesk::devices
