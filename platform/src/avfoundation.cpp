/*
 * Answers the microphone authorization status from the installed backend, held in one atomic
 * pointer that this code never deletes.
 */
#include "platform/src/avfoundation.hpp"

#include <atomic>

namespace tesk::avfoundation {
namespace {
std::atomic<PermissionBackend*> installed{nullptr};
constexpr const char* audio_token = "soun";
}  // namespace

PermissionBackend* install_permission_backend(PermissionBackend* backend) { return installed.exchange(backend); }

AVMediaType AVMediaTypeAudio() {
  PermissionBackend* b = installed.load(std::memory_order_acquire);
  if (b != nullptr && !b->audio_media_type_present()) return nullptr;
  return audio_token;
}

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType media_type) {
  // AVMediaTypeAudio gives null when the backend has no audio token; passing that on reads as not
  // determined, without asking the backend.
  if (media_type == nullptr) return AVAuthorizationStatusNotDetermined;
  PermissionBackend* b = installed.load(std::memory_order_acquire);
  return b != nullptr ? b->authorization_status() : AVAuthorizationStatusNotDetermined;
}

}  // namespace tesk::avfoundation
