// The audio-hardware layer over a PulseAudio server (PulseAudio itself, or
// PipeWire's PulseAudio service), through libpulse's threaded main loop.
//
// A model of the server (defaults, sources, sinks, sink inputs, source outputs)
// is kept fresh by the server's subscription events, so property reads answer
// from memory. Sources are input devices and sinks output devices, both named
// by the server's names as UIDs; a sink's monitor is no input device, and a
// default source that is one leaves no default input device. Every client pid
// with a playback or recording stream is a process object (running when one of
// its streams is uncorked). Microphone IO is a float record stream on the
// source at its native rate. A process tap is one monitor stream per sink input
// of its processes, mixed into 48 kHz mono on one clock (TapMixer), following
// sink inputs as they come and go.
//
// Listeners and IO procedures are called on the layer's own threads: IO
// procedures on the main loop's thread, listeners on a notifier thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/src/coreaudio.hpp"

namespace tesk::pulse {

class PulseHal final : public coreaudio::HalBackend {
 public:
  // Connects to the server the environment names (PULSE_SERVER or the user's
  // runtime folder), without starting one. Null when no server answers within
  // `wait`; `why` then says what happened.
  static std::unique_ptr<PulseHal> connect(std::chrono::milliseconds wait, std::string* why = nullptr,
                                           const std::string& client_name = "Tesk");
  ~PulseHal() override;
  PulseHal(const PulseHal&) = delete;
  PulseHal& operator=(const PulseHal&) = delete;

  // Waits until the model reflects every server change made before the call.
  void sync();
  // What this client holds on the server: its record streams.
  std::size_t streams() const;

  coreaudio::OSStatus has_property(coreaudio::AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                   bool*) override;
  coreaudio::OSStatus get_property_data_size(coreaudio::AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                             std::uint32_t, const void*, std::uint32_t*) override;
  coreaudio::OSStatus get_property_data(coreaudio::AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                        std::uint32_t, const void*, std::uint32_t*, void*) override;
  coreaudio::OSStatus set_property_data(coreaudio::AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                        std::uint32_t, const void*, std::uint32_t, const void*) override;
  coreaudio::OSStatus add_property_listener(coreaudio::AudioObjectID, const coreaudio::AudioObjectPropertyAddress&,
                                            coreaudio::AudioObjectPropertyListenerProc, void*) override;
  coreaudio::OSStatus remove_property_listener(coreaudio::AudioObjectID,
                                               const coreaudio::AudioObjectPropertyAddress&,
                                               coreaudio::AudioObjectPropertyListenerProc, void*) override;
  coreaudio::OSStatus create_process_tap(const coreaudio::CATapDescription&, coreaudio::AudioObjectID*) override;
  coreaudio::OSStatus destroy_process_tap(coreaudio::AudioObjectID) override;
  coreaudio::OSStatus create_aggregate_device(const coreaudio::CFDictionary&, coreaudio::AudioObjectID*) override;
  coreaudio::OSStatus destroy_aggregate_device(coreaudio::AudioObjectID) override;
  coreaudio::OSStatus create_io_proc_id(coreaudio::AudioObjectID, coreaudio::AudioDeviceIOProc, void*,
                                        coreaudio::AudioDeviceIOProcID*) override;
  coreaudio::OSStatus destroy_io_proc_id(coreaudio::AudioObjectID, coreaudio::AudioDeviceIOProcID) override;
  coreaudio::OSStatus device_start(coreaudio::AudioObjectID, coreaudio::AudioDeviceIOProcID) override;
  coreaudio::OSStatus device_stop(coreaudio::AudioObjectID, coreaudio::AudioDeviceIOProcID) override;

  struct State;

 private:
  PulseHal();
  std::unique_ptr<State> state_;
};

// The program's sound server for as long as this lives: the back end over the
// server the environment names, installed behind the audio-hardware layer, and
// taken out again at the end. When no server answers within `wait` nothing is
// installed and the layer keeps answering "not running".
class SystemAudio {
 public:
  explicit SystemAudio(std::chrono::milliseconds wait = std::chrono::seconds(2));
  ~SystemAudio();
  SystemAudio(const SystemAudio&) = delete;
  SystemAudio& operator=(const SystemAudio&) = delete;
  // The back end, or null when no server answered.
  PulseHal* hal() const { return hal_.get(); }

 private:
  std::unique_ptr<PulseHal> hal_;
};

}  // namespace tesk::pulse
