#include "capture/src/device.hpp"

#include <utility>

namespace tesk::capture::device {

std::expected<void, std::string> switch_to(microphone::Opened& opened, const std::string& uid, Devices& devices) {
  auto started = devices.start(uid);
  if (!started) return std::unexpected(started.error());
  // For a moment both devices run: the new stream takes the place, and only
  // then is the old one stopped and released.
  Stream old = std::move(opened.stream);
  opened.stream = std::move(*started);
  opened.uid = uid;
  return {};  // `old` is stopped and released here
}

}  // namespace tesk::capture::device
