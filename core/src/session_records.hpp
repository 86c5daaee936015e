// The session's records: the answer of a start (and of a resume), the
// start's input and its checks, the activation request and the service's
// answer, and the close request's body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/contract.hpp"
#include "core/src/crm.hpp"
#include "core/src/session.hpp"

namespace tesk {

// ---------------------------------------------------------------------------
// The answer of a start (and of a resume)

enum class SessionStartState {
  Started,
  Unreachable,
  Refused,
  AppNotRunning,
  AppAmbiguous,
  MicrophoneBlocked,
  NoMicrophone,
  MicrophoneInUse,
  AudioServiceStopped,
  MicrophoneFailed,
  AppAudioFailed,
  CaptureExclusionRefused,
  Failed,
  Gone,
};
// "started", "unreachable", "refused", "app_not_running", ...
std::string_view to_text(SessionStartState state);

struct SessionStart {
  SessionStartState state = SessionStartState::Failed;
  std::optional<contract::RefusalReason> reason;  // Refused only

  static SessionStart of(SessionStartState state) { return {state, std::nullopt}; }
  static SessionStart refused(contract::RefusalReason reason) { return {SessionStartState::Refused, reason}; }
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
  // {"state": ...} and, for "refused", "reason".
  nlohmann::ordered_json to_json() const;
};

// ---------------------------------------------------------------------------
// The start's input

// Which knowledge the session uses: the organization's general knowledge
// (no folder id) or one folder.
struct FolderChoice {
  std::optional<std::string> folder_id;
  friend bool operator==(const FolderChoice&, const FolderChoice&) = default;
};
// {"kind":"general"} or {"kind":"folder","folderId": text}; no other key.
std::expected<FolderChoice, std::string> read_folder_choice(const nlohmann::json& value);

// The number of maximal runs of characters that are not separators (Unicode
// White_Space, control characters and U+FEFF).
std::uint64_t meeting_context_words(std::string_view text);
// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_uuid_text(std::string_view text);

// The start's arguments as the window sends them.
struct StartInput {
  std::string app_id;
  std::optional<crm::CrmRecord> crm_record;
  std::optional<contract::ColumnTemplate> column_template;
  std::optional<FolderChoice> folder_choice;
  std::optional<std::string> meeting_context;
};
// The checks made before anything else: the CRM id's form, at most 150 words
// and 2000 characters of meeting context, the folder id's form.
bool input_passes(const StartInput& input);

// ---------------------------------------------------------------------------
// Activation at the service

struct ActivationRequest {
  std::string idempotency_key;
  std::string app_id;
  std::optional<crm::CrmRecord> crm_record;
  std::optional<contract::ColumnTemplate> column_template;
  // Absent: no choice made (the key is left out); a null id: general knowledge.
  std::optional<FolderChoice> folder;
  std::optional<std::string> meeting_context;  // sent only with a word in it

  // The body, its keys in ascending byte order.
  nlohmann::json to_json() const;
};

// The service's activation answer, every value checked.
struct ActivationBody {
  std::string session_id;
  std::uint32_t epoch = 0;
  std::uint64_t next_turn_number = 0;
  std::uint64_t session_time_ms = 0;
  std::uint64_t heartbeat_interval_ms = 0;
  std::uint64_t inactivity_ceiling_ms = 0;
  std::uint64_t pass_wait_ms = 0;
  std::uint64_t capture_health_threshold_ms = 0;
  contract::ColumnTemplate column_template = contract::ColumnTemplate::Sales;

  // The body read strictly (every key required, none null, none other, none
  // repeated) and each value within its rule; why not otherwise.
  static std::expected<ActivationBody, std::string> read(std::string_view text);
  // The live session, started now; with a highest buffered turn h the next
  // turn is at least h + 1.
  session::LiveSession live_session(std::string organization_id,
                                    std::optional<std::uint64_t> highest_buffered = std::nullopt) const;
};

// The close request's body {"last_turn_number", "reason", "session_id"}.
nlohmann::json close_body(bool call_end, std::uint64_t last_turn_number, std::string_view session_id);

}  // namespace tesk
