// The audio-hardware layer: a generic object/property interface in the shape of
// the system audio HAL the capture library is written against. Every object
// (the system object, devices, streams, process objects, taps, aggregate
// devices) is a 32-bit id; properties are addressed by selector, scope and
// element, optionally with a qualifier; every call answers a status (0 = ok).
//
// The calls forward to one installed backend (the simulated world in tests and
// on this platform). With no backend installed every call answers
// kAudioHardwareNotRunningError.
#pragma once

#include <cstdint>

#include "platform/src/core_foundation.hpp"

namespace tesk::coreaudio {

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioDeviceID = AudioObjectID;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;
using AudioFormatID = std::uint32_t;
using AudioFormatFlags = std::uint32_t;
// An IO procedure registration; 0 is the null id.
using AudioDeviceIOProcID = std::uintptr_t;

constexpr std::uint32_t four_cc(const char (&code)[5]) {
  return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
         (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Statuses.
constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(four_cc("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(four_cc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(four_cc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(four_cc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(four_cc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(four_cc("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(four_cc("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(four_cc("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(four_cc("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(four_cc("!dat"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(four_cc("!hog"));

// Objects, scopes, elements.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_cc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_cc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_cc("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// A listener on a wildcard scope or element hears every scope or element.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = four_cc("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;

// Selectors of the system object.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = four_cc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = four_cc("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = four_cc("dev#");
// Qualifier: the UID as a CFStringRef. Data: an AudioObjectID, 0 when unknown.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = four_cc("uidd");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = four_cc("prs#");
// Selectors of devices.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = four_cc("uid ");  // CFStringRef
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = four_cc("stm#");    // AudioObjectID list
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = four_cc("livn");  // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = four_cc("tran");  // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = four_cc("ssrc");     // UInt32
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = four_cc("nsrt");  // Float64
// Selectors of streams.
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = four_cc("sfmt");  // ASBD
// Selectors of process objects.
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = four_cc("ppid");               // Int32
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = four_cc("piri");    // UInt32
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = four_cc("piro");   // UInt32
// Selectors of taps.
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = four_cc("tfmt");  // ASBD
// Data: a CATapDescription* (pointer-sized). Setting it replaces the tap's list.
constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = four_cc("tdsc");
constexpr AudioObjectPropertySelector kAudioTapPropertyUID = four_cc("tuid");  // CFStringRef

// Transport types and data sources.
constexpr std::uint32_t kAudioDeviceTransportTypeBuiltIn = four_cc("bltn");
constexpr std::uint32_t kAudioDeviceTransportTypeUSB = four_cc("usb ");
constexpr std::uint32_t kAudioDeviceTransportTypeBluetooth = four_cc("blue");
constexpr std::uint32_t kAudioDeviceTransportTypeVirtual = four_cc("virt");
constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = four_cc("grup");

// Formats.
constexpr AudioFormatID kAudioFormatLinearPCM = four_cc("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

struct AudioStreamBasicDescription {
  double mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};

struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

// A list of buffers. Lists of more than one buffer are laid out by the caller
// (see AudioBufferListStorage); one buffer fits in place.
struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

struct AudioTimeStamp {
  double mSampleTime;
  std::uint64_t mHostTime;
};

// Listener procedure: called on the HAL's notification thread with the
// addresses that changed.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, std::uint32_t number_addresses,
                                                      const AudioObjectPropertyAddress* addresses, void* client_data);

// IO procedure: called on the device's IO thread once per cycle.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* input_data, const AudioTimeStamp* input_time,
                                       AudioBufferList* output_data, const AudioTimeStamp* output_time,
                                       void* client_data);

class CATapDescription;

// Property access.
OSStatus AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, bool* has);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifier_size, const void* qualifier, std::uint32_t* out_size);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier, std::uint32_t* io_size,
                                    void* out_data);
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifier_size, const void* qualifier, std::uint32_t data_size,
                                    const void* data);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc listener, void* client_data);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc listener, void* client_data);

// Process taps and private aggregate devices.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* description, AudioObjectID* out_tap);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);
OSStatus AudioHardwareCreateAggregateDevice(const CFDictionary& description, AudioObjectID* out_device);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

// Device IO.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                   AudioDeviceIOProcID* out_id);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id);

// What a backend answers. The simulated world (platform/src/sim) is the one
// implementation so far; a backend over a real sound server takes its place by
// implementing this class and installing itself with install_hal_backend. The
// capture library relies on the following, and nothing else:
//
// Objects. The system object (kAudioObjectSystemObject) always exists. Every
// other object (device, stream, process object, tap, aggregate device) has an
// id of its own, never reused while the backend lives; an id that names no
// object any more answers kAudioHardwareBadObjectError (a listener removal on
// a vanished object included: the library counts that as removed).
//
// Properties, all on the main element unless noted, as fixed-size values:
// - system object: DefaultInputDevice and DefaultOutputDevice (an
//   AudioObjectID, 0 for none); Devices and ProcessObjectList (id lists, whose
//   data size is asked first); TranslateUIDToDevice (qualifier: the UID as a
//   CFStringRef; answers 0 for an unknown UID, not an error).
// - devices: DeviceUID (a CFStringRef the caller releases; a null string is a
//   valid answer), DeviceIsAlive (UInt32, 0 once gone while the id still
//   exists), TransportType (UInt32: kAudioDeviceTransportType*), DataSource
//   (UInt32 four-char code in the output scope: 'hdpn' headphones, 'ispk'
//   internal speaker), Streams (in the input scope: the input streams only).
// - streams: VirtualFormat (an AudioStreamBasicDescription).
// - process objects: one per process that uses audio; PID (Int32),
//   IsRunningInput and IsRunningOutput (UInt32). A process object goes away
//   with its process.
// - taps: Format (the tap's ASBD, float32 mono expected) and Description
//   (set: a CATapDescription* replaces the processes the tap covers).
// A property the object does not have answers kAudioHardwareUnknownPropertyError;
// a data size that is too small, kAudioHardwareBadPropertySizeError.
//
// Listeners: add/remove by (object, address, procedure, client data). The
// procedure is called on a thread of the backend, never inside a call of the
// library and never after its removal has returned; it must not be called
// with a backend lock held that the library's calls take.
//
// Taps and aggregate devices: create_process_tap covers the description's
// process objects (mixdown: exactly those; global-excluding: all but those),
// mono, unmuted when so described. create_aggregate_device takes the
// dictionary keys "name", "uid", "private", "tapautostart" and "taps" (one
// entry {"uid": the tap's UUID, "drift"}) and gives a device whose input is
// the tap's audio.
//
// IO: create_io_proc_id registers a procedure on a device (an input device or
// an aggregate device); after device_start the backend calls it once per
// cycle, on an IO thread of its own, with the cycle's interleaved float32
// input in input_data. A tap over processes that play nothing delivers no
// cycles at all (the library reports that as packets not flowing); a list
// without buffers is tolerated. device_stop returns once the procedure is no
// longer running and will not be called again; destroy_io_proc_id after it.
//
// Every call may come from any thread, at the same time as any other.
class HalBackend {
 public:
  virtual ~HalBackend() = default;
  virtual OSStatus has_property(AudioObjectID, const AudioObjectPropertyAddress&, bool*) = 0;
  virtual OSStatus get_property_data_size(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t,
                                          const void*, std::uint32_t*) = 0;
  virtual OSStatus get_property_data(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*,
                                     std::uint32_t*, void*) = 0;
  virtual OSStatus set_property_data(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*,
                                     std::uint32_t, const void*) = 0;
  virtual OSStatus add_property_listener(AudioObjectID, const AudioObjectPropertyAddress&,
                                         AudioObjectPropertyListenerProc, void*) = 0;
  virtual OSStatus remove_property_listener(AudioObjectID, const AudioObjectPropertyAddress&,
                                            AudioObjectPropertyListenerProc, void*) = 0;
  virtual OSStatus create_process_tap(const CATapDescription&, AudioObjectID*) = 0;
  virtual OSStatus destroy_process_tap(AudioObjectID) = 0;
  virtual OSStatus create_aggregate_device(const CFDictionary&, AudioObjectID*) = 0;
  virtual OSStatus destroy_aggregate_device(AudioObjectID) = 0;
  virtual OSStatus create_io_proc_id(AudioObjectID, AudioDeviceIOProc, void*, AudioDeviceIOProcID*) = 0;
  virtual OSStatus destroy_io_proc_id(AudioObjectID, AudioDeviceIOProcID) = 0;
  virtual OSStatus device_start(AudioObjectID, AudioDeviceIOProcID) = 0;
  virtual OSStatus device_stop(AudioObjectID, AudioDeviceIOProcID) = 0;
};

// Installs the process-wide backend (null uninstalls it) and answers the one
// it replaced. The caller keeps the backend alive while it is installed.
HalBackend* install_hal_backend(HalBackend* backend);

}  // namespace tesk::coreaudio
