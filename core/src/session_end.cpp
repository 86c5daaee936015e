#include "core/src/session_end.hpp"

#include "base/src/json.hpp"
#include "base/src/log.hpp"

namespace tesk::session_end {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using contract::EndPassCall;

namespace {

using contract::enum_of;

bool non_blank(const json& value) {
  return value.is_string() && !turns::is_blank(value.get_ref<const std::string&>());
}

// A non-negative integer that fits 64 bits, written without a point or an exponent.
std::optional<std::uint64_t> whole(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::uint64_t(value.get<std::int64_t>());
  return std::nullopt;
}

std::string joined(std::string_view path, std::string_view tail) { return std::string(path) + std::string(tail); }

// An array of non-blank strings, or nothing.
std::optional<std::vector<std::string>> texts_of(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& item : value) {
    if (!non_blank(item)) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

ojson optional_text(const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(nullptr); }

template <class T>
ojson list_of(const std::optional<std::vector<T>>& items) {
  if (!items) return nullptr;
  ojson out = ojson::array();
  for (const auto& item : *items) {
    if constexpr (std::is_same_v<T, std::string>) {
      out.push_back(item);
    } else {
      out.push_back(item.to_json());
    }
  }
  return out;
}

ojson card_fields(const turns::CardBody& b) {
  return {{"cardId", b.card_id},
          {"column", std::string(contract::to_text(b.column))},
          {"suggestionState", std::string(contract::to_text(b.suggestion_state))},
          {"suggestion", optional_text(b.suggestion)},
          {"provenance", b.provenance ? b.provenance->to_json() : ojson(nullptr)}};
}

ojson reason_json(const std::optional<contract::SessionCloseReason>& r) {
  return r ? ojson(std::string(contract::to_text(*r))) : ojson(nullptr);
}

ojson half_json(const std::optional<EndPassCall>& h) {
  return h ? ojson(std::string(contract::to_text(*h))) : ojson(nullptr);
}

}  // namespace

std::expected<const json*, Path> object_of(const json& value, std::initializer_list<std::string_view> keys,
                                           std::string_view path) {
  if (!value.is_object() || value.size() != keys.size()) return std::unexpected(Path(path));
  for (std::string_view key : keys) {
    if (!value.contains(key)) return std::unexpected(Path(path));
  }
  return &value;
}

ojson SummaryCard::to_json() const { return card_fields(body); }

ojson QuestionCard::to_json() const {
  ojson out = card_fields(body);
  out["seen"] = seen;
  return out;
}

ojson UnansweredQuestion::to_json() const {
  return {{"question", question}, {"card", card ? card->to_json() : ojson(nullptr)}};
}

ojson Gap::to_json() const {
  return {{"kind", std::string(contract::to_text(kind))}, {"from", from}, {"to", to}, {"turns", turns}};
}

ojson Qualification::to_json() const {
  return {{"budget", optional_text(budget)}, {"authority", optional_text(authority)}, {"timeline", optional_text(timeline)}};
}

ojson SummaryResult::to_json() const {
  ojson out = ojson::object();
  out["summary"] = optional_text(summary);
  out["nextSteps"] = list_of(next_steps);
  out["unansweredQuestions"] = list_of(unanswered_questions);
  out["mentionedCards"] = list_of(mentioned_cards);
  ojson g = ojson::array();
  for (const Gap& gap : gaps) g.push_back(gap.to_json());
  out["gaps"] = std::move(g);
  out["contactLost"] = contact_lost;
  out["repSideMissing"] = rep_side_missing;
  out["qualification"] = qualification ? qualification->to_json() : ojson(nullptr);
  out["decisions"] = list_of(decisions);
  return out;
}

std::expected<SummaryCard, Path> read_summary_card(const json& value, std::string_view path) {
  if (auto o = object_of(value, {"card_id", "column", "suggestion_state", "suggestion", "provenance"}, path); !o) {
    return std::unexpected(o.error());
  }
  auto body = turns::read_card_body(value);
  if (!body) return std::unexpected(joined(path, ".") + body.error());
  return SummaryCard{std::move(*body)};
}

std::expected<UnansweredQuestion, Path> read_question(const json& value, std::string_view path) {
  if (auto o = object_of(value, {"question", "card"}, path); !o) return std::unexpected(o.error());
  if (!non_blank(value["question"])) return std::unexpected(joined(path, ".question"));
  UnansweredQuestion out{value["question"].get<std::string>(), std::nullopt};
  const json& card = value["card"];
  if (card.is_null()) return out;
  if (!card.is_object()) return std::unexpected(joined(path, ".card"));
  auto seen = card.find("seen");
  if (seen == card.end() || !seen->is_boolean()) return std::unexpected(joined(path, ".card.seen"));
  json copy = card;
  copy.erase("seen");
  auto body = read_summary_card(copy, joined(path, ".card"));
  if (!body) return std::unexpected(body.error());
  out.card = QuestionCard{std::move(body->body), seen->get<bool>()};
  return out;
}

std::expected<Gap, Path> read_gap(const json& value, std::string_view path) {
  if (auto o = object_of(value, {"kind", "from", "to", "turns"}, path); !o) return std::unexpected(o.error());
  auto kind = enum_of<contract::GapKind>(value["kind"]);
  if (!kind) return std::unexpected(joined(path, ".kind"));
  if (!non_blank(value["from"])) return std::unexpected(joined(path, ".from"));
  if (!non_blank(value["to"])) return std::unexpected(joined(path, ".to"));
  auto turns = whole(value["turns"]);
  if (!turns) return std::unexpected(joined(path, ".turns"));
  return Gap{*kind, value["from"].get<std::string>(), value["to"].get<std::string>(), *turns};
}

std::expected<Qualification, Path> read_qualification(const json& value) {
  const std::string_view path = "result.qualification";
  if (auto o = object_of(value, {"budget", "authority", "timeline"}, path); !o) return std::unexpected(o.error());
  Qualification out;
  const std::pair<const char*, std::optional<std::string>*> fields[]{
      {"budget", &out.budget}, {"authority", &out.authority}, {"timeline", &out.timeline}};
  for (const auto& [key, slot] : fields) {
    const json& v = value[key];
    if (v.is_null()) continue;
    if (!non_blank(v)) return std::unexpected(joined(path, ".") + key);
    *slot = v.get<std::string>();
  }
  return out;
}

std::expected<SummaryResult, Path> read_result(const json& value, std::optional<EndPassCall> missing) {
  if (auto o = object_of(value,
                         {"summary", "next_steps", "unanswered_questions", "mentioned_cards", "gaps", "contact_lost",
                          "rep_side_missing", "qualification", "decisions"},
                         "result");
      !o) {
    return std::unexpected(o.error());
  }
  const bool no_summary = missing == EndPassCall::Summary;
  const bool no_pass = missing == EndPassCall::Pass;
  SummaryResult out;

  const json& summary = value["summary"];
  if (no_summary ? !summary.is_null() : !summary.is_string()) return std::unexpected("result.summary");
  if (!no_summary) out.summary = summary.get<std::string>();

  const json& steps = value["next_steps"];
  if (no_summary) {
    if (!steps.is_null()) return std::unexpected("result.next_steps");
  } else {
    out.next_steps = texts_of(steps);
    if (!out.next_steps) return std::unexpected("result.next_steps");
  }

  const json& questions = value["unanswered_questions"];
  if (no_pass) {
    if (!questions.is_null()) return std::unexpected("result.unanswered_questions");
  } else {
    if (!questions.is_array()) return std::unexpected("result.unanswered_questions");
    out.unanswered_questions.emplace();
    for (const json& item : questions) {
      auto q = read_question(item, "result.unanswered_questions");
      if (!q) return std::unexpected(q.error());
      out.unanswered_questions->push_back(std::move(*q));
    }
  }

  const json& cards = value["mentioned_cards"];
  if (no_summary) {
    if (!cards.is_null()) return std::unexpected("result.mentioned_cards");
  } else {
    if (!cards.is_array()) return std::unexpected("result.mentioned_cards");
    out.mentioned_cards.emplace();
    for (const json& item : cards) {
      auto c = read_summary_card(item, "result.mentioned_cards");
      if (!c) return std::unexpected(c.error());
      out.mentioned_cards->push_back(std::move(*c));
    }
  }

  const json& gaps = value["gaps"];
  if (!gaps.is_array()) return std::unexpected("result.gaps");
  for (const json& item : gaps) {
    auto g = read_gap(item, "result.gaps");
    if (!g) return std::unexpected(g.error());
    out.gaps.push_back(std::move(*g));
  }

  if (!value["contact_lost"].is_boolean()) return std::unexpected("result.contact_lost");
  out.contact_lost = value["contact_lost"].get<bool>();
  if (!value["rep_side_missing"].is_boolean()) return std::unexpected("result.rep_side_missing");
  out.rep_side_missing = value["rep_side_missing"].get<bool>();

  const json& qualification = value["qualification"];
  if (!qualification.is_null()) {
    if (no_summary) return std::unexpected("result.qualification");
    auto q = read_qualification(qualification);
    if (!q) return std::unexpected(q.error());
    out.qualification = std::move(*q);
  }

  const json& decisions = value["decisions"];
  if (!decisions.is_null()) {
    if (no_summary) return std::unexpected("result.decisions");
    out.decisions = texts_of(decisions);
    if (!out.decisions) return std::unexpected("result.decisions");
  }
  if (out.qualification && out.decisions) return std::unexpected("result.decisions");
  return out;
}

ojson SessionEnd::to_json() const {
  using S = State;
  ojson out = ojson::object();
  switch (state) {
    case S::Preparing:
      out["state"] = "preparing";
      out["result"] = result ? result->to_json() : ojson(nullptr);
      out["missingHalf"] = half_json(missing_half);
      out["closeReason"] = reason_json(close_reason);
      break;
    case S::Ready:
      out["state"] = "ready";
      out["result"] = result ? result->to_json() : ojson(nullptr);
      out["closeReason"] = reason_json(close_reason);
      break;
    case S::Partial:
      out["state"] = "partial";
      out["result"] = result ? result->to_json() : ojson(nullptr);
      out["missingHalf"] = half_json(missing_half);
      out["retryAllowed"] = retry_allowed;
      out["closeReason"] = reason_json(close_reason);
      break;
    case S::Unavailable:
      out["state"] = "unavailable";
      out["retryAllowed"] = retry_allowed;
      out["closeReason"] = reason_json(close_reason);
      break;
    case S::Unreachable: out["state"] = "unreachable"; break;
    case S::Refused: out["state"] = "refused"; break;
    case S::Failed: out["state"] = "failed"; break;
  }
  return out;
}

std::expected<SessionEnd, Path> read_body(std::string_view bytes) {
  auto parsed = tesk::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::unexpected("body");
  const json& body = *parsed;
  for (const char* key : {"summary_state", "retry_allowed", "close_reason", "missing_half", "result"}) {
    if (!body.contains(key)) return std::unexpected("body");
  }
  auto state = enum_of<contract::SummaryState>(body["summary_state"]);
  if (!state) return std::unexpected("summary_state");
  if (!body["retry_allowed"].is_boolean()) return std::unexpected("retry_allowed");
  const bool retry = body["retry_allowed"].get<bool>();
  auto reason = enum_of<contract::SessionCloseReason>(body["close_reason"]);
  if (!reason) return std::unexpected("close_reason");
  std::optional<EndPassCall> half;
  if (!body["missing_half"].is_null()) {
    half = enum_of<EndPassCall>(body["missing_half"]);
    if (!half) return std::unexpected("missing_half");
  }
  const json& result = body["result"];
  const bool has_result = !result.is_null();

  using S = SessionEnd::State;
  SessionEnd out;
  out.close_reason = *reason;
  auto with_result = [&](std::optional<EndPassCall> missing) -> std::expected<SessionEnd, Path> {
    auto read = read_result(result, missing);
    if (!read) return std::unexpected(read.error());
    out.result = std::move(*read);
    return out;
  };
  switch (*state) {
    case contract::SummaryState::Preparing:
      out.state = S::Preparing;
      if (!half && !has_result) return out;
      if (half && has_result) {
        out.missing_half = half;
        return with_result(half);
      }
      return std::unexpected("result");
    case contract::SummaryState::Ready:
      out.state = S::Ready;
      if (half) return std::unexpected("missing_half");
      if (!has_result) return std::unexpected("result");
      return with_result(std::nullopt);
    case contract::SummaryState::Unavailable:
      out.state = S::Unavailable;
      out.retry_allowed = retry;
      if (half) return std::unexpected("missing_half");
      if (has_result) return std::unexpected("result");
      return out;
    case contract::SummaryState::Partial:
      out.state = S::Partial;
      out.retry_allowed = retry;
      if (!half) return std::unexpected("missing_half");
      if (!has_result) return std::unexpected("result");
      out.missing_half = half;
      return with_result(half);
  }
  return std::unexpected("summary_state");
}

SessionEnd read_answer(const rest::Response& response, const std::optional<SessionEnd>& empty_answer) {
  if (response.broke_off) return SessionEnd::of(SessionEnd::State::Unreachable);
  if (response.body.empty() && empty_answer) return *empty_answer;
  auto read = read_body(response.body);
  if (read) return std::move(*read);
  log::warn(log_target, "session end: the summary was not read: " + read.error());
  return SessionEnd::of(SessionEnd::State::Failed);
}

namespace {

SessionEnd of_error(const RequestError& error) {
  using K = RequestError::Kind;
  switch (error.kind) {
    case K::Unreachable: return SessionEnd::of(SessionEnd::State::Unreachable);
    case K::Failed: return SessionEnd::of(SessionEnd::State::Failed);
    default: return SessionEnd::of(SessionEnd::State::Refused);
  }
}

rest::Segments summary_route(const EndedSession& ended) {
  return {"organizations", ended.organization_id, "sessions", ended.session_id, "summary"};
}

const url::Pairs contract_query{{"contract_version", "6"}};

}  // namespace

Async<SessionEnd> read_summary(OrganizationController organizations, EndedSession ended) {
  auto sending = organizations.send_with_query("GET", summary_route(ended), contract_query);
  const rest::Sent sent = co_await std::move(sending);
  if (!sent) co_return of_error(sent.error());
  switch (sent->status) {
    case 200: co_return read_answer(*sent, std::nullopt);
    case 409: co_return SessionEnd::of(SessionEnd::State::Preparing);
    case 404: co_return SessionEnd::of(SessionEnd::State::Refused);
    default:
      log::warn(log_target, "session end: the summary was answered with " + std::to_string(sent->status));
      co_return SessionEnd::of(SessionEnd::State::Failed);
  }
}

Async<SessionEnd> retry_summary(OrganizationController organizations, EndedSession ended) {
  rest::Segments route = summary_route(ended);
  route.push_back("retries");
  auto sending = organizations.send_with_query("POST", std::move(route), contract_query);
  const rest::Sent sent = co_await std::move(sending);
  if (!sent) co_return of_error(sent.error());
  switch (sent->status) {
    case 202: co_return read_answer(*sent, std::nullopt);
    case 409: co_return read_answer(*sent, SessionEnd::of(SessionEnd::State::Preparing));
    case 404: co_return SessionEnd::of(SessionEnd::State::Refused);
    default:
      log::warn(log_target, "session end: the try again was answered with " + std::to_string(sent->status));
      co_return SessionEnd::of(SessionEnd::State::Failed);
  }
}

}  // namespace tesk::session_end
