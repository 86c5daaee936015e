// The summary of a closed session: the strict reader of the service's summary
// body and its result object, the two summary routes, and the answer the
// session window receives.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"
#include "core/src/organization.hpp"
#include "core/src/session_controller.hpp"
#include "core/src/turns.hpp"

namespace tesk::session_end {

inline constexpr std::string_view log_target = "tesk_lib::session_end";

// A failure of the readers: the dotted path of the first place that did not fit.
using Path = std::string;

// The value itself when it is an object of exactly `keys`; otherwise `path`.
std::expected<const nlohmann::json*, Path> object_of(const nlohmann::json& value,
                                                     std::initializer_list<std::string_view> keys,
                                                     std::string_view path);

struct SummaryCard {
  turns::CardBody body;
  friend bool operator==(const SummaryCard&, const SummaryCard&) = default;
  nlohmann::ordered_json to_json() const;
};

struct QuestionCard {
  turns::CardBody body;
  bool seen = false;
  friend bool operator==(const QuestionCard&, const QuestionCard&) = default;
  nlohmann::ordered_json to_json() const;
};

struct UnansweredQuestion {
  std::string question;
  std::optional<QuestionCard> card;
  friend bool operator==(const UnansweredQuestion&, const UnansweredQuestion&) = default;
  nlohmann::ordered_json to_json() const;
};

struct Gap {
  contract::GapKind kind = contract::GapKind::Untranscribed;
  std::string from;
  std::string to;
  std::uint64_t turns = 0;
  friend bool operator==(const Gap&, const Gap&) = default;
  nlohmann::ordered_json to_json() const;
};

struct Qualification {
  std::optional<std::string> budget;
  std::optional<std::string> authority;
  std::optional<std::string> timeline;
  friend bool operator==(const Qualification&, const Qualification&) = default;
  nlohmann::ordered_json to_json() const;
};

struct SummaryResult {
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> next_steps;
  std::optional<std::vector<UnansweredQuestion>> unanswered_questions;
  std::optional<std::vector<SummaryCard>> mentioned_cards;
  std::vector<Gap> gaps;
  bool contact_lost = false;
  bool rep_side_missing = false;
  std::optional<Qualification> qualification;
  std::optional<std::vector<std::string>> decisions;
  friend bool operator==(const SummaryResult&, const SummaryResult&) = default;
  // The window's form: camelCase keys in declaration order, empty as null.
  nlohmann::ordered_json to_json() const;
};

std::expected<SummaryResult, Path> read_result(const nlohmann::json& value,
                                               std::optional<contract::EndPassCall> missing);
std::expected<UnansweredQuestion, Path> read_question(const nlohmann::json& value, std::string_view path);
std::expected<SummaryCard, Path> read_summary_card(const nlohmann::json& value, std::string_view path);
std::expected<Gap, Path> read_gap(const nlohmann::json& value, std::string_view path);
std::expected<Qualification, Path> read_qualification(const nlohmann::json& value);

// The answer of the summary commands.
struct SessionEnd {
  enum class State { Preparing, Ready, Partial, Unavailable, Unreachable, Refused, Failed };
  State state = State::Failed;
  std::optional<SummaryResult> result;
  std::optional<contract::EndPassCall> missing_half;
  bool retry_allowed = false;
  std::optional<contract::SessionCloseReason> close_reason;

  static SessionEnd of(State s) { return SessionEnd{.state = s}; }
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
  // {"state":…} followed by the keys of the state.
  nlohmann::ordered_json to_json() const;
};

// The summary body: an answer, or the path of the first misfit.
std::expected<SessionEnd, Path> read_body(std::string_view bytes);
// A response's body: the empty answer stands for an empty body.
SessionEnd read_answer(const rest::Response& response, const std::optional<SessionEnd>& empty_answer);

// One request each; they never retry or poll on their own.
Async<SessionEnd> read_summary(OrganizationController organizations, EndedSession ended);
Async<SessionEnd> retry_summary(OrganizationController organizations, EndedSession ended);

}  // namespace tesk::session_end
