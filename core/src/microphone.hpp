// The microphone permission and the system settings that grant it: the
// controller reads the permission (never asks the system for it) and opens the
// microphone section of the privacy settings, or the sound settings when this
// build names them.
//
//   MicrophoneController microphone(std::make_shared<SystemMicrophone>(), privacy, sound_settings);
//   auto access = co_await microphone.access();     // allowed, blocked, unknown
//   auto opened = microphone.open_privacy();        // opened, not_opened
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/src/runtime.hpp"
#include "capture/src/macos/permission.hpp"
#include "core/src/opener.hpp"
#include "core/src/organization.hpp"
#include "core/src/sound_settings.hpp"

namespace tesk {

// The capture library's reading, taken over value for value.
enum class MicrophoneAccess { Allowed, Blocked, Unknown };
std::string_view to_text(MicrophoneAccess access);  // "allowed", "blocked", "unknown"
MicrophoneAccess from_capture(capture::MicrophoneAccess access);

class MicrophoneProbe {
 public:
  virtual ~MicrophoneProbe() = default;
  // Blocking; reads only.
  virtual MicrophoneAccess access() = 0;
};

class SystemMicrophone final : public MicrophoneProbe {
 public:
  MicrophoneAccess access() override;
};

// The system's microphone privacy settings and the program that opens them.
struct PrivacyPane {
  std::string address;
  std::string application;
};

// The microphone section of the system's privacy settings.
PrivacyPane microphone_privacy_pane();

// A cheap-to-copy handle. A default-made one (a test's bare Core) has no
// probe: it answers "unknown" and opens nothing.
class MicrophoneController {
 public:
  MicrophoneController() = default;
  MicrophoneController(std::shared_ptr<MicrophoneProbe> probe, OpenerHandle opener, PrivacyPane privacy,
                       SoundSettings sound_settings);

  // The permission now, read on the blocking pool.
  Async<MicrophoneAccess> access() const;
  // The same reading, on the calling thread (blocking).
  MicrophoneAccess access_now() const;
  // "opened" when the opener took the privacy pane, "not_opened" otherwise;
  // the opener's error is dropped.
  PageOpening open_privacy() const;
  // "not_opened" without calling the opener when no sound settings are named.
  PageOpening open_sound_settings() const;

 private:
  std::shared_ptr<MicrophoneProbe> probe_;
  OpenerHandle opener_;
  PrivacyPane privacy_;
  SoundSettings sound_settings_;
};

}  // namespace tesk
