// One simulated world behind the audio-hardware, process and permission
// layers. Tests drive it: processes with parents, paths and audio activity;
// input and output devices with formats and liveness; default devices; taps
// and private aggregate devices; property listeners called on a world thread;
// IO procedures fed by a manual pump (deterministic) or a real-time pump
// thread; a fault table that fails any call on any object; and an inventory
// of what is still alive, so a test can check that nothing was left behind.
//
// IO procedures are called with the world's lock held (as the system calls
// them on its IO thread, apart from everything else): they must not call back
// into the world.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/audio_converter.hpp"
#include "platform/src/avfoundation.hpp"
#include "platform/src/ca_tap_description.hpp"
#include "platform/src/coreaudio.hpp"
#include "platform/src/libsystem.hpp"

namespace tesk::sim {

using coreaudio::AudioObjectID;
using coreaudio::AudioObjectPropertySelector;
using coreaudio::AudioStreamBasicDescription;
using coreaudio::OSStatus;

// A sine the world plays: on a device's input, or as a process's output.
struct Tone {
  double frequency = 440.0;
  float amplitude = 0.25f;
};

// Packed float32 interleaved at `rate` with `channels` channels.
AudioStreamBasicDescription float_format(double rate, std::uint32_t channels = 1);
// Packed signed 16-bit interleaved.
AudioStreamBasicDescription int16_format(double rate, std::uint32_t channels = 1);

struct DeviceSpec {
  std::string uid;
  double rate = 48000.0;
  std::uint32_t channels = 1;
  // The input stream's virtual format; float_format(rate, channels) if unset.
  std::optional<AudioStreamBasicDescription> format;
  bool has_input_stream = true;
  std::uint32_t transport = coreaudio::kAudioDeviceTransportTypeBuiltIn;
  std::uint32_t data_source = 0;
  // What an input device records. Unset: the device runs no IO cycles at all.
  // Channels after the first carry the tone negated, so that a reader of the
  // wrong channel notices.
  std::optional<Tone> tone = Tone{};
  // Frames per IO cycle; 0 means 10 ms at the device's rate.
  std::uint32_t frames_per_cycle = 0;
};

struct ProcessSpec {
  int pid = 0;
  int parent = 1;
  std::string path;
  // A process that uses audio has a process object in the audio layer.
  bool audio_client = false;
  bool running_input = false;
  bool running_output = false;
  // What the process plays while running output; unset plays nothing.
  std::optional<Tone> output;
  // False: its info and path cannot be read (another user's process).
  bool readable = true;
};

// The calls a fault can fail. For the audio calls `object` is the object id
// and `selector` the property selector (property calls only); for the process
// calls `object` is the pid and `status` the errno to fail with.
enum class Call {
  GetPropertyDataSize,
  GetPropertyData,
  SetPropertyData,
  AddPropertyListener,
  RemovePropertyListener,
  CreateProcessTap,
  DestroyProcessTap,
  CreateAggregateDevice,
  DestroyAggregateDevice,
  CreateIOProcID,
  DestroyIOProcID,
  DeviceStart,
  DeviceStop,
  ConverterNew,
  ConverterFill,
  ProcListAllPids,
  ProcPidInfo,
  ProcPidPath,
  Kqueue,
  Kevent,
};

constexpr AudioObjectID kAnyObject = 0xFFFFFFFFu;
constexpr AudioObjectPropertySelector kAnySelector = 0;

struct Fault {
  Call call;
  AudioObjectID object = kAnyObject;
  AudioObjectPropertySelector selector = kAnySelector;
  std::int32_t status = coreaudio::kAudioHardwareUnspecifiedError;
  // How many calls fail; -1 for all of them.
  int times = -1;
};

// What is alive in the world (and converters in the process).
struct Inventory {
  std::size_t taps = 0;
  std::size_t aggregates = 0;
  std::size_t io_procs = 0;
  std::size_t running_io_procs = 0;
  std::size_t listeners = 0;
  std::size_t kqueues = 0;
  std::int64_t converters = 0;
  bool empty() const {
    return taps == 0 && aggregates == 0 && io_procs == 0 && running_io_procs == 0 && listeners == 0 && kqueues == 0 &&
           converters == 0;
  }
  std::string describe() const;
};

// One successful AudioDeviceStart (started true) or AudioDeviceStop.
struct DeviceRun {
  AudioObjectID device = 0;
  bool started = false;
  bool operator==(const DeviceRun&) const = default;
};

struct TapState {
  AudioObjectID id = 0;
  std::string uuid;
  coreaudio::CATapDescription::Mode mode = coreaudio::CATapDescription::Mode::MonoMixdown;
  std::vector<std::uint32_t> processes;
  bool is_private = false;
  coreaudio::CATapMuteBehavior mute = coreaudio::CATapMuteBehavior::CATapUnmuted;
  int description_updates = 0;
};

struct AggregateState {
  AudioObjectID id = 0;
  std::string name;
  std::string uid;
  bool is_private = false;
  bool tap_auto_start = false;
  std::string tap_uid;
  bool drift = false;
  std::size_t sub_devices = 0;
};

class World final : public coreaudio::HalBackend,
                    public libsystem::ProcessBackend,
                    public avfoundation::PermissionBackend {
 public:
  // The program itself is process `self_pid`, a child of pid 1.
  explicit World(int self_pid = 4242, std::string self_path = "/opt/tesk/bin/tesk");
  ~World() override;
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Processes.
  void add_process(ProcessSpec spec);
  // The process exits: exit watches fire, its process object goes away.
  void end_process(int pid);
  void set_running_input(int pid, bool running);
  void set_running_output(int pid, bool running);
  void set_output(int pid, std::optional<Tone> tone);
  int self_pid() const { return self_pid_; }
  std::optional<AudioObjectID> process_object_of(int pid) const;
  // The next time the pid list is counted, `extra` processes (unreadable)
  // appear right after the count, so the list no longer fits its first buffer.
  void grow_pid_list_after_count(int extra);
  // The byte size of the buffer of every pid listing that passed one, in order.
  std::vector<int> pid_list_buffers() const;

  // Devices.
  AudioObjectID add_input_device(DeviceSpec spec);
  AudioObjectID add_output_device(DeviceSpec spec);
  // The device disappears: its id becomes unknown; defaults on it become 0.
  void remove_device(AudioObjectID device);
  void set_alive(AudioObjectID device, bool alive);
  void set_default_input(AudioObjectID device);
  void set_default_output(AudioObjectID device);
  void set_data_source(AudioObjectID device, std::uint32_t source);
  void set_device_tone(AudioObjectID device, std::optional<Tone> tone);
  // The device's UID reads as a null string.
  void set_null_uid(AudioObjectID device, bool null_uid);
  // The format that taps created from now on report.
  void set_tap_format(AudioStreamBasicDescription format);

  // Microphone permission (default: authorized).
  void set_authorization_status(avfoundation::AVAuthorizationStatus status);
  void set_audio_media_type_present(bool present);

  // Faults.
  void inject(Fault fault);
  void clear_faults();

  // Audio. `pump` runs IO cycles of 10 ms (or each device's own cycle) until
  // `duration` of world time has passed, calling every started IO procedure.
  void pump(std::chrono::nanoseconds duration);
  // A real-time pump thread that runs one 10 ms cycle every 10 ms.
  void start_real_time_pump();
  void stop_real_time_pump();
  // Calls the device's started IO procedures once with this interleaved input.
  void deliver(AudioObjectID device, const std::vector<float>& interleaved, std::uint32_t channels);
  // Calls them once with an input list that has no buffers.
  void deliver_no_buffers(AudioObjectID device);

  // Observation.
  Inventory inventory() const;
  std::vector<TapState> taps() const;
  std::vector<AggregateState> aggregates() const;
  bool device_running(AudioObjectID device) const;
  // Every successful device start and stop so far, in order.
  std::vector<DeviceRun> device_runs() const;
  // Objects that carry a listener on this selector.
  std::vector<AudioObjectID> listened(AudioObjectPropertySelector selector) const;
  // Waits until every listener notification queued so far has been called.
  void settle_listeners();

  // The backends.
  OSStatus has_property(AudioObjectID, const coreaudio::AudioObjectPropertyAddress&, bool*) override;
  OSStatus get_property_data_size(AudioObjectID, const coreaudio::AudioObjectPropertyAddress&, std::uint32_t,
                                  const void*, std::uint32_t*) override;
  OSStatus get_property_data(AudioObjectID, const coreaudio::AudioObjectPropertyAddress&, std::uint32_t, const void*,
                             std::uint32_t*, void*) override;
  OSStatus set_property_data(AudioObjectID, const coreaudio::AudioObjectPropertyAddress&, std::uint32_t, const void*,
                             std::uint32_t, const void*) override;
  OSStatus add_property_listener(AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                 coreaudio::AudioObjectPropertyListenerProc, void*) override;
  OSStatus remove_property_listener(AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                    coreaudio::AudioObjectPropertyListenerProc, void*) override;
  OSStatus create_process_tap(const coreaudio::CATapDescription&, AudioObjectID*) override;
  OSStatus destroy_process_tap(AudioObjectID) override;
  OSStatus create_aggregate_device(const coreaudio::CFDictionary&, AudioObjectID*) override;
  OSStatus destroy_aggregate_device(AudioObjectID) override;
  OSStatus create_io_proc_id(AudioObjectID, coreaudio::AudioDeviceIOProc, void*,
                             coreaudio::AudioDeviceIOProcID*) override;
  OSStatus destroy_io_proc_id(AudioObjectID, coreaudio::AudioDeviceIOProcID) override;
  OSStatus device_start(AudioObjectID, coreaudio::AudioDeviceIOProcID) override;
  OSStatus device_stop(AudioObjectID, coreaudio::AudioDeviceIOProcID) override;

  int proc_listallpids(void* buffer, int buffer_size) override;
  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size) override;
  int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size) override;
  int kqueue() override;
  int kevent(int kq, const libsystem::KEvent* changelist, int nchanges, libsystem::KEvent* eventlist, int nevents,
             const timespec* timeout) override;
  int close(int fd) override;
  int getpid() override;

  bool audio_media_type_present() override;
  avfoundation::AVAuthorizationStatus authorization_status() override;

  // Used by the converter's fault hook.
  OSStatus converter_fault(int stage);

 private:
  struct State;
  std::unique_ptr<State> state_;
  int self_pid_;
};

// Installs a fresh world behind the audio, permission and converter layers
// (and, unless told otherwise, the process layer) for the guard's lifetime.
class ScopedWorld {
 public:
  explicit ScopedWorld(bool simulate_processes = true, int self_pid = 4242);
  ~ScopedWorld();
  ScopedWorld(const ScopedWorld&) = delete;
  ScopedWorld& operator=(const ScopedWorld&) = delete;
  World& operator*() const { return *world_; }
  World* operator->() const { return world_.get(); }
  World& world() const { return *world_; }

 private:
  std::unique_ptr<World> world_;
  bool processes_;
};

}  // namespace tesk::sim
