// The records that the session controller and the turn task share: the live
// session's identity and settings, why a live session was interrupted, and
// the values of the controller's interrupted and offered slots.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/contract.hpp"

namespace tesk::session {

// The running session's identity and settings. Copied whole: the live slot
// keeps one copy and the turn task another; nothing changes a copy.
struct LiveSession {
  std::string session_id;       // a session id (history::is_session_id)
  std::string organization_id;  // the organization the session was opened for
  std::chrono::nanoseconds session_time{0};
  std::chrono::steady_clock::time_point started{};
  std::chrono::nanoseconds heartbeat_interval{0};
  std::chrono::nanoseconds inactivity_ceiling{0};
  std::chrono::nanoseconds pass_wait{0};
  std::chrono::nanoseconds capture_health_threshold{0};
  std::uint64_t next_turn = 0;  // the number the first turn of this run gets
  std::uint32_t epoch = 0;

  friend bool operator==(const LiveSession&, const LiveSession&) = default;
};

// Why a live session was interrupted.
enum class Interruption { TargetLost, Suspended, SessionTaken, AppSwitch, MicrophoneFailed, AppAudioFailed };

}  // namespace tesk::session

namespace tesk::contract {
template <>
struct EnumInfo<session::Interruption> {
  static constexpr std::string_view name = "Interruption";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 6> texts{"target_lost",       "suspended",        "session_taken",
                                                         "app_switch",        "microphone_failed", "app_audio_failed"};
  static constexpr std::array<std::string_view, 6> names{"TargetLost",       "Suspended",        "SessionTaken",
                                                         "AppSwitch",        "MicrophoneFailed", "AppAudioFailed"};
};
}  // namespace tesk::contract

namespace tesk::session {

// The JSON text ("target_lost" ...) and the log form ("TargetLost" ...).
constexpr std::string_view to_text(Interruption value) { return contract::to_text(value); }
constexpr std::string_view log_name(Interruption value) { return contract::log_name(value); }
std::expected<Interruption, std::string> interruption_from_text(std::string_view text);

template <class BasicJsonType>
void to_json(BasicJsonType& j, const Interruption& value) {
  j = std::string(to_text(value));
}
template <class BasicJsonType>
void from_json(const BasicJsonType& j, Interruption& value) {
  contract::detail::read_or_throw(j, value);
}

// The interrupted slot's value (one at most).
struct InterruptedRecord {
  // Empty when stored; filled in once the session's turn task has finished.
  std::optional<std::uint64_t> last_turn_number;
  std::string organization_id;
  std::string session_id;
  Interruption interruption = Interruption::TargetLost;
  friend bool operator==(const InterruptedRecord&, const InterruptedRecord&) = default;
};

// The session that `interrupted_session` last offered to resume.
struct OfferedSession {
  std::string organization_id;
  std::string session_id;
  friend bool operator==(const OfferedSession&, const OfferedSession&) = default;
};

}  // namespace tesk::session
