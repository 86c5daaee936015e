// The closed vocabularies the program exchanges with the service, with its
// own web content and with its queue files: each enumeration travels as one
// fixed JSON string per value.
//
//   contract::to_text(Platform::Macos)                 -> "macos"
//   contract::log_name(SessionCloseReason::CallEnded)  -> "CallEnded"
//   contract::log_name(std::optional<TargetHealth>{})  -> "None"   ("Some(Healthy)")
//   contract::from_text<CaptureScope>("tab")
//       -> std::unexpected("unknown CaptureScope value, got \"tab\"")
//   contract::read<ColumnTemplate>(json)   -> std::expected<ColumnTemplate, ReadError>
//   nlohmann::json j = Column::NextStep;   // "NEXT_STEP"; j.get<Column>() reads back
//
// Reading is an exact, case-sensitive comparison with the wire texts; the
// types that only travel outwards have no reading at all (from_text and
// from_json do not compile for them). From JSON, a value that is not a string
// is refused as the wrong type (nlohmann::json::type_error from get<>(),
// ReadError::Kind::WrongType from read<>()); a string that names no value is
// refused with the unknown_value text (UnknownValue from get<>()).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/src/json.hpp"

namespace tesk::contract {

// Declared without a body, so a type with no specialization has no texts and is not a
// ContractEnum. In each specialization, entry i of texts and of names belongs to the enumerator
// whose number is i. The enumerators must therefore keep their default numbering from 0 without
// gaps, and the three lists must stay in the same order; swapping two entries in just one of them
// compiles and silently changes what is sent or logged.
template <class E>
struct EnumInfo;

// Asks only whether texts exists. A specialization that lacks name or names still passes here and
// fails to compile where that member is used.
template <class E>
concept ContractEnum = requires { EnumInfo<E>::texts; };

// The left side is tested first, so readable is looked up only for types that have a table. A
// false flag removes from_text, read and the other reading templates for that type at compile
// time.
template <class E>
concept ReadableEnum = ContractEnum<E> && EnumInfo<E>::readable;

// To add a value, append it to the enumerator list, to texts and to names, and raise both array
// sizes. Macos is number 1, so its wire text is texts[1], "macos", and its log name is names[1],
// "Macos".
enum class Platform { Windows, Macos, Linux };
// The array sizes are written out by hand. Too many texts for the size do not compile, but too few
// leave empty entries at the end, and from_text would then accept an empty string as the value
// with that number.
template <>
struct EnumInfo<Platform> {
  // Appears in the error texts, as in: unknown Platform value, got "amiga".
  static constexpr std::string_view name = "Platform";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"windows", "macos", "linux"};
  static constexpr std::array<std::string_view, 3> names{"Windows", "Macos", "Linux"};
};

// Seven values, so the last, TranscriptDownloadOff, is number 6 and the arrays hold entries 0 to
// 6.
enum class RefusalReason { ContractVersionOutsideWindow, AccessRemoved, SignInRevoked, NoIndexedDocument, Suspended, FolderRequired, TranscriptDownloadOff };
template <>
struct EnumInfo<RefusalReason> {
  static constexpr std::string_view name = "RefusalReason";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 7> texts{"contract_version_outside_window", "access_removed", "sign_in_revoked", "no_indexed_document", "suspended", "folder_required", "transcript_download_off"};
  static constexpr std::array<std::string_view, 7> names{"ContractVersionOutsideWindow", "AccessRemoved", "SignInRevoked", "NoIndexedDocument", "Suspended", "FolderRequired", "TranscriptDownloadOff"};
};

// "access_removed" and "sign_in_revoked" are also texts of RefusalReason. That does no harm, since
// a text has to be unique only within its own enumeration: from_text<E> searches the table of E
// alone.
enum class SessionCloseReason { RepEnded, Replaced, CallEnded, NoSpeech, Waiting, NoHeartbeat, AccessRemoved, SignInRevoked, Deleted };
template <>
struct EnumInfo<SessionCloseReason> {
  static constexpr std::string_view name = "SessionCloseReason";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 9> texts{"rep_ended", "replaced", "call_ended", "no_speech", "waiting", "no_heartbeat", "access_removed", "sign_in_revoked", "deleted"};
  static constexpr std::array<std::string_view, 9> names{"RepEnded", "Replaced", "CallEnded", "NoSpeech", "Waiting", "NoHeartbeat", "AccessRemoved", "SignInRevoked", "Deleted"};
};

// Readable, whereas ClientMessage below is only written; the two share no text, so a ClientMessage
// text read as a ServiceMessage is refused.
enum class ServiceMessage { TurnConfirmed, TurnRefused, SessionClosed, Card, Notices };
template <>
struct EnumInfo<ServiceMessage> {
  static constexpr std::string_view name = "ServiceMessage";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 5> texts{"turn_confirmed", "turn_refused", "session_closed", "card", "notices"};
  static constexpr std::array<std::string_view, 5> names{"TurnConfirmed", "TurnRefused", "SessionClosed", "Card", "Notices"};
};

// Written but never read through this header: readable is false and the hook list at the end has
// only a WRITE line for it. Making it readable takes both changes, the flag for from_text and
// read, and a READ line for nlohmann's get<>().
enum class ClientMessage { TurnStart, TurnEnd, TurnLost, Heartbeat, DisplayReceipt, KeepOpen, TurnEagerEnd, TurnResumed };
template <>
struct EnumInfo<ClientMessage> {
  static constexpr std::string_view name = "ClientMessage";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 8> texts{"turn_start", "turn_end", "turn_lost", "heartbeat", "display_receipt", "keep_open", "turn_eager_end", "turn_resumed"};
  static constexpr std::array<std::string_view, 8> names{"TurnStart", "TurnEnd", "TurnLost", "Heartbeat", "DisplayReceipt", "KeepOpen", "TurnEagerEnd", "TurnResumed"};
};

// Write-only, like the enumerations from ClientMessage to MicrophoneHealth.
enum class TurnOrigin { Live, Buffer };
template <>
struct EnumInfo<TurnOrigin> {
  static constexpr std::string_view name = "TurnOrigin";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 2> texts{"live", "buffer"};
  static constexpr std::array<std::string_view, 2> names{"Live", "Buffer"};
};

// "session_closed" is also a ServiceMessage text; here it names a reason, there a message.
enum class TurnLossReason { HoldExceeded, Refused, SessionClosed };
template <>
struct EnumInfo<TurnLossReason> {
  static constexpr std::string_view name = "TurnLossReason";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 3> texts{"hold_exceeded", "refused", "session_closed"};
  static constexpr std::array<std::string_view, 3> names{"HoldExceeded", "Refused", "SessionClosed"};
};

// Two named values rather than a bool, so the JSON carries "shown" or "unshown" and not true or
// false.
enum class ReceiptKind { Shown, Unshown };
template <>
struct EnumInfo<ReceiptKind> {
  static constexpr std::string_view name = "ReceiptKind";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 2> texts{"shown", "unshown"};
  static constexpr std::array<std::string_view, 2> names{"Shown", "Unshown"};
};

enum class Channel { Rep, Counterpart };
template <>
struct EnumInfo<Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 2> texts{"rep", "counterpart"};
  static constexpr std::array<std::string_view, 2> names{"Rep", "Counterpart"};
};

// A separate type from MicrophoneHealth although both have a Healthy value with the text
// "healthy"; the compiler keeps one from being passed as the other.
enum class TargetHealth { Healthy, CaptureBroken, AppSilent };
template <>
struct EnumInfo<TargetHealth> {
  static constexpr std::string_view name = "TargetHealth";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 3> texts{"healthy", "capture_broken", "app_silent"};
  static constexpr std::array<std::string_view, 3> names{"Healthy", "CaptureBroken", "AppSilent"};
};

// Numbered independently of TargetHealth: 1 is Silent here and CaptureBroken there, so casting
// between the two changes the meaning.
enum class MicrophoneHealth { Healthy, Silent };
template <>
struct EnumInfo<MicrophoneHealth> {
  static constexpr std::string_view name = "MicrophoneHealth";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 2> texts{"healthy", "silent"};
  static constexpr std::array<std::string_view, 2> names{"Healthy", "Silent"};
};

// Travels both ways, unlike the enumerations just above it, so a change of its texts affects
// reading as well as writing.
enum class CaptureScope { ProcessTree, OutputDevice };
template <>
struct EnumInfo<CaptureScope> {
  static constexpr std::string_view name = "CaptureScope";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"process_tree", "output_device"};
  static constexpr std::array<std::string_view, 2> names{"ProcessTree", "OutputDevice"};
};

// The only vocabulary with upper-case wire texts. Because the comparison is exact, "next_step" is
// refused with: unknown Column value, got "next_step".
enum class Column { Question, Objection, Competitor, Pain, Concern, Idea, NextStep };
template <>
struct EnumInfo<Column> {
  static constexpr std::string_view name = "Column";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 7> texts{"QUESTION", "OBJECTION", "COMPETITOR", "PAIN", "CONCERN", "IDEA", "NEXT_STEP"};
  static constexpr std::array<std::string_view, 7> names{"Question", "Objection", "Competitor", "Pain", "Concern", "Idea", "NextStep"};
};

// Names a template as a whole; the single columns are the values of Column.
enum class ColumnTemplate { Sales, Generic };
template <>
struct EnumInfo<ColumnTemplate> {
  static constexpr std::string_view name = "ColumnTemplate";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"sales", "generic"};
  static constexpr std::array<std::string_view, 2> names{"Sales", "Generic"};
};

// Unsourced is number 0 and therefore what a value-initialized SuggestionState{} holds; do not
// take that for a sign that something was read.
enum class SuggestionState { Unsourced, Unavailable, Sourced };
template <>
struct EnumInfo<SuggestionState> {
  static constexpr std::string_view name = "SuggestionState";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"unsourced", "unavailable", "sourced"};
  static constexpr std::array<std::string_view, 3> names{"Unsourced", "Unavailable", "Sourced"};
};

enum class SourceType { Document, Crm };
template <>
struct EnumInfo<SourceType> {
  static constexpr std::string_view name = "SourceType";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"document", "crm"};
  static constexpr std::array<std::string_view, 2> names{"Document", "Crm"};
};

// Has no text in common with OneTimeNoticeKind below, so a string that names a kind of one is
// refused when read as the other.
enum class NoticeKind { TranscriptionUnavailable, ClassificationUnavailable, SuggestionsUnavailable, IndexingInProgress, UnsourcedSuggestionsOff, ClosingNoSpeech, SessionTaken, NoDocuments, OtherLanguage };
template <>
struct EnumInfo<NoticeKind> {
  static constexpr std::string_view name = "NoticeKind";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 9> texts{"transcription_unavailable", "classification_unavailable", "suggestions_unavailable", "indexing_in_progress", "unsourced_suggestions_off", "closing_no_speech", "session_taken", "no_documents", "other_language"};
  static constexpr std::array<std::string_view, 9> names{"TranscriptionUnavailable", "ClassificationUnavailable", "SuggestionsUnavailable", "IndexingInProgress", "UnsourcedSuggestionsOff", "ClosingNoSpeech", "SessionTaken", "NoDocuments", "OtherLanguage"};
};

// A separate, shorter vocabulary: "no_documents" belongs to NoticeKind, while
// "continue_without_documents" belongs here.
enum class OneTimeNoticeKind { UnverifiableExclusion, MutedSpeech, ContinueWithoutDocuments };
template <>
struct EnumInfo<OneTimeNoticeKind> {
  static constexpr std::string_view name = "OneTimeNoticeKind";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"unverifiable_exclusion", "muted_speech", "continue_without_documents"};
  static constexpr std::array<std::string_view, 3> names{"UnverifiableExclusion", "MutedSpeech", "ContinueWithoutDocuments"};
};

// NotIndexed says nothing about the cause; the texts for causes form the separate enumeration
// NotIndexedReason.
enum class IndexingState { Indexing, Indexed, NotIndexed };
template <>
struct EnumInfo<IndexingState> {
  static constexpr std::string_view name = "IndexingState";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"indexing", "indexed", "not_indexed"};
  static constexpr std::array<std::string_view, 3> names{"Indexing", "Indexed", "NotIndexed"};
};

// These texts are not IndexingState values: "too_large" read as an IndexingState is an unknown
// value.
enum class NotIndexedReason { NoExtractableText, PasswordProtected, UnsupportedFormat, TooLarge, IndexingUnavailable };
template <>
struct EnumInfo<NotIndexedReason> {
  static constexpr std::string_view name = "NotIndexedReason";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 5> texts{"no_extractable_text", "password_protected", "unsupported_format", "too_large", "indexing_unavailable"};
  static constexpr std::array<std::string_view, 5> names{"NoExtractableText", "PasswordProtected", "UnsupportedFormat", "TooLarge", "IndexingUnavailable"};
};

// The numbers are table positions, not a progression: Partial comes after Unavailable, so
// comparing values with < says nothing about how complete a summary is.
enum class SummaryState { Preparing, Ready, Unavailable, Partial };
template <>
struct EnumInfo<SummaryState> {
  static constexpr std::string_view name = "SummaryState";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 4> texts{"preparing", "ready", "unavailable", "partial"};
  static constexpr std::array<std::string_view, 4> names{"Preparing", "Ready", "Unavailable", "Partial"};
};

enum class EndPassCall { Pass, Summary };
template <>
struct EnumInfo<EndPassCall> {
  static constexpr std::string_view name = "EndPassCall";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"pass", "summary"};
  static constexpr std::array<std::string_view, 2> names{"Pass", "Summary"};
};

// Untranscribed is number 0, Tail number 1; only the texts travel, the numbers do not.
enum class GapKind { Untranscribed, Tail };
template <>
struct EnumInfo<GapKind> {
  static constexpr std::string_view name = "GapKind";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"untranscribed", "tail"};
  static constexpr std::array<std::string_view, 2> names{"Untranscribed", "Tail"};
};

enum class CrmSystem { Hubspot, Pipedrive };
template <>
struct EnumInfo<CrmSystem> {
  static constexpr std::string_view name = "CrmSystem";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"hubspot", "pipedrive"};
  static constexpr std::array<std::string_view, 2> names{"Hubspot", "Pipedrive"};
};

// NoRecords, NoMatchingUser and CrmDisconnected are separate values, so a reader can tell an empty
// result from a search that had no user or no connection.
enum class CrmSearchResult { Records, NoRecords, NoMatchingUser, CrmDisconnected };
template <>
struct EnumInfo<CrmSearchResult> {
  static constexpr std::string_view name = "CrmSearchResult";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 4> texts{"records", "no_records", "no_matching_user", "crm_disconnected"};
  static constexpr std::array<std::string_view, 4> names{"Records", "NoRecords", "NoMatchingUser", "CrmDisconnected"};
};

// The enumerator None is a real value with the text "none". In logs it shows as "None", the same
// as an empty optional, but an optional that holds it shows as "Some(None)". In JSON the two stay
// apart: "none" against null.
enum class CrmContextState { Loaded, None, NotLoaded };
template <>
struct EnumInfo<CrmContextState> {
  static constexpr std::string_view name = "CrmContextState";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"loaded", "none", "not_loaded"};
  static constexpr std::array<std::string_view, 3> names{"Loaded", "None", "NotLoaded"};
};

enum class Role { Seller, Viewer, Collaborator };
template <>
struct EnumInfo<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"seller", "viewer", "collaborator"};
  static constexpr std::array<std::string_view, 3> names{"Seller", "Viewer", "Collaborator"};
};

// Write-only, so it has no READ line in the hook list either.
enum class OrganizationPageRequest { SignUp, AppCreation };
template <>
struct EnumInfo<OrganizationPageRequest> {
  static constexpr std::string_view name = "OrganizationPageRequest";
  static constexpr bool readable = false;
  static constexpr std::array<std::string_view, 2> texts{"sign_up", "app_creation"};
  static constexpr std::array<std::string_view, 2> names{"SignUp", "AppCreation"};
};

enum class SupportRequestKind { Problem, Suggestion };
template <>
struct EnumInfo<SupportRequestKind> {
  static constexpr std::string_view name = "SupportRequestKind";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"problem", "suggestion"};
  static constexpr std::array<std::string_view, 2> names{"Problem", "Suggestion"};
};

// The texts are fixed literals and not derived from the enumerator names, so renaming an
// enumerator leaves the wire text as it is.
enum class DiagnosticReportType { Panic, WindowError, Webview2ProcessFailed, WebContentProcessTerminated, AppOpened, NativeCrash };
template <>
struct EnumInfo<DiagnosticReportType> {
  static constexpr std::string_view name = "DiagnosticReportType";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 6> texts{"panic", "window_error", "webview2_process_failed", "web_content_process_terminated", "app_opened", "native_crash"};
  static constexpr std::array<std::string_view, 6> names{"Panic", "WindowError", "Webview2ProcessFailed", "WebContentProcessTerminated", "AppOpened", "NativeCrash"};
};

// Unknown is an ordinary value with the text "unknown", not a fallback: an unrecognized string is
// refused like in the other enumerations and is never turned into Unknown.
enum class PreviousRun { Clean, Crashed, Unknown };
template <>
struct EnumInfo<PreviousRun> {
  static constexpr std::string_view name = "PreviousRun";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 3> texts{"clean", "crashed", "unknown"};
  static constexpr std::array<std::string_view, 3> names{"Clean", "Crashed", "Unknown"};
};

// Only the short texts are accepted; "production" is refused as an unknown Environment value.
enum class Environment { Dev, Prd };
template <>
struct EnumInfo<Environment> {
  static constexpr std::string_view name = "Environment";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 2> texts{"dev", "prd"};
  static constexpr std::array<std::string_view, 2> names{"Dev", "Prd"};
};

// Declared from the most severe, Error as 0, to the most detailed, Debug as 3. Any numeric
// comparison of levels depends on this order.
enum class AppLogLevel { Error, Warn, Info, Debug };
template <>
struct EnumInfo<AppLogLevel> {
  static constexpr std::string_view name = "AppLogLevel";
  static constexpr bool readable = true;
  static constexpr std::array<std::string_view, 4> texts{"error", "warn", "info", "debug"};
  static constexpr std::array<std::string_view, 4> names{"Error", "Warn", "Info", "Debug"};
};

// "unknown <type> value, got \"<text>\"" for a short identifier (1 to 64
// bytes, an ASCII letter first, then ASCII letters, digits or "_");
// otherwise "unknown <type> value, got a string of <n> character(s)" with n
// the number of Unicode scalar values.
std::string unknown_value(std::string_view type_name, std::string_view text);

// Gives the name used in the error texts, for code that has only the type.
template <ContractEnum E>
constexpr std::string_view type_name() {
  return EnumInfo<E>::name;
}

// The number of the value is the index into the table, and the array access is not bounds-checked,
// so a value cast from an integer outside the enumeration must not get here. The returned view
// points at a string literal and stays valid for the whole run.
template <ContractEnum E>
constexpr std::string_view to_text(E value) {
  return EnumInfo<E>::texts[static_cast<std::size_t>(value)];
}

// The UpperCamelCase name under which log lines show the value.
template <ContractEnum E>
constexpr std::string_view log_name(E value) {
  // Same indexing and same precondition as to_text, but into names: SessionCloseReason::NoSpeech,
  // number 3, gives "NoSpeech" where to_text gives "no_speech".
  return EnumInfo<E>::names[static_cast<std::size_t>(value)];
}

// "None", or "Some(" name ")".
template <ContractEnum E>
std::string log_name(const std::optional<E>& value) {
  // The inner call gets a plain E and so picks the overload above, not this one again.
  if (!value) return "None";
  return "Some(" + std::string(log_name(*value)) + ")";
}

// Searches the table from the front and turns the index of the match back into the value, the
// reverse of to_text. For Platform, "linux" matches at i = 2 and gives Linux; "Linux" matches
// nothing.
template <ReadableEnum E>
std::expected<E, std::string> from_text(std::string_view text) {
  const auto& texts = EnumInfo<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  // An empty text also ends here, since no table has an empty entry; its message speaks of "a
  // string of 0 characters".
  return std::unexpected(unknown_value(EnumInfo<E>::name, text));
}

// Every value in declaration order.
template <ContractEnum E>
constexpr auto all_values() {
  // The length comes from texts, so a value without a table entry would be left out.
  // all_values<Column>() has 7 entries, Question to NextStep.
  std::array<E, EnumInfo<E>::texts.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

// Thrown by from_json (nlohmann's get<>()) for a string that names no value;
// what() is exactly the unknown_value text.
class UnknownValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error as a value, for callers that do not want exceptions: kind is for deciding, message is
// the finished text for people.
struct ReadError {
  // Kind::UnknownValue is an enumerator and unrelated to the exception class UnknownValue above.
  enum class Kind { WrongType, UnknownValue };
  Kind kind;
  std::string message;
};
// Kind has no EnumInfo and so no log_name; this function supplies its name instead. Another
// enumerator added to Kind would come out as "UnknownValue" until it is handled here.
inline std::string variant_name(const ReadError& e) {
  return e.kind == ReadError::Kind::WrongType ? "WrongType" : "UnknownValue";
}

// The message of a value of another JSON type than string.
std::string wrong_type(std::string_view type_name, const nlohmann::json& value);
// json and ordered_json are different types, so each needs its own overload for the templates
// below to accept either.
std::string wrong_type(std::string_view type_name, const nlohmann::ordered_json& value);

// Callers name E and the JSON type is deduced, as in read<Role>(j).
template <ReadableEnum E, class Json>
std::expected<E, ReadError> read(const Json& value) {
  // Must precede get_ref, which throws on a value that is not a string; with this check the number
  // 3 becomes a WrongType error instead.
  if (!value.is_string()) return std::unexpected(ReadError{ReadError::Kind::WrongType, wrong_type(EnumInfo<E>::name, value)});
  // get_ref borrows the string inside the JSON value, so nothing is copied for the search.
  auto r = from_text<E>(value.template get_ref<const std::string&>());
  if (!r) return std::unexpected(ReadError{ReadError::Kind::UnknownValue, std::move(r.error())});
  return *r;
}

// null (or a missing value) reads as nothing; anything else as read<E>.
template <ReadableEnum E, class Json>
std::expected<std::optional<E>, ReadError> read_optional(const Json& value) {
  // Null is a success holding an empty optional, not an error. A string that names no value still
  // fails, so callers can tell "not given" from "not understood".
  if (value.is_null()) return std::optional<E>{};
  auto r = read<E>(value);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<E>(*r);
}

// The value a string names; nothing for another JSON type or an unknown text.
template <ReadableEnum E, class Json>
std::optional<E> enum_of(const Json& value) {
  // Drops the reason for a failure: a wrong type and an unknown text look the same. Use read where
  // the difference or the message matters.
  if (!value.is_string()) return std::nullopt;
  auto r = from_text<E>(value.template get_ref<const std::string&>());
  if (!r) return std::nullopt;
  return *r;
}

// For a body read member by member: true, with `out` set, when the member
// names a value of E.
template <ReadableEnum E, class Json>
bool read_enum(const Json& object, std::string_view key, E& out) {
  // A missing member, a null, a non-string and an unknown text all return false, and in each case
  // `out` keeps its earlier value.
  const Json* v = tesk::json::member(object, key);
  if (!v) return false;
  auto value = enum_of<E>(*v);
  if (!value) return false;
  out = *value;
  return true;
}
// Absent or null: none; otherwise as read_enum.
template <ReadableEnum E, class Json>
bool read_optional_enum(const Json& object, std::string_view key, std::optional<E>& out) {
  // There are three outcomes: absent or null clears `out` and returns true, a valid text sets it
  // and returns true, and anything else returns false and leaves `out` as it was.
  const Json* v = tesk::json::member(object, key);
  if (!v || v->is_null()) {
    out.reset();
    return true;
  }
  // read_enum needs an E to write into, and the local one keeps `out` untouched if the read fails.
  // It looks the member up again by the same key.
  E value{};
  if (!read_enum(object, key, value)) return false;
  out = value;
  return true;
}

// The value's text, or null when absent.
template <ContractEnum E>
nlohmann::json write_optional(const std::optional<E>& value) {
  // An empty optional becomes an explicit JSON null, so a member assigned from this is present
  // with null rather than left out; read_optional turns that null back into nothing.
  if (!value) return nullptr;
  return std::string(to_text(*value));
}

namespace detail {
// The throwing counterpart of read, for the from_json hooks: these return void, so an exception is
// their only way to report a failure.
template <ReadableEnum E, class Json>
void read_or_throw(const Json& j, E& out) {
  if (!j.is_string()) {
    // 302 is the id nlohmann gives its own errors for a value of the wrong type, so handlers see
    // the same kind of error. The library puts its own prefix before the text in what(), unlike
    // UnknownValue, which carries the bare message.
    throw nlohmann::json::type_error::create(302, wrong_type(EnumInfo<E>::name, j), nullptr);
  }
  auto r = from_text<E>(j.template get_ref<const std::string&>());
  // UnknownValue is a std::runtime_error and not one of nlohmann's exceptions, so a handler for
  // nlohmann::json::exception alone does not catch it; std::exception covers both.
  if (!r) throw UnknownValue(r.error());
  out = *r;
}
}  // namespace detail

// nlohmann hooks: one pair per type, so that they win over nlohmann's own
// (integer) conversion of enumerations, for json and ordered_json alike.
#define TESK_CONTRACT_JSON_WRITE(E)                          \
  template <class BasicJsonType>                             \
  void to_json(BasicJsonType& j, const E& value) {           \
    j = std::string(to_text(value));                         \
  }
// The hooks must stand in the namespace of the enumerations, because nlohmann finds them through
// argument-dependent lookup. A READ line for a type whose readable flag is false fails to compile
// once it is used, since read_or_throw demands a ReadableEnum.
#define TESK_CONTRACT_JSON_READ(E)                           \
  template <class BasicJsonType>                             \
  void from_json(const BasicJsonType& j, E& value) {         \
    detail::read_or_throw(j, value);                         \
  }

// Each enumeration has a WRITE line, and those with readable set to true also have a READ line;
// keep the two in step. A new enumeration without its lines still compiles, but nlohmann's own
// conversion then writes it as a number, for example 1 instead of "macos".
TESK_CONTRACT_JSON_WRITE(Platform)
TESK_CONTRACT_JSON_READ(Platform)
TESK_CONTRACT_JSON_WRITE(RefusalReason)
TESK_CONTRACT_JSON_READ(RefusalReason)
TESK_CONTRACT_JSON_WRITE(SessionCloseReason)
TESK_CONTRACT_JSON_READ(SessionCloseReason)
TESK_CONTRACT_JSON_WRITE(ServiceMessage)
TESK_CONTRACT_JSON_READ(ServiceMessage)
TESK_CONTRACT_JSON_WRITE(ClientMessage)
TESK_CONTRACT_JSON_WRITE(TurnOrigin)
TESK_CONTRACT_JSON_WRITE(TurnLossReason)
TESK_CONTRACT_JSON_WRITE(ReceiptKind)
TESK_CONTRACT_JSON_WRITE(Channel)
TESK_CONTRACT_JSON_WRITE(TargetHealth)
TESK_CONTRACT_JSON_WRITE(MicrophoneHealth)
TESK_CONTRACT_JSON_WRITE(CaptureScope)
TESK_CONTRACT_JSON_READ(CaptureScope)
TESK_CONTRACT_JSON_WRITE(Column)
TESK_CONTRACT_JSON_READ(Column)
TESK_CONTRACT_JSON_WRITE(ColumnTemplate)
TESK_CONTRACT_JSON_READ(ColumnTemplate)
TESK_CONTRACT_JSON_WRITE(SuggestionState)
TESK_CONTRACT_JSON_READ(SuggestionState)
TESK_CONTRACT_JSON_WRITE(SourceType)
TESK_CONTRACT_JSON_READ(SourceType)
TESK_CONTRACT_JSON_WRITE(NoticeKind)
TESK_CONTRACT_JSON_READ(NoticeKind)
TESK_CONTRACT_JSON_WRITE(OneTimeNoticeKind)
TESK_CONTRACT_JSON_READ(OneTimeNoticeKind)
TESK_CONTRACT_JSON_WRITE(IndexingState)
TESK_CONTRACT_JSON_READ(IndexingState)
TESK_CONTRACT_JSON_WRITE(NotIndexedReason)
TESK_CONTRACT_JSON_READ(NotIndexedReason)
TESK_CONTRACT_JSON_WRITE(SummaryState)
TESK_CONTRACT_JSON_READ(SummaryState)
TESK_CONTRACT_JSON_WRITE(EndPassCall)
TESK_CONTRACT_JSON_READ(EndPassCall)
TESK_CONTRACT_JSON_WRITE(GapKind)
TESK_CONTRACT_JSON_READ(GapKind)
TESK_CONTRACT_JSON_WRITE(CrmSystem)
TESK_CONTRACT_JSON_READ(CrmSystem)
TESK_CONTRACT_JSON_WRITE(CrmSearchResult)
TESK_CONTRACT_JSON_READ(CrmSearchResult)
TESK_CONTRACT_JSON_WRITE(CrmContextState)
TESK_CONTRACT_JSON_READ(CrmContextState)
TESK_CONTRACT_JSON_WRITE(Role)
TESK_CONTRACT_JSON_READ(Role)
TESK_CONTRACT_JSON_WRITE(OrganizationPageRequest)
TESK_CONTRACT_JSON_WRITE(SupportRequestKind)
TESK_CONTRACT_JSON_READ(SupportRequestKind)
TESK_CONTRACT_JSON_WRITE(DiagnosticReportType)
TESK_CONTRACT_JSON_READ(DiagnosticReportType)
TESK_CONTRACT_JSON_WRITE(PreviousRun)
TESK_CONTRACT_JSON_READ(PreviousRun)
TESK_CONTRACT_JSON_WRITE(Environment)
TESK_CONTRACT_JSON_READ(Environment)
TESK_CONTRACT_JSON_WRITE(AppLogLevel)
TESK_CONTRACT_JSON_READ(AppLogLevel)

#undef TESK_CONTRACT_JSON_WRITE
#undef TESK_CONTRACT_JSON_READ

}  // namespace tesk::contract
