// The service's messages on the live link (confirmations, refusals, the
// session's close, cards and notices), read by the turn task's state with a
// few held turns. The input is one message per line. After each message:
// - a message the reader refuses changes nothing and sends nothing;
// - no message adds a held turn; a confirmation releases at most its turn,
//   a refusal at most its turn; every reply is a "turn_lost" of a turn that
//   was held and not yet lost, and is lost now;
// - a card handed on is whole (its id, its suggestion and provenance as its
//   state asks, origin turns) and new; the same card again is not handed on;
// - notices hold each kind once, a count only with "indexing_in_progress",
//   and write to the window's JSON;
// - the service's close happens once and leaves no turn unlost.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/src/log.hpp"
#include "core/src/session.hpp"
#include "core/src/turns.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tesk;
using turns::Turns;

constexpr std::string_view unread = "turns: a message the core does not read";

session::LiveSession live_session() {
  using namespace std::chrono_literals;
  session::LiveSession live;
  live.session_id = "Sess_ion-0123456789abc";
  live.organization_id = "org-1";
  live.heartbeat_interval = 5s;
  live.inactivity_ceiling = 900s;
  live.pass_wait = 300s;
  live.capture_health_threshold = 10s;
  live.next_turn = 1;
  live.epoch = 3;
  return live;
}

turns::Held held_turn(turns::Channel channel, std::size_t packets) {
  turns::Held h;
  h.channel = channel;
  h.epoch = 3;
  h.ended = true;
  turns::Packets list;
  for (std::size_t i = 0; i < packets; ++i) {
    wire_audio::Packet p;
    p.samples = 1600;
    p.bytes.assign(10, 0x5A);
    list.push_back(std::move(p));
  }
  h.bytes = list.size() * 18;
  h.counted = list.size();
  h.audio = turns::MemoryAudio{std::move(list)};
  return h;
}

// What a message may change: each held turn and whether it is lost, the
// close, the cards seen.
struct State {
  std::map<std::uint64_t, bool> held;  // turn -> lost
  bool closed = false;
  std::optional<contract::SessionCloseReason> reason;
  std::set<std::string> cards;
  bool operator==(const State&) const = default;
};

State state_of(const Turns& t) {
  State s;
  for (const auto& [turn, h] : t.held) s.held[turn] = h.lost.has_value();
  s.closed = t.service_closed;
  s.reason = t.close_reason;
  s.cards.insert(t.seen_cards.begin(), t.seen_cards.end());
  return s;
}

bool is_card_id(const std::string& id) {
  if (id.size() != 22) return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

void check_card(const turns::Card& card) {
  using contract::SuggestionState;
  fuzz::check(is_card_id(card.card_id), "a card handed on has a card id");
  fuzz::check(!card.origin_turns.empty(), "a card handed on has origin turns");
  if (card.suggestion_state == SuggestionState::Unavailable) {
    fuzz::check(!card.suggestion, "an unavailable suggestion has no text");
  } else {
    fuzz::check(card.suggestion && !turns::is_blank(*card.suggestion), "a suggestion has a text that is not blank");
  }
  fuzz::check(card.provenance.has_value() == (card.suggestion_state == SuggestionState::Sourced),
              "a provenance exactly when sourced");
  if (card.provenance) {
    fuzz::check(!turns::is_blank(card.provenance->label), "a provenance has a label");
    fuzz::check(card.provenance->age.has_value() == (card.provenance->source_type == contract::SourceType::Document),
                "an age exactly for a document");
    (void)card.provenance->to_json().dump();  // throws on text that is not UTF-8
  }
}

void check_notices(const turns::Notices& n) {
  const std::set<contract::NoticeKind> kinds(n.notices.begin(), n.notices.end());
  fuzz::check(kinds.size() == n.notices.size(), "each notice kind once");
  fuzz::check(!n.ready_documents || kinds.contains(contract::NoticeKind::IndexingInProgress),
              "a count of ready documents only while indexing");
  (void)n.to_json().dump();  // throws on text that is not UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static log::ScopedCapture* logs = new log::ScopedCapture;  // kept for the whole run
  Turns t(live_session());
  t.held[1] = held_turn(turns::Channel::Rep, 2);
  t.held[2] = held_turn(turns::Channel::Counterpart, 1);
  t.held[3] = held_turn(turns::Channel::Rep, 3);
  t.held[7] = held_turn(turns::Channel::Counterpart, 1);
  t.declare(3, contract::TurnLossReason::HoldExceeded);
  std::vector<turns::Card> cards;
  std::vector<turns::Notices> notices;
  t.card_sink = [&](const turns::Card& c) { cards.push_back(c); };
  t.notice_sink = [&](const turns::Notices& n) { notices.push_back(n); };

  std::string_view rest = fuzz::text_of(data, size);
  for (int count = 0; count < 16; ++count) {
    const auto feed = rest.find('\n');
    const std::string_view text = rest.substr(0, feed);
    const State before = state_of(t);
    const auto cards_before = cards.size();
    const auto notices_before = notices.size();
    (*logs)->clear();
    auto replies = t.answer(text);
    const auto lines = (*logs)->messages("tesk_lib::turns");
    const State after = state_of(t);

    const bool refused = std::find(lines.begin(), lines.end(), unread) != lines.end();
    if (refused) {
      fuzz::check(lines.size() == 1, "a refused message says so once");
      fuzz::check(after == before && replies.empty() && cards.size() == cards_before && notices.size() == notices_before,
                  "a refused message changes nothing");
    }
    for (const auto& [turn, lost] : after.held) {
      fuzz::check(before.held.contains(turn), "no message adds a held turn");
      fuzz::check(!before.held.at(turn) || lost, "a lost turn stays lost");
    }
    std::size_t released = 0;
    for (const auto& [turn, lost] : before.held) released += after.held.contains(turn) ? 0 : 1;
    fuzz::check(released <= 1, "a message releases at most one turn");
    for (const auto& reply : replies) {
      auto j = nlohmann::json::parse(reply.text, nullptr, false);
      fuzz::check(!reply.binary && j.is_object() && j.value("type", "") == "turn_lost", "a reply is a turn_lost");
      const auto turn = j.value("turn_number", std::uint64_t{0});
      fuzz::check(before.held.contains(turn) && !before.held.at(turn), "a turn_lost names a turn held and not lost");
      fuzz::check(after.held.contains(turn) && after.held.at(turn), "a turn_lost turn is lost now");
    }
    if (after.closed) {
      for (const auto& [turn, lost] : after.held) fuzz::check(lost, "after the close every held turn is lost");
    }
    if (before.closed) fuzz::check(after.reason == before.reason && replies.empty(), "the service closes once");
    fuzz::check(cards.size() <= cards_before + 1 && notices.size() <= notices_before + 1, "one message, one handing on");
    if (cards.size() > cards_before) {
      check_card(cards.back());
      fuzz::check(!before.cards.contains(cards.back().card_id) && after.cards.contains(cards.back().card_id),
                  "a card handed on is new, then seen");
      const auto again = cards.size();
      t.answer(text);
      fuzz::check(cards.size() == again, "the same card again is not handed on");
    }
    if (notices.size() > notices_before) check_notices(notices.back());
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  return 0;
}
