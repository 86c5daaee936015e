// The service's messages on the live link: confirmations, refusals, the
// session's close, cards and notices.
#include <algorithm>
#include <set>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "core/src/turns.hpp"

namespace tesk::turns {

using contract::TurnLossReason;
using nlohmann::json;

namespace {

constexpr std::string_view unread = "turns: a message the core does not read";

void warn(const std::string& message) { log::warn(target, message); }

// The next code point of valid UTF-8 at `i` (the text came through the strict
// reader, or is the program's own).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  char32_t cp;
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    len = 1;
  } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
    cp = (static_cast<char32_t>(c & 0x1F) << 6) | cont(1);
    len = 2;
  } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
    cp = (static_cast<char32_t>(c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    len = 3;
  } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
    cp = (static_cast<char32_t>(c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    len = 4;
  } else {
    cp = 0xFFFD;  // not UTF-8: counts as visible
    len = 1;
  }
  i += len;
  return cp;
}

bool is_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return true;
    default:
      return false;
  }
}

bool is_card_id(const json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  return id.size() == 22 && std::all_of(id.begin(), id.end(), [](char ch) {
           const auto c = static_cast<unsigned char>(ch);
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// The key's value, or nothing when absent.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<json> strict_object(std::string_view text) {
  auto parsed = tesk::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::string shown_field(std::string_view field) {
  const bool ok = !field.empty() && field.size() <= 64 && std::all_of(field.begin(), field.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return ok ? std::string(field) : std::string("(not a field name)");
}

nlohmann::ordered_json Provenance::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sourceType"] = std::string(contract::to_text(source_type));
  out["label"] = label;
  out["age"] = age ? nlohmann::ordered_json(*age) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json Notices::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto list = nlohmann::ordered_json::array();
  for (auto kind : notices) list.push_back(std::string(contract::to_text(kind)));
  out["notices"] = std::move(list);
  out["readyDocuments"] = ready_documents ? nlohmann::ordered_json(*ready_documents) : nlohmann::ordered_json(nullptr);
  out["crmContextState"] = crm_context_state ? nlohmann::ordered_json(std::string(contract::to_text(*crm_context_state)))
                                             : nlohmann::ordered_json(nullptr);
  out["customerName"] = customer_name ? nlohmann::ordered_json(*customer_name) : nlohmann::ordered_json(nullptr);
  out["unknownNotice"] = unknown_notice;
  return out;
}

std::expected<Provenance, std::string> read_provenance(const json& object) {
  if (!object.is_object() || object.size() != 3 || !object.contains("age") || !object.contains("label") ||
      !object.contains("source_type")) {
    return std::unexpected("provenance");
  }
  auto source = contract::read<contract::SourceType>(object["source_type"]);
  if (!source) return std::unexpected("provenance.source_type");
  const json& label = object["label"];
  if (!label.is_string() || is_blank(label.get_ref<const std::string&>())) {
    return std::unexpected("provenance.label");
  }
  const json& age = object["age"];
  Provenance out{*source, label.get<std::string>(), std::nullopt};
  if (*source == contract::SourceType::Document) {
    if (!age.is_string() || is_blank(age.get_ref<const std::string&>())) return std::unexpected("provenance.age");
    out.age = age.get<std::string>();
  } else if (!age.is_null()) {
    return std::unexpected("provenance.age");
  }
  return out;
}

std::expected<CardBody, std::string> read_card_body(const json& object) {
  CardBody out;
  const json* id = member(object, "card_id");
  if (id == nullptr || !is_card_id(*id)) return std::unexpected("card_id");
  out.card_id = id->get<std::string>();
  const json* column = member(object, "column");
  if (column == nullptr) return std::unexpected("column");
  auto read_column = contract::read<contract::Column>(*column);
  if (!read_column) return std::unexpected("column");
  out.column = *read_column;
  const json* state = member(object, "suggestion_state");
  if (state == nullptr) return std::unexpected("suggestion_state");
  auto read_state = contract::read<contract::SuggestionState>(*state);
  if (!read_state) return std::unexpected("suggestion_state");
  out.suggestion_state = *read_state;
  const json* suggestion = member(object, "suggestion");
  if (suggestion == nullptr) return std::unexpected("suggestion");
  if (out.suggestion_state == contract::SuggestionState::Unavailable) {
    if (!suggestion->is_null()) return std::unexpected("suggestion");
  } else {
    if (!suggestion->is_string() || is_blank(suggestion->get_ref<const std::string&>())) {
      return std::unexpected("suggestion");
    }
    out.suggestion = suggestion->get<std::string>();
  }
  const json* provenance = member(object, "provenance");
  if (provenance == nullptr) return std::unexpected("provenance");
  if (out.suggestion_state == contract::SuggestionState::Sourced) {
    if (!provenance->is_object()) return std::unexpected("provenance");
    auto read = read_provenance(*provenance);
    if (!read) return std::unexpected(read.error());
    out.provenance = std::move(*read);
  } else if (!provenance->is_null()) {
    return std::unexpected("provenance");
  }
  return out;
}

Messages Turns::answer(std::string_view text) {
  Messages out;
  auto object = strict_object(text);
  std::optional<contract::ServiceMessage> type;
  if (object) {
    if (const json* t = member(*object, "type")) {
      if (auto read = contract::read<contract::ServiceMessage>(*t)) type = *read;
    }
  }
  if (!type) {
    warn(std::string(unread));
    return out;
  }
  switch (*type) {
    case contract::ServiceMessage::TurnConfirmed:
      return answer_confirmed(*object);
    case contract::ServiceMessage::TurnRefused:
      return answer_refused(*object);
    case contract::ServiceMessage::SessionClosed:
      return answer_closed(*object);
    case contract::ServiceMessage::Card:
      answer_card(text);
      return out;
    case contract::ServiceMessage::Notices:
      answer_notices(text);
      return out;
  }
  return out;
}

Messages Turns::answer_confirmed(const json& body) {
  const json* number = member(body, "turn_number");
  if (number == nullptr || !number->is_number_unsigned()) {
    warn(std::string(unread));
    return {};
  }
  const auto turn = number->get<std::uint64_t>();
  auto released = release(turn);
  if (released && !released->lost) {
    auto receipt_wait = std::exchange(longest_receipt_wait, std::nullopt);
    std::uint64_t samples = 0;
    if (const auto* memory = std::get_if<MemoryAudio>(&released->audio)) {
      for (const auto& p : memory->packets) samples += p.samples;
    } else {
      samples = std::get<FileAudio>(released->audio).samples;
    }
    const std::uint64_t audio_ms = samples * 1000 / 16000;
    std::string line = "turns: turn " + std::to_string(turn) + " on " +
                       std::string(capture::text_of(released->channel)) + " confirmed: " +
                       std::to_string(released->bytes) + " bytes of audio in " + std::to_string(audio_ms) +
                       " ms, longest send wait " +
                       network::decimal(network::whole_milliseconds(released->longest_send_wait)) +
                       " ms, longest receipt wait " +
                       (receipt_wait ? network::decimal(network::whole_milliseconds(*receipt_wait)) + " ms"
                                     : std::string("none"));
    log::info(target, line);
  }
  return {};
}

Messages Turns::answer_refused(const json& body) {
  Messages out;
  const json* field = member(body, "field");
  const json* number = member(body, "turn_number");
  const bool number_ok = number == nullptr || number->is_null() || number->is_number_unsigned();
  if (field == nullptr || !field->is_string() || !number_ok) {
    warn(std::string(unread));
    return out;
  }
  const std::string shown = shown_field(field->get_ref<const std::string&>());
  if (number == nullptr || number->is_null()) {
    warn("turns: a message refused on " + shown);
    return out;
  }
  const auto turn = number->get<std::uint64_t>();
  auto it = held.find(turn);
  if (it != held.end() && it->second.lost) {
    warn("turns: the declaration of turn " + std::to_string(turn) + " refused on " + shown);
    release(turn);
    return out;
  }
  warn("turns: turn " + std::to_string(turn) + " refused on " + shown);
  if (it != held.end()) {
    if (auto lost = declare(turn, TurnLossReason::Refused)) out.push_back(std::move(*lost));
  }
  return out;
}

Messages Turns::answer_closed(const json& body) {
  Messages out;
  std::optional<contract::SessionCloseReason> reason;
  if (const json* r = member(body, "reason")) {
    if (auto read = contract::read<contract::SessionCloseReason>(*r)) reason = *read;
  }
  if (service_closed) return out;
  warn("turns: the service closed the session: " + contract::log_name(reason));
  service_closed = true;
  close_reason = reason;
  current = {};
  std::vector<std::uint64_t> all;
  for (const auto& [turn, h] : held) all.push_back(turn);
  for (auto turn : all) {
    if (auto lost = declare(turn, TurnLossReason::SessionClosed)) out.push_back(std::move(*lost));
  }
  return out;
}

void Turns::answer_card(std::string_view text) {
  static const std::set<std::string, std::less<>> keys = {"type",       "card_id",    "column",      "suggestion_state",
                                                         "suggestion", "provenance", "origin_turns"};
  std::optional<std::string> failing;
  auto object = strict_object(text);
  std::optional<CardBody> body;
  std::vector<std::uint64_t> origin_turns;
  if (!object) {
    failing = "card";
  } else {
    // nlohmann keeps object keys sorted byte-wise.
    for (const auto& [key, value] : object->items()) {
      if (!keys.contains(key)) {
        failing = key;
        break;
      }
    }
  }
  if (!failing) {
    auto read = read_card_body(*object);
    if (!read) {
      failing = read.error();
    } else {
      body = std::move(*read);
    }
  }
  if (!failing) {
    const json* turns = member(*object, "origin_turns");
    if (turns == nullptr || !turns->is_array() || turns->empty() ||
        !std::all_of(turns->begin(), turns->end(), [](const json& t) { return t.is_number_unsigned(); })) {
      failing = "origin_turns";
    } else {
      for (const auto& t : *turns) origin_turns.push_back(t.get<std::uint64_t>());
    }
  }
  if (failing) {
    warn("turns: a card dropped, on " + shown_field(*failing));
    return;
  }
  if (seen_cards.contains(body->card_id)) {
    log::write(log::Level::Debug, target, "turns: a card delivered again, dropped");
    return;
  }
  seen_cards.insert(body->card_id);
  Card card{std::move(body->card_id),         body->column, body->suggestion_state, std::move(body->suggestion),
            std::move(body->provenance), std::move(origin_turns)};
  if (card_sink) card_sink(card);
}

void Turns::answer_notices(std::string_view text) {
  Notices notices;
  auto object = strict_object(text);
  if (!object) {
    notices.unknown_notice = true;
  } else {
    if (const json* crm = member(*object, "crm_context_state")) {
      if (auto read = contract::read<contract::CrmContextState>(*crm)) notices.crm_context_state = *read;
    }
    if (const json* name = member(*object, "customer_name"); name != nullptr && name->is_string()) {
      notices.customer_name = name->get<std::string>();
    }
    const json* ready = member(*object, "ready_documents");
    const bool ready_ok = ready != nullptr && ready->is_number_unsigned();
    const json* list = member(*object, "notices");
    if (list == nullptr || !list->is_array()) {
      notices.unknown_notice = true;
    } else {
      for (const auto& element : *list) {
        auto kind = contract::read<contract::NoticeKind>(element);
        if (!kind || (*kind == contract::NoticeKind::IndexingInProgress && !ready_ok)) {
          notices.unknown_notice = true;
          continue;
        }
        if (std::find(notices.notices.begin(), notices.notices.end(), *kind) != notices.notices.end()) continue;
        notices.notices.push_back(*kind);
      }
    }
    const bool indexing = std::find(notices.notices.begin(), notices.notices.end(),
                                    contract::NoticeKind::IndexingInProgress) != notices.notices.end();
    if (ready_ok && indexing) notices.ready_documents = ready->get<std::uint64_t>();
  }
  if (notices.unknown_notice) warn("turns: a notice this build does not read");
  if (notice_sink) notice_sink(notices);
}

}  // namespace tesk::turns
