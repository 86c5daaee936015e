/*
 * Forwards both readings to the macos functions, without caching or checks.
 */
#include "capture/src/headset.hpp"

namespace tesk::capture {

std::expected<DefaultDevices, std::string> default_devices() { return macos::read_defaults(); }
HeadsetSignal headset_signal() { return macos::headset(); }

}  // namespace tesk::capture
