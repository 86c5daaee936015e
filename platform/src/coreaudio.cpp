/*
 * Passes each audio-hardware call on to the one installed backend and returns its status
 * unchanged. The functions check the pointers they need first, then load the backend from a shared
 * atomic pointer; no lock is held, so calls may run side by side. Functions that create an object
 * also reset its id before forwarding, so a failure without a backend still leaves a null id.
 */
#include "platform/src/coreaudio.hpp"

#include <atomic>

#include "platform/src/ca_tap_description.hpp"

namespace tesk::coreaudio {
namespace {
// Not owned: nothing here deletes the backend.
std::atomic<HalBackend*> installed{nullptr};
}

// The exchange does not wait for calls that have already loaded the old pointer, so the replaced
// backend must outlive those calls.
HalBackend* install_hal_backend(HalBackend* backend) { return installed.exchange(backend); }

// Ends the function that uses it, so it must come last, after the null checks: arguments such as
// *address are evaluated in its final line. The pointer is loaded once, so the null test and the
// call see the same backend even if another is installed meanwhile. The acquire load makes a
// backend's setup before its installation visible to this thread.
#define TESK_HAL_FORWARD(call)                                   \
  HalBackend* backend = installed.load(std::memory_order_acquire); \
  if (backend == nullptr) return kAudioHardwareNotRunningError;    \
  return backend->call

// Without a backend, has is left unwritten, so its value counts only when the status is 0.
OSStatus AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, bool* has) {
  if (address == nullptr || has == nullptr) return kAudioHardwareIllegalOperationError;
  TESK_HAL_FORWARD(has_property(object, *address, has));
}

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifier_size, const void* qualifier, std::uint32_t* out_size) {
  if (address == nullptr || out_size == nullptr) return kAudioHardwareIllegalOperationError;
  TESK_HAL_FORWARD(get_property_data_size(object, *address, qualifier_size, qualifier, out_size));
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier, std::uint32_t* io_size,
                                    void* out_data) {
  // A null out_data is accepted only with a size of 0; the qualifier is passed on unchecked.
  if (address == nullptr || io_size == nullptr || (out_data == nullptr && *io_size > 0))
    return kAudioHardwareIllegalOperationError;
  TESK_HAL_FORWARD(get_property_data(object, *address, qualifier_size, qualifier, io_size, out_data));
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier, std::uint32_t data_size,
                                    const void* data) {
  // Null data is likewise allowed when data_size is 0.
  if (address == nullptr || (data == nullptr && data_size > 0)) return kAudioHardwareIllegalOperationError;
  TESK_HAL_FORWARD(set_property_data(object, *address, qualifier_size, qualifier, data_size, data));
}

OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data) {
  if (address == nullptr || listener == nullptr) return kAudioHardwareIllegalOperationError;
  TESK_HAL_FORWARD(add_property_listener(object, *address, listener, client_data));
}

OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data) {
  if (address == nullptr || listener == nullptr) return kAudioHardwareIllegalOperationError;
  // Takes the same four values as the add call, since a registration is identified by all of them.
  TESK_HAL_FORWARD(remove_property_listener(object, *address, listener, client_data));
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* out_tap) {
  if (description == nullptr || out_tap == nullptr) return kAudioHardwareIllegalOperationError;
  *out_tap = kAudioObjectUnknown;
  // CATapDescription is only forward-declared in coreaudio.hpp; the reference passes through here
  // without being read.
  TESK_HAL_FORWARD(create_process_tap(*description, out_tap));
}

// Ids are not checked in this layer: an unknown one, 0 included, goes to the backend, which
// chooses the status.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) { TESK_HAL_FORWARD(destroy_process_tap(tap)); }

OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description, AudioObjectID* out_device) {
  if (out_device == nullptr) return kAudioHardwareIllegalOperationError;
  *out_device = kAudioObjectUnknown;
  TESK_HAL_FORWARD(create_aggregate_device(description, out_device));
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) {
  TESK_HAL_FORWARD(destroy_aggregate_device(device));
}

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_id) {
  // client_data may be null, as it is only handed through.
  if (proc == nullptr || out_id == nullptr) return kAudioHardwareIllegalOperationError;
  *out_id = 0;
  TESK_HAL_FORWARD(create_io_proc_id(device, proc, client_data, out_id));
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
  TESK_HAL_FORWARD(destroy_io_proc_id(device, id));
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) { TESK_HAL_FORWARD(device_start(device, id)); }

// Goes before AudioDeviceDestroyIOProcID: once a stop has returned, the procedure no longer runs
// and its client data can be released.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) { TESK_HAL_FORWARD(device_stop(device, id)); }

#undef TESK_HAL_FORWARD

}  // namespace tesk::coreaudio
