/*
 * Reads the system's process list once, then asks each entry for its pid and, unless the caller
 * wants None, its running state, one property call per value. A failed list read fails the whole
 * call. A failure on one object is logged, the first such text is kept in first_error, and the
 * loop goes on with the next.
 */
#include "capture/src/macos/objects.hpp"

#include "base/src/log.hpp"
#include "capture/src/macos/properties.hpp"

namespace tesk::capture {

std::expected<ProcessObjects, std::string> process_objects(Running what) {
  auto ids = property::get_list(ca::kAudioObjectSystemObject, ca::kAudioHardwarePropertyProcessObjectList);
  if (!ids) return std::unexpected(call_failed("kAudioHardwarePropertyProcessObjectList", ids.error()));
  ProcessObjects out;
  auto failed = [&](std::string text) {
    log::warn("tesk_capture::macos::objects", "process objects: " + text);
    if (!out.first_error) out.first_error = std::move(text);
  };
  for (ca::AudioObjectID id : *ids) {
    auto pid = property::get<std::int32_t>(id, ca::kAudioProcessPropertyPID);
    if (!pid) {
      failed(call_failed("kAudioProcessPropertyPID", pid.error()));
      continue;
    }
    bool running = false;
    if (what != Running::None) {
      bool output = what == Running::Output;
      auto value = property::get<std::uint32_t>(
          id, output ? ca::kAudioProcessPropertyIsRunningOutput : ca::kAudioProcessPropertyIsRunningInput);
      if (!value) {
        failed(call_failed(output ? "kAudioProcessPropertyIsRunningOutput" : "kAudioProcessPropertyIsRunningInput",
                           value.error()));
        continue;
      }
      running = *value != 0;
    }
    // Checked last, so an object whose running state cannot be read is reported as failed even if
    // its pid would have dropped it here.
    if (*pid <= 0) continue;
    out.objects.push_back(ProcessObject{id, *pid, running});
  }
  return out;
}

}  // namespace tesk::capture
