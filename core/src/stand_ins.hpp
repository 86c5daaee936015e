// Members of the Core whose real controllers are not built yet. Each is the
// least the Core needs to exist: a cheap-to-copy handle over shared state that
// does nothing yet. The issue that builds a controller removes its stand-in
// here and changes the member's type in core_slot.hpp.
#pragma once

#include <memory>

namespace tesk::stand_in {

// A handle: copies share one state, like the real controllers.
struct Handle {
  std::shared_ptr<int> state = std::make_shared<int>(0);
};

struct SignInController : Handle {};
struct OrganizationController : Handle {};
struct DocumentsController : Handle {};
struct MicrophoneController : Handle {};  // a plain record of handles
struct SoundSettings : Handle {};         // a plain record of handles
struct AudioTestController : Handle {};
struct OneTimeNoticeController : Handle {};
struct SessionController : Handle {};
struct DesktopSignOut : Handle {};
struct HidingController : Handle {};
struct TaskbarButtonController : Handle {};
struct ShortcutsController : Handle {};
struct TrayController : Handle {};
struct UpdateController : Handle {};
struct DiagnosticFlush : Handle {};
struct LogUpload : Handle {};
struct SupportController : Handle {};  // a plain record of handles

}  // namespace tesk::stand_in
