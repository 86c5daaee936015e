// Small readers over the audio layer's property calls, and the one form in
// which a failed call is reported: its name, ": " and the status in decimal.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/coreaudio.hpp"

namespace tesk::capture {

namespace ca = tesk::coreaudio;

// "name: status", the status as a signed decimal number.
std::string call_failed(std::string_view name, ca::OSStatus status);

namespace property {

// The status a null string counts as: the four characters "null".
constexpr ca::OSStatus null_string_status = 0x6E756C6C;

constexpr ca::AudioObjectPropertyAddress address(ca::AudioObjectPropertySelector selector,
                                                 ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, ca::kAudioObjectPropertyElementMain};
}

// A list of 32-bit ids: the size first (below 4 bytes: empty), then the data
// into whole ids; as many ids as the data call reports.
std::expected<std::vector<ca::AudioObjectID>, ca::OSStatus> get_list(
    ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
    ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal);

// The device's UID (global scope, main element); a null string fails with
// null_string_status.
std::expected<std::string, ca::OSStatus> uid_of(ca::AudioDeviceID device);

// A fixed-size value.
template <class T>
std::expected<T, ca::OSStatus> get(ca::AudioObjectID object, ca::AudioObjectPropertySelector selector,
                                   ca::AudioObjectPropertyScope scope = ca::kAudioObjectPropertyScopeGlobal) {
  T value{};
  std::uint32_t size = sizeof(T);
  auto a = address(selector, scope);
  ca::OSStatus status = ca::AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
  if (status != 0) return std::unexpected(status);
  return value;
}

// The device of a UID, 0 when there is none.
std::expected<ca::AudioObjectID, ca::OSStatus> translate_uid(const std::string& uid);

// The UID of the system's default device named by `selector` (`name` is the
// selector's name in a failure text); none when there is no such device.
std::expected<std::optional<std::string>, std::string> default_uid(ca::AudioObjectPropertySelector selector,
                                                                   std::string_view name);

// The one stream format both channels read: 32-bit linear PCM floats at a
// finite rate above zero.
bool float_format(const ca::AudioStreamBasicDescription& format);

}  // namespace property
}  // namespace tesk::capture
