/*
 * Runs the microphone channel on the default input device. open finds the device and prepares its
 * stream without starting it; run starts it and then loops, moving samples from the stream through
 * the assembler to the shared Delivery. The same loop watches whether the device is alive and
 * whether the default changed, and replaces the stream inside Opened when needed. Any failure that
 * ends the loop goes through end_with, which ends the capture for both channels.
 */
#include "capture/src/macos/microphone.hpp"

#include <cmath>
#include <thread>

#include "base/src/log.hpp"
#include "capture/src/macos/properties.hpp"

namespace tesk::capture {
namespace {
constexpr std::string_view target = "tesk_capture::macos::microphone";
constexpr std::string_view device_target = "tesk_capture::device";
const std::string rep(text_of(Channel::Rep));

std::expected<ca::AudioObjectID, ca::OSStatus> default_input() {
  return property::get<ca::AudioObjectID>(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyDefaultInputDevice);
}
}  // namespace

std::expected<std::optional<std::string>, std::string> InputDevices::default_id() {
  return property::default_uid(ca::kAudioHardwarePropertyDefaultInputDevice,
      "kAudioHardwarePropertyDefaultInputDevice");
}

// Unlike open, answers a stream that already runs, as switch_to needs before it gives up the old
// one.
std::expected<Stream, std::string> InputDevices::start(const std::string& uid) {
  auto device = property::translate_uid(uid);
  if (!device) return std::unexpected(call_failed("kAudioHardwarePropertyTranslateUIDToDevice", device.error()));
  // An unknown UID is no error to the audio layer; it answers device 0.
  if (*device == 0) return std::unexpected(std::string("kAudioHardwarePropertyTranslateUIDToDevice: no such device"));
  CaptureTimings timings;
  timings.read_wait = read_wait_;
  auto stream = microphone::open_stream(*device, timings);
  if (!stream) return std::unexpected(stream.error().text());
  if (ca::OSStatus s = ca::AudioDeviceStart(stream->device(), stream->io_proc_id()); s != 0)
    return std::unexpected(call_failed("AudioDeviceStart", s));  // the new stream is released
  stream->mark_started();
  return std::move(*stream);
}

namespace microphone {

// Checks the device before a stream is made: it must have an input stream, and that stream's
// format must be an accepted float format. Used by both open and InputDevices::start.
std::expected<Stream, CaptureError> open_stream(ca::AudioDeviceID device, const CaptureTimings& timings) {
  auto streams = property::get_list(device, ca::kAudioDevicePropertyStreams, ca::kAudioObjectPropertyScopeInput);
  if (!streams)
    return std::unexpected(
        CaptureError::device(Channel::Rep, call_failed("kAudioDevicePropertyStreams", streams.error())));
  // A device without input streams, such as plain speakers, counts as no microphone rather than a
  // device failure.
  if (streams->empty()) return std::unexpected(CaptureError::of(CaptureError::Kind::NoMicrophone));
  // Only the first input stream decides the format and the sample rate.
  auto format = property::get<ca::AudioStreamBasicDescription>(streams->front(), ca::kAudioStreamPropertyVirtualFormat);
  if (!format)
    return std::unexpected(
        CaptureError::device(Channel::Rep, call_failed("kAudioStreamPropertyVirtualFormat", format.error())));
  if (!property::float_format(*format)) return std::unexpected(CaptureError::format_refused(Channel::Rep));
  auto stream = Stream::open(device, format->mSampleRate, timings.read_wait);
  if (!stream) return std::unexpected(CaptureError::device(Channel::Rep, stream.error()));
  return std::move(*stream);
}

// Reads the UID along with the device, because run later compares it with the default's UID to
// notice a change.
std::expected<Opened, CaptureError> open(const CaptureTimings& timings) {
  auto device = default_input();
  if (!device)
    return std::unexpected(
        CaptureError::device(Channel::Rep, call_failed("kAudioHardwarePropertyDefaultInputDevice", device.error())));
  if (*device == 0) return std::unexpected(CaptureError::of(CaptureError::Kind::NoMicrophone));
  auto uid = property::uid_of(*device);
  if (!uid)
    return std::unexpected(CaptureError::device(Channel::Rep, call_failed("kAudioDevicePropertyDeviceUID", uid.error())));
  auto stream = open_stream(*device, timings);
  if (!stream) return std::unexpected(stream.error());
  return Opened{std::move(*stream), std::move(*uid)};
}

namespace {

// The wait after the device went away. Answers empty once a new default runs,
// or the failure text that ends the channel.
std::optional<std::string> wait_for_default(Opened& opened, Devices& devices, const Delivery& delivery,
                                            const CaptureTimings& timings) {
  const std::string kind(devices.kind());
  auto deadline = Clock::now() + timings.dead_wait;
  for (;;) {
    // The time is taken before the attempt, so the round that finds the deadline passed still
    // makes one last try. With a dead_wait of 5 s and a wait_step of 1 s, tries fall at about 0,
    // 1, 2, 3, 4 and 5 s, and the last one's failure is the answer.
    auto t = Clock::now();
    auto id = devices.default_id();
    bool expired = t >= deadline;
    std::string failure;
    if (!id) {
      failure = id.error();
    } else if (!*id) {
      failure = "no default " + kind;
    } else if (**id == opened.uid && !expired) {
      failure = "the default " + kind + " is still the one that went away";
    } else {
      auto switched = device::switch_to(opened, **id, devices);
      if (switched) {
        log::info(target, rep + ": the stream went on in the new default microphone");
        return std::nullopt;
      }
      failure = switched.error();
    }
    if (expired) return failure;
    std::this_thread::sleep_for(timings.wait_step);
    // Checked after the sleep, so a halt is noticed within about one wait_step. The text answered
    // here leads run to end_with, which drops the event because the capture has already ended.
    if (delivery.stopped()) return "the capture ended while it waited for a default " + kind;
  }
}

}  // namespace

// Takes Opened by value, so the stream is released on this thread on each way out.
void run(Opened opened, const std::shared_ptr<Delivery>& delivery, const CaptureTimings& timings) {
  if (ca::OSStatus s = ca::AudioDeviceStart(opened.stream.device(), opened.stream.io_proc_id()); s != 0) {
    std::string detail = call_failed("AudioDeviceStart", s);
    log::warn(target, rep + ": " + detail);
    delivery->end_with(event::Failed{Channel::Rep, detail});
    return;  // the stream is released with `opened`
  }
  opened.stream.mark_started();
  InputDevices devices(timings.read_wait);
  BlockAssembler assembler(Channel::Rep);
  LoopState loop(Clock::now());
  auto last_default_check = Clock::now();
  std::vector<std::int16_t> samples;
  while (!delivery->stopped()) {
    samples.clear();
    // Passes the room left in the current block: with 400 samples buffered, that is 1200.
    auto read = opened.stream.read(samples, 1600 - assembler.buffered());
    if (!read) {
      log::warn(target, rep + ": " + read.error());
      delivery->end_with(event::Failed{Channel::Rep, read.error()});
      break;
    }
    // Handed on before the device is checked, so samples read just before it went away are not
    // lost.
    take_samples(loop, samples, Clock::now(), assembler, *delivery);

    auto alive = property::get<std::uint32_t>(opened.stream.device(), ca::kAudioDevicePropertyDeviceIsAlive);
    // A failed reading counts as gone too, because a vanished device may no longer answer.
    if (!alive || *alive == 0) {
      log::warn(target, rep + ": the microphone went away");
      if (auto failure = wait_for_default(opened, devices, *delivery, timings)) {
        std::string detail = "kAudioDevicePropertyDeviceIsAlive: 0; " + *failure;
        log::warn(target, rep + ": " + detail);
        delivery->end_with(event::Failed{Channel::Rep, detail});
        break;
      }
    }

    // Takes the time afresh, since waiting for a new default may have held the loop for long.
    fill_silence(loop, Clock::now(), assembler, *delivery, timings.silence_after);
    opened.stream.dropped_seen =
        report_dropped(Channel::Rep, target, opened.stream.dropped(), opened.stream.dropped_seen);

    if (Clock::now() - last_default_check >= timings.default_check) {
      // Set before the reading, so a failed check or switch also waits a full default_check before
      // the next try.
      last_default_check = Clock::now();
      auto id = devices.default_id();
      if (!id) {
        log::warn(device_target, rep + ": the default " + std::string(devices.kind()) + " was not read: " + id.error());
      } else if (*id && **id != opened.uid) {
        auto switched = device::switch_to(opened, **id, devices);
        if (!switched)
          log::warn(device_target,
                    rep + ": the new default " + std::string(devices.kind()) + " did not open: " + switched.error());
        else
          log::info(target, rep + ": the stream follows the new default microphone");
      }
    }
  }
  // The stream is released with `opened`; a partial block is dropped.
}

}  // namespace microphone
}  // namespace tesk::capture
