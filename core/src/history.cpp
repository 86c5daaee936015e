#include "core/src/history.hpp"

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "core/src/text_scan.hpp"

namespace tesk::history {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using session_end::SessionEnd;
using contract::SummaryState;

bool is_session_id(std::string_view text) {
  if (text.size() != 22) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

using contract::enum_of;

bool has_text(const json& v) { return v.is_string() && !text_scan::trim(v.get_ref<const std::string&>()).empty(); }

// The pairing rules of the state, the retry flag and the missing half.
bool retry_fits(SummaryState s, bool retry) {
  return !(retry && (s == SummaryState::Preparing || s == SummaryState::Ready));
}
bool half_fits(SummaryState s, bool set) {
  if (s == SummaryState::Ready || s == SummaryState::Unavailable) return !set;
  if (s == SummaryState::Partial) return set;
  return true;
}

}  // namespace

ojson HistorySession::to_json() const {
  return {{"sessionId", session_id},
          {"startedAt", started_at},
          {"sessionTimeMs", session_time_ms},
          {"customerName", customer_name ? ojson(*customer_name) : ojson(nullptr)},
          {"summaryState", std::string(contract::to_text(summary_state))},
          {"retryAllowed", retry_allowed},
          {"missingHalf", missing_half ? ojson(std::string(contract::to_text(*missing_half))) : ojson(nullptr)},
          {"transcriptDownloadable", transcript_downloadable}};
}

ojson History::to_json() const {
  switch (state) {
    case State::Listed: {
      ojson list = ojson::array();
      for (const auto& s : sessions) list.push_back(s.to_json());
      return {{"state", "listed"}, {"sessions", std::move(list)}};
    }
    case State::Unreachable: return {{"state", "unreachable"}};
    case State::Refused: return {{"state", "refused"}};
    case State::Failed: break;
  }
  return {{"state", "failed"}};
}

ojson to_json(SessionDeletion deletion) {
  switch (deletion) {
    case SessionDeletion::Deleted: return {{"state", "deleted"}};
    case SessionDeletion::Refused: return {{"state", "refused"}};
    case SessionDeletion::Failed: break;
  }
  return {{"state", "failed"}};
}

std::expected<HistorySession, std::string> read_session(const json& value) {
  if (!session_end::object_of(value,
                              {"session_id", "started_at", "session_time_ms", "customer_name", "summary_state",
                               "retry_allowed", "missing_half", "transcript_downloadable"},
                              "sessions")) {
    return std::unexpected("sessions");
  }
  HistorySession out;
  const json& id = value["session_id"];
  if (!id.is_string() || !is_session_id(id.get_ref<const std::string&>())) return std::unexpected("sessions.session_id");
  out.session_id = id.get<std::string>();
  if (!has_text(value["started_at"])) return std::unexpected("sessions.started_at");
  out.started_at = value["started_at"].get<std::string>();
  const json& time = value["session_time_ms"];
  if (time.is_number_unsigned()) {
    out.session_time_ms = time.get<std::uint64_t>();
  } else if (time.is_number_integer() && time.get<std::int64_t>() >= 0) {
    out.session_time_ms = std::uint64_t(time.get<std::int64_t>());
  } else {
    return std::unexpected("sessions.session_time_ms");
  }
  const json& name = value["customer_name"];
  if (name.is_string()) {
    out.customer_name = name.get<std::string>();
  } else if (!name.is_null()) {
    return std::unexpected("sessions.customer_name");
  }
  auto state = enum_of<SummaryState>(value["summary_state"]);
  if (!state) return std::unexpected("sessions.summary_state");
  out.summary_state = *state;
  const json& retry = value["retry_allowed"];
  if (!retry.is_boolean() || !retry_fits(*state, retry.get<bool>())) return std::unexpected("sessions.retry_allowed");
  out.retry_allowed = retry.get<bool>();
  const json& half = value["missing_half"];
  if (!half.is_null()) {
    out.missing_half = enum_of<contract::EndPassCall>(half);
    if (!out.missing_half) return std::unexpected("sessions.missing_half");
  }
  if (!half_fits(*state, out.missing_half.has_value())) return std::unexpected("sessions.missing_half");
  const json& downloadable = value["transcript_downloadable"];
  if (!downloadable.is_boolean()) return std::unexpected("sessions.transcript_downloadable");
  out.transcript_downloadable = downloadable.get<bool>();
  return out;
}

std::expected<std::vector<HistorySession>, std::string> read_body(std::string_view bytes) {
  auto parsed = tesk::json::parse_strict(bytes);
  if (!parsed) return std::unexpected("body");
  if (!session_end::object_of(*parsed, {"sessions"}, "body")) return std::unexpected("body");
  const json& list = (*parsed)["sessions"];
  if (!list.is_array()) return std::unexpected("sessions");
  std::vector<HistorySession> out;
  for (const json& item : list) {
    auto s = read_session(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<EndedSession> line_of(const OrganizationController& organizations, std::string_view session_id) {
  if (!is_session_id(session_id)) return std::nullopt;
  auto id = organizations.organization_id();
  if (!id) return std::nullopt;
  return EndedSession{std::move(*id), std::string(session_id)};
}

Async<History> request_history(OrganizationController organizations, std::string organization_id) {
  rest::Segments route{"organizations", std::move(organization_id), "history"};
  auto sending = organizations.send_with_query("GET", std::move(route), url::Pairs{{"contract_version", "6"}});
  const rest::Sent sent = co_await std::move(sending);
  History out;
  if (!sent) {
    using K = RequestError::Kind;
    out.state = sent.error().kind == K::Unreachable ? History::State::Unreachable
                : sent.error().kind == K::Failed    ? History::State::Failed
                                                    : History::State::Refused;
    co_return out;
  }
  if (sent->status == 200) {
    if (sent->broke_off) {
      out.state = History::State::Unreachable;
    } else if (auto read = read_body(sent->body); !read) {
      log::warn(log_target, "history: the list was not read: " + read.error());
    } else {
      out.state = History::State::Listed;
      out.sessions = std::move(*read);
    }
  } else if (sent->status == 404) {
    out.state = History::State::Refused;
  } else {
    log::warn(log_target, "history: the list was answered with " + std::to_string(sent->status));
  }
  co_return out;
}

Async<History> read_history(OrganizationController organizations) {
  const std::optional<std::string> before = organizations.organization_id();
  if (!before) co_return History{History::State::Refused, {}};
  auto requesting = request_history(organizations, *before);
  History answer = co_await std::move(requesting);
  if (organizations.organization_id() != before) co_return History{History::State::Refused, {}};
  co_return answer;
}

namespace {

Async<SessionEnd> guarded_summary(OrganizationController organizations, std::string session_id, bool retry) {
  auto line = line_of(organizations, session_id);
  if (!line) co_return SessionEnd::of(SessionEnd::State::Refused);
  const std::string organization_id = line->organization_id;
  SessionEnd answer;
  if (retry) {
    auto retrying = session_end::retry_summary(organizations, *line);
    answer = co_await std::move(retrying);
  } else {
    auto reading = session_end::read_summary(organizations, *line);
    answer = co_await std::move(reading);
  }
  if (organizations.organization_id() != organization_id) co_return SessionEnd::of(SessionEnd::State::Refused);
  co_return answer;
}

}  // namespace

Async<SessionEnd> summary_of(OrganizationController organizations, std::string session_id) {
  return guarded_summary(std::move(organizations), std::move(session_id), false);
}

Async<SessionEnd> retry_summary_of(OrganizationController organizations, std::string session_id) {
  return guarded_summary(std::move(organizations), std::move(session_id), true);
}

Async<SessionEnd> retry_summary_from(std::string window, OrganizationController organizations, std::string session_id) {
  if (window != "session" && window != "opening") co_return SessionEnd::of(SessionEnd::State::Refused);
  auto retrying = retry_summary_of(std::move(organizations), std::move(session_id));
  co_return co_await std::move(retrying);
}

Async<SessionDeletion> delete_session(OrganizationController organizations, std::string session_id) {
  auto line = line_of(organizations, session_id);
  if (!line) co_return SessionDeletion::Refused;
  rest::Segments route{"organizations", line->organization_id, "sessions", line->session_id};
  auto sending = organizations.send("DELETE", std::move(route));
  const rest::Sent sent = co_await std::move(sending);
  if (!sent) {
    using K = RequestError::Kind;
    const K kind = sent.error().kind;
    co_return (kind == K::Unreachable || kind == K::Failed) ? SessionDeletion::Failed : SessionDeletion::Refused;
  }
  if (sent->status == 204 || sent->status == 404) co_return SessionDeletion::Deleted;
  log::warn(log_target, "history: the deletion of a session was answered with " + std::to_string(sent->status));
  co_return SessionDeletion::Failed;
}

Async<SessionDeletion> delete_session_from(std::string window, OrganizationController organizations,
                                           std::string session_id) {
  if (window != "opening") co_return SessionDeletion::Refused;
  auto deleting = delete_session(std::move(organizations), std::move(session_id));
  co_return co_await std::move(deleting);
}

std::expected<HistorySession, std::string> read_line(const json& line) {
  const std::string misfit = "not a history line of the window";
  if (!session_end::object_of(line,
                              {"sessionId", "startedAt", "sessionTimeMs", "customerName", "summaryState",
                               "retryAllowed", "missingHalf", "transcriptDownloadable"},
                              "session")) {
    return std::unexpected(misfit);
  }
  HistorySession out;
  const json& id = line["sessionId"];
  const json& started = line["startedAt"];
  const json& time = line["sessionTimeMs"];
  const json& name = line["customerName"];
  const auto state = enum_of<SummaryState>(line["summaryState"]);
  const json& retry = line["retryAllowed"];
  const json& half = line["missingHalf"];
  const json& downloadable = line["transcriptDownloadable"];
  const bool whole = time.is_number_unsigned() || (time.is_number_integer() && time.get<std::int64_t>() >= 0);
  if (!id.is_string() || !started.is_string() || !whole || !(name.is_null() || name.is_string()) ||
      !state || !retry.is_boolean() || !downloadable.is_boolean()) {
    return std::unexpected(misfit);
  }
  if (!half.is_null()) {
    out.missing_half = enum_of<contract::EndPassCall>(half);
    if (!out.missing_half) return std::unexpected(misfit);
  }
  out.session_id = id.get<std::string>();
  out.started_at = started.get<std::string>();
  out.session_time_ms = time.is_number_unsigned() ? time.get<std::uint64_t>() : std::uint64_t(time.get<std::int64_t>());
  if (name.is_string()) out.customer_name = name.get<std::string>();
  out.summary_state = *state;
  out.retry_allowed = retry.get<bool>();
  out.transcript_downloadable = downloadable.get<bool>();
  return out;
}

std::optional<std::string> check_line(const HistorySession& line) {
  if (!is_session_id(line.session_id)) return "sessionId";
  if (text_scan::trim(line.started_at).empty()) return "startedAt";
  if (!retry_fits(line.summary_state, line.retry_allowed)) return "retryAllowed";
  if (!half_fits(line.summary_state, line.missing_half.has_value())) return "missingHalf";
  return std::nullopt;
}

}  // namespace tesk::history
