// The microphone authorization read, in the shape of the capture-device
// class's status query. The program only reads the status; nothing here asks
// for access.
#pragma once

namespace tesk::avfoundation {

// A media type token; the audio token may be missing (null).
using AVMediaType = const char*;
AVMediaType AVMediaTypeAudio();

using AVAuthorizationStatus = long;
constexpr AVAuthorizationStatus AVAuthorizationStatusNotDetermined = 0;
constexpr AVAuthorizationStatus AVAuthorizationStatusRestricted = 1;
constexpr AVAuthorizationStatus AVAuthorizationStatusDenied = 2;
constexpr AVAuthorizationStatus AVAuthorizationStatusAuthorized = 3;

struct AVCaptureDevice {
  static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType media_type);
};

// Where the answers come from. With none installed there is no privacy switch
// on this platform: the audio token exists and the status is not determined.
class PermissionBackend {
 public:
  virtual ~PermissionBackend() = default;
  virtual bool audio_media_type_present() = 0;
  virtual AVAuthorizationStatus authorization_status() = 0;
};
PermissionBackend* install_permission_backend(PermissionBackend* backend);

}  // namespace tesk::avfoundation
