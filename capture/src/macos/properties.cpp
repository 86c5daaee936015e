/*
 * Wraps AudioObjectGetPropertyData for lists, strings and a lookup by UID, with raw status codes
 * as errors. default_uid builds on get and uid_of and turns their codes into text through
 * call_failed, so its callers receive a message instead of a number.
 */
#include "capture/src/macos/properties.hpp"

#include <cmath>

namespace tesk::capture {

std::string call_failed(std::string_view name, ca::OSStatus status) {
  return std::string(name) + ": " + std::to_string(status);
}

namespace property {

std::expected<std::vector<ca::AudioObjectID>, ca::OSStatus> get_list(ca::AudioObjectID object,
                                                                     ca::AudioObjectPropertySelector selector,
                                                                     ca::AudioObjectPropertyScope scope) {
  auto a = address(selector, scope);
  std::uint32_t size = 0;
  if (ca::OSStatus s = ca::AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size); s != 0)
    return std::unexpected(s);
  if (size < 4) return std::vector<ca::AudioObjectID>{};
  std::vector<ca::AudioObjectID> ids(size / 4);
  // Only whole ids are asked for: a size of 14 bytes gives 3 ids and a 12-byte buffer.
  std::uint32_t io = std::uint32_t(ids.size() * 4);
  if (ca::OSStatus s = ca::AudioObjectGetPropertyData(object, &a, 0, nullptr, &io, ids.data()); s != 0)
    return std::unexpected(s);
  // The list can shrink between the two calls. If 12 bytes were announced and 8 arrive, 2 ids
  // stay; without the cut the third would be a zero that looks like an object.
  ids.resize(std::min<std::size_t>(ids.size(), io / 4));
  return ids;
}

std::expected<std::string, ca::OSStatus> uid_of(ca::AudioDeviceID device) {
  auto a = address(ca::kAudioDevicePropertyDeviceUID);
  ca::CFStringRef uid = nullptr;
  std::uint32_t size = sizeof uid;
  if (ca::OSStatus s = ca::AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &uid); s != 0)
    return std::unexpected(s);
  // A zero status does not rule out a null string, so this case gets a status of its own.
  if (uid == nullptr) return std::unexpected(null_string_status);
  ca::CFStringHolder held(uid);
  return held->text;
}

std::expected<ca::AudioObjectID, ca::OSStatus> translate_uid(const std::string& uid) {
  auto a = address(ca::kAudioHardwarePropertyTranslateUIDToDevice);
  // The qualifier is the address of the string reference, not the string, hence the variable raw.
  // The holder has to outlive the call below.
  ca::CFStringHolder qualifier(ca::CFStringCreate(uid));
  ca::CFStringRef raw = qualifier.get();
  ca::AudioObjectID device = 0;
  std::uint32_t size = sizeof device;
  ca::OSStatus s =
      ca::AudioObjectGetPropertyData(ca::kAudioObjectSystemObject, &a, sizeof raw, &raw, &size, &device);
  if (s != 0) return std::unexpected(s);
  return device;
}

std::expected<std::optional<std::string>, std::string> default_uid(ca::AudioObjectPropertySelector selector,
                                                                   std::string_view name) {
  auto device = get<ca::AudioObjectID>(ca::kAudioObjectSystemObject, selector);
  if (!device) return std::unexpected(call_failed(name, device.error()));
  // Device 0 means that no default is set. That is a success without a value, which callers can
  // tell from a failed read.
  if (*device == 0) return std::optional<std::string>{};
  auto uid = uid_of(*device);
  if (!uid) return std::unexpected(call_failed("kAudioDevicePropertyDeviceUID", uid.error()));
  return std::optional<std::string>(*uid);
}

// 32-bit linear PCM can also hold integers, so the float flag is tested too; io_proc reads the
// buffers as floats without looking at the format again.
bool float_format(const ca::AudioStreamBasicDescription& f) {
  return f.mFormatID == ca::kAudioFormatLinearPCM && f.mBitsPerChannel == 32 &&
         (f.mFormatFlags & ca::kAudioFormatFlagIsFloat) != 0 && std::isfinite(f.mSampleRate) && f.mSampleRate > 0.0;
}

}  // namespace property
}  // namespace tesk::capture
