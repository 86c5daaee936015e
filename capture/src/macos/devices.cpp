// The default devices and the headset signal, read from the audio layer.
#include "base/src/log.hpp"
#include "capture/src/headset.hpp"
#include "capture/src/macos/properties.hpp"

namespace tesk::capture::macos {
namespace {
constexpr std::string_view target = "tesk_capture::macos::devices";
// Data source codes of the built-in output; headset() compares them with what the device reports.
constexpr std::uint32_t headphones = ca::four_cc("hdpn");
constexpr std::uint32_t internal_speaker = ca::four_cc("ispk");
}  // namespace

// The output is read first, so its error wins. Having no default device is not an error: that
// field just stays empty.
std::expected<DefaultDevices, std::string> read_defaults() {
  auto output = property::default_uid(ca::kAudioHardwarePropertyDefaultOutputDevice,
      "kAudioHardwarePropertyDefaultOutputDevice");
  if (!output) return std::unexpected(output.error());
  auto input = property::default_uid(ca::kAudioHardwarePropertyDefaultInputDevice,
      "kAudioHardwarePropertyDefaultInputDevice");
  if (!input) return std::unexpected(input.error());
  return DefaultDevices{*output, std::nullopt, *input};
}

// Narrows the answer in steps: the default output device, then its transport, then its data
// source. Only the last step can answer Confirmed or Absent.
HeadsetSignal headset() {
  auto device =
      property::get<ca::AudioObjectID>(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultOutputDevice);
  if (!device) {
    log::warn(target, "headset signal: " + call_failed("kAudioHardwarePropertyDefaultOutputDevice", device.error()));
    return HeadsetSignal::Uncertain;
  }
  // The call can succeed and still give object id 0, which stands for no device.
  if (*device == 0) {
    log::warn(target, "headset signal: there is no default output device");
    return HeadsetSignal::Uncertain;
  }
  auto transport = property::get<std::uint32_t>(*device, ca::kAudioDevicePropertyTransportType);
  if (!transport) {
    log::warn(target, "headset signal: " + call_failed("kAudioDevicePropertyTransportType", transport.error()));
    return HeadsetSignal::Uncertain;
  }
  // Any other transport, such as USB or Bluetooth, ends here. Nothing failed, so there is no
  // warning.
  if (*transport != ca::kAudioDeviceTransportTypeBuiltIn) return HeadsetSignal::Uncertain;
  auto source =
      property::get<std::uint32_t>(*device, ca::kAudioDevicePropertyDataSource, ca::kAudioObjectPropertyScopeOutput);
  if (!source) {
    log::warn(target, "headset signal: " + call_failed("kAudioDevicePropertyDataSource", source.error()));
    return HeadsetSignal::Uncertain;
  }
  if (*source == headphones) return HeadsetSignal::Confirmed;
  if (*source == internal_speaker) return HeadsetSignal::Absent;
  // A data source that is neither of the two codes is also left undecided, without a warning.
  return HeadsetSignal::Uncertain;
}

}  // namespace tesk::capture::macos
