// The desktop side of the controllers' window ports: each call becomes one
// named event to one window ("opening" or "session"), plus the placement and
// presentation that some calls imply. Also the web content's two window-error
// commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/src/commands.hpp"
#include "core/src/contract.hpp"
#include "core/src/hiding.hpp"
#include "framework/framework.hpp"

namespace tesk {

// A duration as seconds and nanoseconds, so that one too long for 64 bits of
// milliseconds can still be told (it saturates).
struct SessionDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
// seconds × 1000 + nanos / 1,000,000, saturating at the 64-bit maximum.
std::uint64_t whole_millis(SessionDuration d);

// The card as the session window shows it: the card without its origin turns.
struct CardShown {
  std::string card_id;
  contract::Column column;
  contract::SuggestionState suggestion_state;
  std::optional<std::string> suggestion;  // none: null (the state "unavailable")
  std::optional<Json> provenance;  // {"sourceType", "label", "age"}
  Json to_json() const;
};

// The session controller's port to the windows.
class SessionWindows {
 public:
  virtual ~SessionWindows() = default;
  virtual void show_session(SessionDuration session_time, contract::ColumnTemplate column_template) = 0;
  virtual void show_opening() = 0;
  virtual void show_capture_paused() = 0;
  virtual void show_session_end(std::optional<contract::SessionCloseReason> close_reason, bool admin) = 0;
  // A history line in its window form ("sessionId", "startedAt", ...).
  virtual void show_history(const Json& session) = 0;
  virtual void ask_to_end() = 0;
  virtual void show_card(const CardShown& card) = 0;
  // {"notices", "readyDocuments", "crmContextState", "customerName", "unknownNotice"}
  virtual void show_notices(const Json& notices) = 0;
  virtual void show_call_end(std::optional<SessionDuration> grace) = 0;
  virtual void show_connection(bool offline) = 0;
  virtual void show_capture_health(contract::TargetHealth target, contract::MicrophoneHealth microphone) = 0;
  // The headset signal's wire text ("confirmed", "absent", "uncertain").
  virtual void show_device_change(const std::string& headset) = 0;
  // The session window's monitor, read on the main thread; the caller is
  // suspended meanwhile, not blocked.
  virtual Async<std::optional<std::string>> session_monitor() = 0;
};

class AppWindows final : public SessionWindows {
 public:
  AppWindows(framework::App& app, HidingController hiding) : app_(&app), hiding_(std::move(hiding)) {}
  void show_session(SessionDuration session_time, contract::ColumnTemplate column_template) override;
  void show_opening() override;
  void show_capture_paused() override;
  void show_session_end(std::optional<contract::SessionCloseReason> close_reason, bool admin) override;
  void show_history(const Json& session) override;
  void ask_to_end() override;
  void show_card(const CardShown& card) override;
  void show_notices(const Json& notices) override;
  void show_call_end(std::optional<SessionDuration> grace) override;
  void show_connection(bool offline) override;
  void show_capture_health(contract::TargetHealth target, contract::MicrophoneHealth microphone) override;
  void show_device_change(const std::string& headset) override;
  Async<std::optional<std::string>> session_monitor() override;

 private:
  void to_session(std::string_view event, const Json& payload, std::string_view warning);
  framework::App* app_;
  HidingController hiding_;
};

// The desktop sign-out's port to the windows.
class PersonWindows {
 public:
  virtual ~PersonWindows() = default;
  virtual void forget_person() = 0;
};

class SessionWindowPerson final : public PersonWindows {
 public:
  explicit SessionWindowPerson(framework::App& app) : app_(&app) {}
  // "core:desktop-signed-out" to "session"; a failure warns.
  void forget_person() override;

 private:
  framework::App* app_;
};

// The session window's monitor key: the monitor's name, or "x,y" of its
// physical position when it has none; nothing without window or monitor,
// and after a failed read (which warns). Main thread.
std::optional<std::string> session_monitor_key(framework::App& app);

// Where a window error is reported instead of the diagnostics queue (tests).
using WindowErrorReport =
    std::function<void(const std::string& code, const std::optional<std::string>& file, std::optional<std::uint32_t> line)>;
void set_window_error_report(WindowErrorReport report);

Answer log_window_error_command(CallContext& call);
Async<Answer> report_window_error_command(CallContext call);

}  // namespace tesk
