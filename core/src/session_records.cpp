// The session's records: the start's answer and input, the activation
// request and answer, the close body.
#include "core/src/session_records.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/src/json.hpp"
#include "core/src/history.hpp"
#include "core/src/text_scan.hpp"

namespace tesk {

using njson = nlohmann::json;
using session::LiveSession;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---------------------------------------------------------------------------
// Answers and input

std::string_view to_text(SessionStartState state) {
  switch (state) {
    case SessionStartState::Started: return "started";
    case SessionStartState::Unreachable: return "unreachable";
    case SessionStartState::Refused: return "refused";
    case SessionStartState::AppNotRunning: return "app_not_running";
    case SessionStartState::AppAmbiguous: return "app_ambiguous";
    case SessionStartState::MicrophoneBlocked: return "microphone_blocked";
    case SessionStartState::NoMicrophone: return "no_microphone";
    case SessionStartState::MicrophoneInUse: return "microphone_in_use";
    case SessionStartState::AudioServiceStopped: return "audio_service_stopped";
    case SessionStartState::MicrophoneFailed: return "microphone_failed";
    case SessionStartState::AppAudioFailed: return "app_audio_failed";
    case SessionStartState::CaptureExclusionRefused: return "capture_exclusion_refused";
    case SessionStartState::Failed: return "failed";
    case SessionStartState::Gone: return "gone";
  }
  return "failed";
}

nlohmann::ordered_json SessionStart::to_json() const {
  nlohmann::ordered_json out{{"state", std::string(to_text(state))}};
  if (state == SessionStartState::Refused && reason) out["reason"] = std::string(contract::to_text(*reason));
  return out;
}

std::expected<FolderChoice, std::string> read_folder_choice(const njson& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected internally tagged enum FolderChoice");
  if (!value.contains("kind")) return std::unexpected("missing field `kind`");
  const njson& kind = value["kind"];
  if (!kind.is_string()) return std::unexpected("invalid type: expected a string");
  const std::string& k = kind.get_ref<const std::string&>();
  if (k == "general") {
    if (value.size() != 1) return std::unexpected("unknown field, there are no fields");
    return FolderChoice{};
  }
  if (k != "folder") return std::unexpected("unknown variant `" + k + "`, expected `general` or `folder`");
  for (const auto& [key, _] : value.items()) {
    if (key != "kind" && key != "folderId") return std::unexpected("unknown field `" + key + "`, expected `folderId`");
  }
  if (!value.contains("folderId")) return std::unexpected("missing field `folderId`");
  if (!value["folderId"].is_string()) return std::unexpected("invalid type: expected a string");
  return FolderChoice{value["folderId"].get<std::string>()};
}

std::uint64_t meeting_context_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text_scan::next(text, i);
    const bool separator = text_scan::is_white_space(c) || text_scan::is_control(c) || c == 0xFEFF;
    if (!separator && !in_word) ++words;
    in_word = !separator;
  }
  return words;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool input_passes(const StartInput& input) {
  if (input.crm_record && !crm::is_external_id(input.crm_record->external_id)) return false;
  if (input.meeting_context) {
    if (meeting_context_words(*input.meeting_context) > 150) return false;
    if (text_scan::scalar_count(*input.meeting_context) > 2000) return false;
  }
  if (input.folder_choice && input.folder_choice->folder_id && !is_uuid_text(*input.folder_choice->folder_id)) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Activation bodies

njson ActivationRequest::to_json() const {
  njson body = njson::object();
  body["contract_version"] = 6;
  body["platform"] = std::string(contract::to_text(contract::Platform::Macos));
  body["idempotency_key"] = idempotency_key;
  body["app_id"] = app_id;
  if (crm_record) body["crm_record"] = crm_record->wire();
  if (column_template) body["column_template"] = std::string(contract::to_text(*column_template));
  if (folder) body["folder_id"] = folder->folder_id ? njson(*folder->folder_id) : njson(nullptr);
  if (meeting_context && meeting_context_words(*meeting_context) > 0) body["meeting_context"] = *meeting_context;
  return body;
}

std::expected<ActivationBody, std::string> ActivationBody::read(std::string_view text) {
  auto parsed = tesk::json::parse_strict(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  const njson& v = *parsed;
  static constexpr std::array<std::string_view, 9> keys{
      "session_id",          "epoch",        "next_turn_number",
      "session_time_ms",     "heartbeat_interval_ms", "inactivity_ceiling_ms",
      "pass_wait_ms",        "capture_health_threshold_ms", "column_template"};
  if (!v.is_object()) return std::unexpected("not an object");
  for (const auto& [key, _] : v.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return std::unexpected("unknown field " + key);
  }
  for (std::string_view key : keys) {
    if (!v.contains(key)) return std::unexpected("missing field " + std::string(key));
  }
  ActivationBody out;
  auto unsigned_of = [&](std::string_view key, std::uint64_t max, std::uint64_t& into) {
    const njson& n = v[std::string(key)];
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > max) return false;
    into = n.get<std::uint64_t>();
    return true;
  };
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t epoch = 0;
  if (!v["session_id"].is_string()) return std::unexpected("session_id");
  out.session_id = v["session_id"].get<std::string>();
  if (!unsigned_of("epoch", 0xFFFFFFFFu, epoch)) return std::unexpected("epoch");
  out.epoch = static_cast<std::uint32_t>(epoch);
  if (!unsigned_of("next_turn_number", u64, out.next_turn_number)) return std::unexpected("next_turn_number");
  if (!unsigned_of("session_time_ms", u64, out.session_time_ms)) return std::unexpected("session_time_ms");
  if (!unsigned_of("heartbeat_interval_ms", u64, out.heartbeat_interval_ms)) return std::unexpected("heartbeat_interval_ms");
  if (!unsigned_of("inactivity_ceiling_ms", u64, out.inactivity_ceiling_ms)) return std::unexpected("inactivity_ceiling_ms");
  if (!unsigned_of("pass_wait_ms", u64, out.pass_wait_ms)) return std::unexpected("pass_wait_ms");
  if (!unsigned_of("capture_health_threshold_ms", u64, out.capture_health_threshold_ms)) {
    return std::unexpected("capture_health_threshold_ms");
  }
  const njson& column = v["column_template"];
  if (!column.is_string()) return std::unexpected("column_template");
  auto read_column = contract::from_text<contract::ColumnTemplate>(column.get_ref<const std::string&>());
  if (!read_column) return std::unexpected("column_template");
  out.column_template = *read_column;
  // The rules, in their order.
  if (!history::is_session_id(out.session_id)) return std::unexpected("session_id");
  if (out.epoch == 0) return std::unexpected("epoch");
  if (out.next_turn_number == 0) return std::unexpected("next_turn_number");
  auto within = [](std::uint64_t x, std::uint64_t lo, std::uint64_t hi) { return x >= lo && x <= hi; };
  if (!within(out.heartbeat_interval_ms, 1000, 60000)) return std::unexpected("heartbeat_interval_ms");
  if (!within(out.inactivity_ceiling_ms, 1000, 86400000)) return std::unexpected("inactivity_ceiling_ms");
  if (!within(out.pass_wait_ms, 1000, 86400000)) return std::unexpected("pass_wait_ms");
  if (!within(out.capture_health_threshold_ms, 1000, 600000)) return std::unexpected("capture_health_threshold_ms");
  return out;
}

LiveSession ActivationBody::live_session(std::string organization_id,
                                         std::optional<std::uint64_t> highest_buffered) const {
  LiveSession live;
  live.session_id = session_id;
  live.organization_id = std::move(organization_id);
  live.started = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  // Five values of at most 2^64 - 1 ms: kept as milliseconds would overflow
  // nanoseconds only far beyond any rule (the session time has no bound: one
  // too long to hold is kept as the longest duration, which the window shows
  // as the longest time).
  constexpr std::uint64_t most_ms = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  live.session_time = session_time_ms > most_ms ? std::chrono::nanoseconds::max() : milliseconds(session_time_ms);
  live.heartbeat_interval = milliseconds(heartbeat_interval_ms);
  live.inactivity_ceiling = milliseconds(inactivity_ceiling_ms);
  live.pass_wait = milliseconds(pass_wait_ms);
  live.capture_health_threshold = milliseconds(capture_health_threshold_ms);
  live.next_turn = next_turn_number;
  if (highest_buffered) {
    const std::uint64_t after = *highest_buffered == std::numeric_limits<std::uint64_t>::max()
                                    ? *highest_buffered
                                    : *highest_buffered + 1;
    live.next_turn = std::max(next_turn_number, after);
  }
  live.epoch = epoch;
  return live;
}

njson close_body(bool call_end, std::uint64_t last_turn_number, std::string_view session_id) {
  const auto reason = call_end ? contract::SessionCloseReason::CallEnded : contract::SessionCloseReason::RepEnded;
  return njson{{"session_id", std::string(session_id)},
              {"reason", std::string(contract::to_text(reason))},
              {"last_turn_number", last_turn_number}};
}

}  // namespace tesk
