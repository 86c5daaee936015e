/*
 * Folds the authorization status for audio into three answers, with denied and restricted both
 * Blocked and whatever is not decided or not recognised Unknown.
 */
#include "capture/src/macos/permission.hpp"

#include <string>

#include "base/src/log.hpp"
#include "platform/src/avfoundation.hpp"

namespace tesk::capture::permission {

MicrophoneAccess microphone_access() {
  namespace av = tesk::avfoundation;
  constexpr std::string_view target = "tesk_capture::macos::permission";
  av::AVMediaType audio = av::AVMediaTypeAudio();
  // With no media type there is nothing to ask about, so the answer is Unknown and not a refusal.
  if (audio == nullptr) {
    log::warn(target, "microphone access: AVMediaTypeAudio is null");
    return MicrophoneAccess::Unknown;
  }
  av::AVAuthorizationStatus status = av::AVCaptureDevice::authorizationStatusForMediaType(audio);
  switch (status) {
    case av::AVAuthorizationStatusAuthorized: return MicrophoneAccess::Allowed;
    case av::AVAuthorizationStatusDenied:
    case av::AVAuthorizationStatusRestricted: return MicrophoneAccess::Blocked;
    // The user has not decided yet. This is an ordinary state, so it is not logged as the default
    // case is.
    case av::AVAuthorizationStatusNotDetermined: return MicrophoneAccess::Unknown;
    default:
      log::warn(target, "microphone access: authorizationStatusForMediaType answered " + std::to_string(status));
      return MicrophoneAccess::Unknown;
  }
}

}  // namespace tesk::capture::permission
