/*
 * Checks the mapping between enum values, their contract texts and JSON. A template walks the
 * values of a type and proves that to_text, json and ordered_json agree, compile-time assertions
 * pin which types can be read back, and tables pin the exact error wording. The same refusal
 * wording is expected from unknown_value, from_text, read and the thrown UnknownValue, so a change
 * to it shows in several tests at once. JSON of a wrong type takes a separate path from an unknown
 * text, and the optional helpers carry an empty value as null.
 */
#include "core/src/contract.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/src/json.hpp"

namespace tesk::contract {
namespace {

// Works from all_values<E>(), so a value added to that list is covered with no edit here. For a
// write-only type the if constexpr branch is discarded, which lets the same template compile where
// from_text and get cannot be used.
template <ContractEnum E>
void expect_round_trip_and_upper_case_refused() {
  std::set<std::string_view> seen;
  for (E v : all_values<E>()) {
    auto text = to_text(v);
    // insert gives false for a text already in the set, so two values sharing one text fail here;
    // reading that text back could give only one of them.
    EXPECT_TRUE(seen.insert(text).second) << text;
    nlohmann::json j = v;
    EXPECT_EQ(j, std::string(text));
    nlohmann::ordered_json o = v;
    EXPECT_EQ(o, std::string(text));
    if constexpr (ReadableEnum<E>) {
      EXPECT_EQ(from_text<E>(text), v) << text;
      EXPECT_EQ(j.get<E>(), v);
      EXPECT_EQ(o.get<E>(), v);
      std::string upper(text), lower(text);
      // The cast to unsigned char is needed because std::toupper is undefined for a negative char
      // other than EOF.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Column is the upper-case type; every other refuses the upper-case form.
      const std::string& other = std::is_same_v<E, Column> ? lower : upper;
      // For Platform "macos" becomes "MACOS"; for Column "QUESTION" becomes "question". Each text
      // needs at least one letter, or the changed form equals the original and is accepted.
      auto r = from_text<E>(other);
      // ASSERT leaves only this helper: the remaining values of the type are skipped, and the
      // calling test goes on with its next type.
      ASSERT_FALSE(r) << other;
      // rfind with position 0 can match only at the start, so this is a starts-with test; the rest
      // of the message depends on the text.
      EXPECT_EQ(r.error().rfind("unknown " + std::string(type_name<E>()) + " value, got ", 0), 0u) << r.error();
      // A trailing space must not be trimmed away on reading.
      EXPECT_FALSE(from_text<E>(std::string(text) + " "));
    }
  }
}

// The types are listed by hand, so a new enum type is covered only once it has a line here.
TEST(Contract, EveryTypeRoundTripsAndRefusesOtherCases) {
  expect_round_trip_and_upper_case_refused<Platform>();
  expect_round_trip_and_upper_case_refused<RefusalReason>();
  expect_round_trip_and_upper_case_refused<SessionCloseReason>();
  expect_round_trip_and_upper_case_refused<ServiceMessage>();
  expect_round_trip_and_upper_case_refused<ClientMessage>();
  expect_round_trip_and_upper_case_refused<TurnOrigin>();
  expect_round_trip_and_upper_case_refused<TurnLossReason>();
  expect_round_trip_and_upper_case_refused<ReceiptKind>();
  expect_round_trip_and_upper_case_refused<Channel>();
  expect_round_trip_and_upper_case_refused<TargetHealth>();
  expect_round_trip_and_upper_case_refused<MicrophoneHealth>();
  expect_round_trip_and_upper_case_refused<CaptureScope>();
  expect_round_trip_and_upper_case_refused<Column>();
  expect_round_trip_and_upper_case_refused<ColumnTemplate>();
  expect_round_trip_and_upper_case_refused<SuggestionState>();
  expect_round_trip_and_upper_case_refused<SourceType>();
  expect_round_trip_and_upper_case_refused<NoticeKind>();
  expect_round_trip_and_upper_case_refused<OneTimeNoticeKind>();
  expect_round_trip_and_upper_case_refused<IndexingState>();
  expect_round_trip_and_upper_case_refused<NotIndexedReason>();
  expect_round_trip_and_upper_case_refused<SummaryState>();
  expect_round_trip_and_upper_case_refused<EndPassCall>();
  expect_round_trip_and_upper_case_refused<GapKind>();
  expect_round_trip_and_upper_case_refused<CrmSystem>();
  expect_round_trip_and_upper_case_refused<CrmSearchResult>();
  expect_round_trip_and_upper_case_refused<CrmContextState>();
  expect_round_trip_and_upper_case_refused<Role>();
  expect_round_trip_and_upper_case_refused<OrganizationPageRequest>();
  expect_round_trip_and_upper_case_refused<SupportRequestKind>();
  expect_round_trip_and_upper_case_refused<DiagnosticReportType>();
  expect_round_trip_and_upper_case_refused<PreviousRun>();
  expect_round_trip_and_upper_case_refused<Environment>();
  expect_round_trip_and_upper_case_refused<AppLogLevel>();
}

TEST(Contract, WriteOnlyTypesHaveNoReading) {
  // Checked at compile time: giving one of these types a reader breaks the build here, not at run
  // time.
  static_assert(!ReadableEnum<ClientMessage> && !ReadableEnum<TurnOrigin> && !ReadableEnum<TurnLossReason> &&
                !ReadableEnum<ReceiptKind> && !ReadableEnum<Channel> && !ReadableEnum<TargetHealth> &&
                !ReadableEnum<MicrophoneHealth> && !ReadableEnum<OrganizationPageRequest>);
  static_assert(ReadableEnum<Platform> && ReadableEnum<Environment> && ReadableEnum<Role>);
  EXPECT_EQ(to_text(OrganizationPageRequest::AppCreation), "app_creation");
  EXPECT_EQ(to_text(TurnOrigin::Buffer), "buffer");
  EXPECT_EQ(to_text(Column::NextStep), "NEXT_STEP");
  EXPECT_EQ(to_text(DiagnosticReportType::Webview2ProcessFailed), "webview2_process_failed");
}

// A text is quoted when it starts with a letter, goes on with letters, digits or underscores, and
// has at most 64 characters. Anything else is described by its length alone. The length counts
// characters, not bytes: the six bytes of "s\xC3\xA3o\xC3\xA9" are reported as 4.
TEST(Contract, UnknownValueQuotesShortIdentifiersAndOtherwiseGivesTheLength) {
  struct Case {
    std::string_view type, text, message;
  };
  // These sit on either side of the length limit. They are named because Case holds only views,
  // and a string built inside the list could be gone before the loop body reads it.
  const std::string id64(64, 'a'), id65(65, 'a');
  const std::string m64 = "unknown Column value, got \"" + id64 + "\"";
  for (auto c : {
           Case{"Platform", "MacOS", "unknown Platform value, got \"MacOS\""},
           Case{"Platform", "MACOS", "unknown Platform value, got \"MACOS\""},
           Case{"Platform", " macos", "unknown Platform value, got a string of 6 characters"},
           Case{"Column", "QUESTIONS", "unknown Column value, got \"QUESTIONS\""},
           Case{"CaptureScope", "tab", "unknown CaptureScope value, got \"tab\""},
           Case{"NoticeKind", "session over", "unknown NoticeKind value, got a string of 12 characters"},
           Case{"Role", "", "unknown Role value, got a string of 0 characters"},
           Case{"Role", "-", "unknown Role value, got a string of 1 character"},
           Case{"Role", "x", "unknown Role value, got \"x\""},
           Case{"Column", id64, m64},
           Case{"Column", id65, "unknown Column value, got a string of 65 characters"},
           Case{"SessionCloseReason", "call-ended", "unknown SessionCloseReason value, got a string of 10 characters"},
           Case{"Role", "2fa", "unknown Role value, got a string of 3 characters"},
           Case{"Role", "_x", "unknown Role value, got a string of 2 characters"},
           Case{"Role", "x_1", "unknown Role value, got \"x_1\""},
           Case{"Role", "s\xC3\xA3o\xC3\xA9", "unknown Role value, got a string of 4 characters"},
           Case{"Role", "\"quoted\"", "unknown Role value, got a string of 8 characters"},
       }) {
    EXPECT_EQ(unknown_value(c.type, c.text), c.message) << c.text;
  }
  EXPECT_EQ(from_text<Platform>("macos"), Platform::Macos);
  EXPECT_EQ(from_text<Platform>(" macos").error(), "unknown Platform value, got a string of 6 characters");
  EXPECT_EQ(from_text<Column>("QUESTION"), Column::Question);
  EXPECT_EQ(from_text<Column>("question").error(), "unknown Column value, got \"question\"");
  EXPECT_EQ(from_text<CaptureScope>("tab").error(), "unknown CaptureScope value, got \"tab\"");
}

// Seven JSON texts that are not strings must give WrongType, so a caller can tell a malformed body
// from a value it does not know.
TEST(Contract, JsonOfAnotherTypeIsAWrongTypeNotAnUnknownValue) {
  for (auto text : {"7", "null", "{}", "[]", "true", "1.5", "-3"}) {
    auto j = *tesk::json::parse_strict(text);
    auto r = read<ColumnTemplate>(j);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ReadError::Kind::WrongType) << text;
    EXPECT_EQ(r.error().message.find("unknown"), std::string::npos);
    // get throws the library's own type_error for a wrong type, and UnknownValue for a string that
    // is not in the contract.
    EXPECT_THROW(j.get<ColumnTemplate>(), nlohmann::json::type_error) << text;
  }
  auto unknown = read<ColumnTemplate>(nlohmann::json("Sales"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ReadError::Kind::UnknownValue);
  EXPECT_EQ(unknown.error().message, "unknown ColumnTemplate value, got \"Sales\"");
  // EXPECT_THROW would check only the type of the exception; catching it by hand lets the message
  // be compared too.
  try {
    (void)nlohmann::json("generico").get<ColumnTemplate>();
    FAIL();
  } catch (const UnknownValue& e) {
    EXPECT_STREQ(e.what(), "unknown ColumnTemplate value, got \"generico\"");
  }
  // A whole record holding an unknown text is refused.
  struct Card {
    Column column;
    SuggestionState state;
  };
  auto body = *tesk::json::parse_strict(R"({"column":"IDEA","state":"sourced_"})");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  // Braced initialisers run left to right, so "IDEA" is read first and "sourced_" is what throws.
  EXPECT_THROW((Card{body.at("column").get<Column>(), body.at("state").get<SuggestionState>()}), UnknownValue);
  EXPECT_EQ(read<Column>(body["column"]), Column::Idea);
}

TEST(Contract, OptionalValuesInJsonAndLogs) {
  EXPECT_EQ(write_optional<RefusalReason>(std::nullopt), nullptr);
  EXPECT_EQ(write_optional(std::optional(RefusalReason::SignInRevoked)), "sign_in_revoked");
  // ordered_json keeps insertion order, so "state" is written before "reason"; plain json would
  // sort the keys and put "reason" first.
  nlohmann::ordered_json state;
  state["state"] = "waiting_for_browser";
  state["reason"] = write_optional<RefusalReason>(std::nullopt);
  EXPECT_EQ(tesk::json::dump_compact(state), R"({"state":"waiting_for_browser","reason":null})");
  // Null is a successful read of an empty optional, while the number 3 below is a failed read. The
  // two must stay distinct.
  EXPECT_EQ(read_optional<RefusalReason>(nlohmann::json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(read_optional<RefusalReason>(nlohmann::json("suspended")).value(), RefusalReason::Suspended);
  EXPECT_FALSE(read_optional<RefusalReason>(nlohmann::json(3)));

  // Logs use the enumerator's own name, not the contract text: SignInRevoked here, against
  // "sign_in_revoked" in JSON. An optional is logged as None or as Some(...) around that name.
  EXPECT_EQ(log_name(SessionCloseReason::SignInRevoked), "SignInRevoked");
  EXPECT_EQ(log_name(RefusalReason::ContractVersionOutsideWindow), "ContractVersionOutsideWindow");
  EXPECT_EQ(log_name(TurnLossReason::HoldExceeded), "HoldExceeded");
  EXPECT_EQ(log_name(TargetHealth::AppSilent), "AppSilent");
  EXPECT_EQ(log_name(MicrophoneHealth::Silent), "Silent");
  EXPECT_EQ(log_name(std::optional<TargetHealth>{}), "None");
  EXPECT_EQ(log_name(std::optional(TargetHealth::CaptureBroken)), "Some(CaptureBroken)");
}

}  // namespace
}  // namespace tesk::contract
