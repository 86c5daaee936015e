// The rep channel: the system's default input device, followed while the
// capture runs (a new default is taken over within about a second; a device
// that went away is replaced by a new default that comes within 3 s).
#pragma once

#include <expected>
#include <memory>

#include "capture/src/blocks.hpp"
#include "capture/src/delivery.hpp"
#include "capture/src/device.hpp"
#include "capture/src/errors.hpp"

namespace tesk::capture {

class InputDevices final : public Devices {
 public:
  explicit InputDevices(std::chrono::milliseconds read_wait = std::chrono::milliseconds(100))
      : read_wait_(read_wait) {}
  std::string_view kind() const override { return "microphone"; }
  std::expected<std::optional<std::string>, std::string> default_id() override;
  std::expected<Stream, std::string> start(const std::string& uid) override;

 private:
  std::chrono::milliseconds read_wait_;
};

namespace microphone {
// Opens the current default input device without starting it.
std::expected<Opened, CaptureError> open(const CaptureTimings& timings = {});
// Checks the device's input stream format and creates its stream.
std::expected<Stream, CaptureError> open_stream(ca::AudioDeviceID device, const CaptureTimings& timings = {});
// Starts the device and runs the channel loop until the capture stops or ends.
void run(Opened opened, const std::shared_ptr<Delivery>& delivery, const CaptureTimings& timings = {});
}  // namespace microphone

}  // namespace tesk::capture
