/*
 * Reads the microphone permission through a replaceable probe and opens the related settings pages
 * through an opener. The capture library's value is translated into this module's own enum, and
 * the controller offers the reading either on the blocking pool or on the calling thread. A
 * missing probe or opener gives a neutral answer instead of a failure.
 */
#include "core/src/microphone.hpp"

#include "capture/src/capture.hpp"

namespace tesk {

std::string_view to_text(MicrophoneAccess access) {
  switch (access) {
    case MicrophoneAccess::Allowed: return "allowed";
    case MicrophoneAccess::Blocked: return "blocked";
    case MicrophoneAccess::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast. Without a
  // default label, compilers can warn when a new enumerator is not handled.
  return "unknown";
}

MicrophoneAccess from_capture(capture::MicrophoneAccess access) {
  switch (access) {
    case capture::MicrophoneAccess::Allowed: return MicrophoneAccess::Allowed;
    case capture::MicrophoneAccess::Blocked: return MicrophoneAccess::Blocked;
    case capture::MicrophoneAccess::Unknown: return MicrophoneAccess::Unknown;
  }
  return MicrophoneAccess::Unknown;
}

MicrophoneAccess SystemMicrophone::access() { return from_capture(capture::microphone_access()); }

PrivacyPane microphone_privacy_pane() {
  return PrivacyPane{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                     "/System/Applications/System Settings.app"};
}

MicrophoneController::MicrophoneController(std::shared_ptr<MicrophoneProbe> probe, OpenerHandle opener,
                                           PrivacyPane privacy, SoundSettings sound_settings)
    : probe_(std::move(probe)),
      opener_(std::move(opener)),
      privacy_(std::move(privacy)),
      sound_settings_(std::move(sound_settings)) {}

namespace {
MicrophoneAccess read_access(std::shared_ptr<MicrophoneProbe> probe) { return probe->access(); }
}  // namespace

Async<MicrophoneAccess> MicrophoneController::access() const {
  std::shared_ptr<MicrophoneProbe> probe = probe_;
  MicrophoneAccess access = MicrophoneAccess::Unknown;
  if (probe) {
    // The job holds its own shared_ptr, so the probe outlives the reading even if the controller
    // is destroyed meanwhile.
    auto job = [probe] { return read_access(probe); };
    auto reading = blocking(std::move(job));
    access = co_await std::move(reading);
  }
  co_return access;
}

MicrophoneAccess MicrophoneController::access_now() const {
  return probe_ ? probe_->access() : MicrophoneAccess::Unknown;
}

PageOpening MicrophoneController::open_privacy() const {
  // A default-made controller has no opener, so this check must come before the call.
  if (!opener_) return PageOpening::NotOpened;
  return opener_->open_with(privacy_.address, privacy_.application) ? PageOpening::Opened : PageOpening::NotOpened;
}

PageOpening MicrophoneController::open_sound_settings() const { return sound_settings_.open(); }

}  // namespace tesk
