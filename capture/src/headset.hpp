// The default devices and the headset signal: small readings of the system's
// audio state, without side effects.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tesk::capture {

struct DefaultDevices {
  std::optional<std::string> output;  // the default output device's UID
  std::optional<std::string> other;   // never filled on this back end
  std::optional<std::string> input;   // the default input device's UID
  bool operator==(const DefaultDevices&) const = default;
};

enum class HeadsetSignal { Confirmed, Absent, Uncertain };

// The first failure as text; nothing further is read after it.
std::expected<DefaultDevices, std::string> default_devices();
// Whether the default output is the built-in jack with headphones in. Every
// failure is Uncertain, with a warning.
HeadsetSignal headset_signal();

namespace macos {
std::expected<DefaultDevices, std::string> read_defaults();
HeadsetSignal headset();
}  // namespace macos

}  // namespace tesk::capture
