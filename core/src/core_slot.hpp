// The Core (every controller, built once by compose_core), the greeting a
// window gets at start, and the slot through which commands reach the Core.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/audio_test.hpp"
#include "core/src/documents.hpp"
#include "core/src/desktop_sign_out.hpp"
#include "core/src/diagnostics.hpp"
#include "core/src/log_upload.hpp"
#include "core/src/microphone.hpp"
#include "core/src/one_time_notice.hpp"
#include "core/src/organization.hpp"
#include "core/src/sign_in.hpp"
#include "core/src/sound_settings.hpp"
#include "core/src/hiding.hpp"
#include "core/src/session_controller.hpp"
#include "base/src/log.hpp"
#include "framework/framework.hpp"
#include "core/src/shortcuts.hpp"
#include "core/src/support.hpp"
#include "core/src/taskbar.hpp"
#include "core/src/tray.hpp"
#include "core/src/update.hpp"

namespace tesk {

// A cheap-to-copy bundle of handles: copies share the same controllers.
struct Core {
  SignInController sign_in;
  OrganizationController organization;
  DocumentsController documents;
  MicrophoneController microphone;
  SoundSettings sound_settings;
  AudioTestController audio_test;
  OneTimeNoticeController one_time_notices;
  SessionController session;
  DesktopSignOut desktop_sign_out;
  HidingController hiding;
  TaskbarButtonController taskbar;
  ShortcutsController shortcuts;
  TrayController tray;
  std::optional<update::UpdateController> update;
  std::optional<diagnostics::DiagnosticFlush> diagnostics;
  std::optional<log_upload::LogUpload> log_upload;
  SupportController support;
};

// The core channel: empty until the set-up step publishes the Core; the
// set-up step drops the sender right after (or at once when composition failed).
using CoreSender = WatchSender<std::optional<Core>>;
using CoreReceiver = WatchReceiver<std::optional<Core>>;
std::pair<CoreSender, CoreReceiver> core_channel();

inline constexpr std::string_view core_did_not_start = "the core did not start";

class CoreSlot {
 public:
  explicit CoreSlot(CoreReceiver receiver) : receiver_(std::move(receiver)) {}

  // Waits until the Core is published and answers a copy; "the core did not
  // start" when the channel closed empty. Each call waits on its own receiver.
  Async<std::expected<Core, std::string>> get() const;
  // The current value without waiting; nothing before publication.
  std::optional<Core> now() const { return receiver_.borrow(); }

 private:
  CoreReceiver receiver_;
};

// {"version": the package version, "window": the calling window's label}.
struct CoreGreeting {
  std::string version;
  std::string window;

  static CoreGreeting for_window(std::string_view label);
  nlohmann::ordered_json to_json() const { return {{"version", version}, {"window", window}}; }
};

}  // namespace tesk
