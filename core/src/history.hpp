// The session history: the list of past sessions, their summaries and their
// deletion, each guarded against a change of organization.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"
#include "core/src/organization.hpp"
#include "core/src/session_end.hpp"

namespace tesk::history {

inline constexpr std::string_view log_target = "tesk_lib::history";

// A session id of the service: exactly 22 bytes, each an ASCII letter, a
// digit, "-" or "_".
bool is_session_id(std::string_view text);

struct HistorySession {
  std::string session_id;
  std::string started_at;
  std::uint64_t session_time_ms = 0;
  std::optional<std::string> customer_name;
  contract::SummaryState summary_state = contract::SummaryState::Preparing;
  bool retry_allowed = false;
  std::optional<contract::EndPassCall> missing_half;
  bool transcript_downloadable = false;
  friend bool operator==(const HistorySession&, const HistorySession&) = default;
  // The window's form: the eight camelCase keys in order.
  nlohmann::ordered_json to_json() const;
};

struct History {
  enum class State { Listed, Unreachable, Refused, Failed };
  State state = State::Failed;
  std::vector<HistorySession> sessions;
  nlohmann::ordered_json to_json() const;
};

enum class SessionDeletion { Deleted, Refused, Failed };
nlohmann::ordered_json to_json(SessionDeletion deletion);

// The body of the list, or the path of the first misfit.
std::expected<std::vector<HistorySession>, std::string> read_body(std::string_view bytes);
std::expected<HistorySession, std::string> read_session(const nlohmann::json& value);

// The pair that names a past session: none for a bad id or no organization.
std::optional<EndedSession> line_of(const OrganizationController& organizations, std::string_view session_id);

Async<History> read_history(OrganizationController organizations);
Async<History> request_history(OrganizationController organizations, std::string organization_id);
Async<session_end::SessionEnd> summary_of(OrganizationController organizations, std::string session_id);
Async<session_end::SessionEnd> retry_summary_of(OrganizationController organizations, std::string session_id);
Async<session_end::SessionEnd> retry_summary_from(std::string window, OrganizationController organizations,
                                                  std::string session_id);
Async<SessionDeletion> delete_session(OrganizationController organizations, std::string session_id);
Async<SessionDeletion> delete_session_from(std::string window, OrganizationController organizations,
                                           std::string session_id);

// A history line in the window's form, decoded: exactly the eight UI keys,
// each of its type ("customerName" and "missingHalf" may be null); why not.
std::expected<HistorySession, std::string> read_line(const nlohmann::json& line);
// The content rules of a line the window sent back: the UI key of the first
// misfit ("sessionId", "startedAt", "retryAllowed", "missingHalf"), if any.
std::optional<std::string> check_line(const HistorySession& line);

}  // namespace tesk::history
