// Following a family of devices (the default microphone): the interface the
// device-following steps are written against, and the switch from one running
// stream to another.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "capture/src/macos/stream.hpp"

namespace tesk::capture {

class Devices {
 public:
  virtual ~Devices() = default;
  // "microphone".
  virtual std::string_view kind() const = 0;
  // The default device's UID; empty when there is none.
  virtual std::expected<std::optional<std::string>, std::string> default_id() = 0;
  // A started stream on the device with this UID.
  virtual std::expected<Stream, std::string> start(const std::string& uid) = 0;
};

namespace microphone {
struct Opened {
  Stream stream;
  std::string uid;
};
}  // namespace microphone

namespace device {
// Starts a stream on the new device; only once it runs does it take the old
// one's place, and the old stream is released. On failure nothing changes.
std::expected<void, std::string> switch_to(microphone::Opened& opened, const std::string& uid, Devices& devices);
}  // namespace device

}  // namespace tesk::capture
