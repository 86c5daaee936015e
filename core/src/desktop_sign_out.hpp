// The desktop sign-out: takes the signed-in person off this machine. It closes
// the person's sessions still open at the service (after a confirmation),
// deletes the stored credential, makes the controllers forget the person,
// deletes the session buffer, tells the "session" window, opens the browser
// sign-in again and returns the organizations to idle.
//
//   DesktopSignOut sign_out(DesktopSignOutPorts{...});      // compose_core
//   auto outcome = co_await sign_out.sign_out(false);        // "confirmation_required"?
//   outcome = co_await sign_out.sign_out(true);              // closes exactly those
//
// One sign-out runs at a time, and it holds the session controller's
// operation lock throughout, so no session starts, resumes or ends meanwhile.
// Log lines go to the target "tesk_lib::desktop_sign_out".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "core/src/audio_test.hpp"
#include "core/src/documents.hpp"
#include "core/src/one_time_notice.hpp"
#include "core/src/organization.hpp"
#include "core/src/session_controller.hpp"
#include "core/src/sign_in.hpp"

namespace tesk {

// The port to the windows (app_windows.hpp).
class PersonWindows;

inline constexpr std::string_view desktop_sign_out_log_target = "tesk_lib::desktop_sign_out";

struct DesktopSignOutPorts {
  SignInController sign_in;
  OrganizationController organization;
  DocumentsController documents;
  OneTimeNoticeController one_time_notices;
  AudioTestController audio_test;
  SessionController session;
  // The session buffer's root; none when the local data folder did not resolve.
  std::optional<std::filesystem::path> buffer_folder;
  std::shared_ptr<PersonWindows> person_windows;
  // Bounds each organization's open-session query.
  std::chrono::nanoseconds open_session_read_timeout = std::chrono::seconds(3);
  // Bounds the whole close of the open sessions.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(8);
};

enum class DesktopSignOutOutcome { SignedOut, ConfirmationRequired, Failed };
// "signed_out", "confirmation_required", "failed".
std::string_view to_text(DesktopSignOutOutcome outcome);
// {"outcome": ...}
nlohmann::ordered_json to_json(DesktopSignOutOutcome outcome);

class DesktopSignOut {
 public:
  // No ports: every sign-out answers "failed" (a test's bare Core).
  DesktopSignOut() = default;
  explicit DesktopSignOut(DesktopSignOutPorts ports);

  // The sessions the last "confirmation_required" was about.
  std::vector<OpenSession> asked() const;
  // Never fails: every problem ends in an outcome.
  Async<DesktopSignOutOutcome> sign_out(bool confirmed) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk
