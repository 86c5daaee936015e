// The service's messages: each reader's table of valid and refused messages.
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "turns_fixture.hpp"

namespace {

using namespace turns_test;
using tesk::contract::TurnLossReason;
using tesk::turns::Card;
using tesk::turns::Channel;
using tesk::turns::Held;
using tesk::turns::MemoryAudio;
using tesk::turns::Notices;
using tesk::turns::Turns;
namespace seg = tesk::turn::segment;
using Kind = tesk::contract::NoticeKind;

// The warning is a fixed text with no part of the message in it, so the table below can compare it
// exactly, whatever the input held, even bytes that are not UTF-8.
constexpr const char* unread = "turns: a message the core does not read";

// A held memory turn of the given packets.
Held held_turn(Channel channel, std::vector<std::uint16_t> samples, std::size_t bytes_each = 10) {
  Held h;
  h.channel = channel;
  h.epoch = 3;
  h.ended = true;
  tesk::turns::Packets packets;
  for (auto s : samples) packets.push_back(packet(s, bytes_each));
  // Each packet counts 8 bytes on top of its payload, so three packets of 10 bytes make 54. The
  // sizes are taken here because the vector is moved into the audio two lines further down and
  // says nothing reliable afterwards.
  h.bytes = packets.size() * (bytes_each + 8);
  h.counted = packets.size();
  h.audio = MemoryAudio{std::move(packets)};
  return h;
}

// What one message caused: the replies in the short form that `kinds` gives them, and the log
// lines written while it was handled.
struct Answered {
  std::vector<std::string> replies;
  std::vector<std::string> lines;
};

// The capture opens before the message is handled and lives until the return value is built, so
// the lines belong to this one message. Log lines of the setup, such as those of `declare`, fall
// outside it.
Answered answer(Turns& turns, const std::string& text) {
  tesk::log::ScopedCapture logs;
  auto out = turns.answer(text);
  return {kinds(out), logs->messages("tesk_lib::turns")};
}

// One Turns takes the whole table, so a message that was half read would leave its mark for the
// check after the loop. The rows break the message at different depths: not JSON, not an object,
// no known type, and a known type with a missing or wrongly typed field.
TEST(ServiceMessages, WhatIsNotAMessageIsDroppedWithOneWarning) {
  Turns turns(live_session());
  // Turn 1 is held because several rows name it. If the reader took the last of two equal keys, or
  // read "1" or 1.5 as a number, the turn would be released and the size check at the end would
  // fail.
  turns.held[1] = held_turn(Channel::Rep, {1600});
  for (std::string text : {"", "not json", "[1,2]", "42", R"({"type":"turn_confirmed","turn_number":1} x)",
                           R"({"kind":"turn_confirmed"})", R"({"type":"card_update"})", R"({"type":7})",
                           R"({"type":"turn_confirmed","turn_number":1,"turn_number":1})",
                           R"({"type":"turn_confirmed"})", R"({"type":"turn_confirmed","turn_number":-1})",
                           R"({"type":"turn_confirmed","turn_number":"1"})", R"({"type":"turn_confirmed","turn_number":1.5})",
                           R"({"type":"turn_refused","turn_number":1})", R"({"type":"turn_refused","field":5})",
                           R"({"type":"turn_refused","turn_number":"1","field":"x"})", "\xff\xfe",
                           R"({"type":"card","card_id":"Card_0123456789abcdefg","card_id":"Card_0123456789abcdefh"})"}) {
    // A repeated key makes the message unreadable even inside a card: the last row gets this
    // general warning and not the line that names a dropped card's field.
    auto got = answer(turns, text);
    EXPECT_TRUE(got.replies.empty()) << text;
    EXPECT_EQ(got.lines, std::vector<std::string>{unread}) << text;
  }
  EXPECT_EQ(turns.held.size(), 1u);  // nothing was taken half
}

// A confirmation removes the turn and writes one line from the turn's own counts, its send wait
// and the receipt wait that Turns keeps for the whole session.
TEST(ServiceMessages, AConfirmationReleasesTheTurnWithItsLine) {
  Turns turns(live_session());
  turns.held[4] = held_turn(Channel::Counterpart, {1600, 1600, 320});
  // 12,900 microseconds are printed as 12 ms: the fraction is cut off, not rounded.
  turns.held[4].longest_send_wait = std::chrono::microseconds(12'900);
  turns.held[5] = held_turn(Channel::Rep, {1600});
  turns.longest_receipt_wait = std::chrono::milliseconds(250);
  // A confirmation may carry fields the reader does not know; `extra` is passed over. Cards are
  // stricter and are dropped for an unknown field.
  auto got = answer(turns, R"({"type":"turn_confirmed","turn_number":4,"extra":{"ignored":true}})");
  EXPECT_TRUE(got.replies.empty());
  // 54 bytes are 3 packets of 10 + 8. 1600 + 1600 + 320 samples make 3520, and at 16 samples a
  // millisecond that is 220 ms.
  EXPECT_EQ(got.lines, std::vector<std::string>{"turns: turn 4 on counterpart confirmed: 54 bytes of audio in 220 ms, "
                                                "longest send wait 12 ms, longest receipt wait 250 ms"});
  EXPECT_FALSE(turns.held.contains(4));
  EXPECT_FALSE(turns.longest_receipt_wait);  // taken by the line
  // The first confirmation used up the receipt wait, so this line says "none". Turn 5 never had a
  // send wait set and shows 0 ms.
  got = answer(turns, R"({"type":"turn_confirmed","turn_number":5})");
  EXPECT_EQ(got.lines, std::vector<std::string>{"turns: turn 5 on rep confirmed: 18 bytes of audio in 100 ms, "
                                                "longest send wait 0 ms, longest receipt wait none"});
  // A turn not held does nothing; a lost turn is released without a line.
  EXPECT_TRUE(answer(turns, R"({"type":"turn_confirmed","turn_number":99})").lines.empty());
  turns.held[6] = held_turn(Channel::Rep, {1600});
  // `declare` marks the turn lost but leaves it in `held`; it goes when the service answers, here
  // with a confirmation.
  turns.declare(6, TurnLossReason::HoldExceeded);
  turns.longest_receipt_wait = std::chrono::milliseconds(5);
  EXPECT_TRUE(answer(turns, R"({"type":"turn_confirmed","turn_number":6})").lines.empty());
  EXPECT_FALSE(turns.held.contains(6));
  // Since no line was written, the wait of 5 ms stays for the next turn whose confirmation does
  // write one.
  EXPECT_TRUE(turns.longest_receipt_wait);  // not taken
}

// The outcome of a refusal depends on the turn it names: no turn or one that is not held is only
// logged, a lost turn is released, and a turn still held as good is declared lost.
TEST(ServiceMessages, RefusalsByTheirTurnAndField) {
  Turns turns(live_session());
  turns.held[1] = held_turn(Channel::Rep, {1600});
  turns.held[2] = held_turn(Channel::Rep, {1600});
  // Turn 2 is already lost when its refusal comes, so the refusal is taken as one of the
  // declaration and not of the audio.
  turns.declare(2, TurnLossReason::HoldExceeded);
  struct Case {
    std::string text;
    std::vector<std::string> replies;
    std::string line;
  };
  // The field is repeated in the log only if it looks like a field name. A capital, a dot, an
  // empty text or 65 characters put the fixed text in its place, while 64 characters still pass. A
  // null turn number counts as no turn number.
  const std::vector<Case> cases = {
      {R"({"type":"turn_refused","field":"card_id"})", {}, "turns: a message refused on card_id"},
      {R"({"type":"turn_refused","turn_number":null,"field":"Card_Id"})", {}, "turns: a message refused on (not a field name)"},
      {R"({"type":"turn_refused","field":""})", {}, "turns: a message refused on (not a field name)"},
      {R"({"type":"turn_refused","field":"a.b"})", {}, "turns: a message refused on (not a field name)"},
      {R"({"type":"turn_refused","field":")" + std::string(65, 'a') + R"("})", {},
       "turns: a message refused on (not a field name)"},
      {R"({"type":"turn_refused","field":")" + std::string(64, 'a') + R"("})", {},
       "turns: a message refused on " + std::string(64, 'a')},
      {R"({"type":"turn_refused","turn_number":9,"field":"epoch"})", {}, "turns: turn 9 refused on epoch"},
      {R"({"type":"turn_refused","turn_number":2,"field":"epoch"})", {},
       "turns: the declaration of turn 2 refused on epoch"},
  };
  // The rows share one Turns and none expects a reply. Turn 1 is named by no row, so it is still
  // untouched for the refusal that follows the loop.
  for (const auto& c : cases) {
    auto got = answer(turns, c.text);
    EXPECT_EQ(got.replies, c.replies) << c.text;
    EXPECT_EQ(got.lines, std::vector<std::string>{c.line}) << c.text;
  }
  EXPECT_FALSE(turns.held.contains(2));  // the refused declaration released it
  auto got = answer(turns, R"({"type":"turn_refused","turn_number":1,"field":"channel"})");
  EXPECT_EQ(got.replies, std::vector<std::string>{"turn_lost 1 refused"});
  // The refusal is logged before the loss it leads to. The field stands only in this first line;
  // the reply to the service carries just the reason.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"turns: turn 1 refused on channel",
                                                 "turns: turn 1 declared lost: Refused"}));
  // The turn stays held with its reason, so it can be declared again after a reconnect until the
  // service answers for it.
  EXPECT_EQ(turns.held.at(1).lost, TurnLossReason::Refused);
}

// Closing declares what is held lost, in turn order, and drops the current turn. The first close
// fixes the reason.
TEST(ServiceMessages, TheServiceClosesTheSessionOnce) {
  Turns turns(live_session());
  // This begins turn 1 on the rep channel and leaves it running, so the close meets a turn still
  // being spoken, an ended one (5) and one already lost (3).
  turns.segments(Channel::Rep, {seg::Begin{tone(13120)}});
  turns.held[5] = held_turn(Channel::Counterpart, {1600});
  turns.held[3] = held_turn(Channel::Rep, {1600});
  turns.declare(3, TurnLossReason::HoldExceeded);
  auto got = answer(turns, R"({"type":"session_closed","reason":"access_removed"})");
  // Turn 3 is missing here because a turn is declared lost once. Turn 1 is given up although it
  // has not ended, unlike under the hold limits, which spare a turn still being spoken.
  EXPECT_EQ(got.replies, (std::vector<std::string>{"turn_lost 1 session_closed", "turn_lost 5 session_closed"}));
  // Only the first line is compared, as the lines for the declared turns come after it.
  EXPECT_EQ(got.lines.front(), "turns: the service closed the session: Some(AccessRemoved)");
  EXPECT_TRUE(turns.service_closed);
  EXPECT_EQ(turns.close_reason, tesk::contract::SessionCloseReason::AccessRemoved);
  // Index 0 is the rep channel. With no current turn, further audio of that channel has nothing to
  // be added to.
  EXPECT_FALSE(turns.current[0]);
  // Later closes change nothing and say nothing.
  got = answer(turns, R"({"type":"session_closed","reason":"deleted"})");
  EXPECT_TRUE(got.replies.empty());
  EXPECT_TRUE(got.lines.empty());
  EXPECT_EQ(turns.close_reason, tesk::contract::SessionCloseReason::AccessRemoved);
  // A reason this build does not know, or none at all, closes with no reason.
  for (std::string text : {R"({"type":"session_closed","reason":"bored"})", R"({"type":"session_closed"})",
                           R"({"type":"session_closed","reason":5})"}) {
    // Each text needs its own Turns, because a session that is already closed ignores the next
    // close and writes no line.
    Turns other(live_session());
    auto closed = answer(other, text);
    EXPECT_EQ(closed.lines, std::vector<std::string>{"turns: the service closed the session: None"}) << text;
    // An unreadable reason does not make the message unreadable: the session is closed all the
    // same, and just the reason stays empty.
    EXPECT_TRUE(other.service_closed);
    EXPECT_FALSE(other.close_reason);
  }
}

// A card with every field valid; `edit` changes it before it is written.
std::string card(const std::function<void(nlohmann::json&)>& edit = {}) {
  // In nlohmann::json a braced list whose entries are all pairs starting with a string becomes an
  // object, so `provenance` is an object, while `{4, 2}` becomes an array.
  nlohmann::json j = {{"type", "card"},
                      {"card_id", "Card_0123456789abcdefg"},
                      {"column", "OBJECTION"},
                      {"suggestion_state", "sourced"},
                      {"suggestion", "Ask about the budget"},
                      {"provenance", {{"source_type", "document"}, {"label", "Pricing.pdf"}, {"age", "3 days"}}},
                      {"origin_turns", {4, 2}}};
  // An empty std::function is false, so `card()` without an argument writes the valid card as it
  // stands.
  if (edit) edit(j);
  return j.dump();
}

// Each row changes the valid card in one respect, so the field in the log shows which rule stopped
// it. The rules tie fields together: a sourced card needs a suggestion and a provenance, an
// unsourced one needs a null provenance, and an unavailable one needs both null.
TEST(ServiceMessages, CardsAreReadStrictly) {
  struct Case {
    std::string text;
    std::string field;  // "" : the card is delivered
  };
  using J = nlohmann::json;
  // The valid card_id has 22 characters, so 21 and 23 are tried on either side, and a dot at the
  // right length. An error inside the provenance has a dotted path and is logged as "(not a field
  // name)"; an unknown key in it is put down to `provenance` itself.
  const std::vector<Case> cases = {
      {card(), ""},
      {card([](J& j) {
         j["suggestion_state"] = "unsourced";
         j["provenance"] = nullptr;
       }), ""},
      {card([](J& j) {
         j["suggestion_state"] = "unavailable";
         j["suggestion"] = nullptr;
         j["provenance"] = nullptr;
       }), ""},
      {card([](J& j) { j["provenance"] = {{"source_type", "crm"}, {"label", "Acme"}, {"age", nullptr}}; }), ""},
      {card([](J& j) { j["suggestion"] = "  keep my spaces  "; }), ""},
      {card([](J& j) { j["card_id"] = std::string(21, 'a'); }), "card_id"},
      {card([](J& j) { j["card_id"] = std::string(23, 'a'); }), "card_id"},
      {card([](J& j) { j["card_id"] = "Card.0123456789abcdefg"; }), "card_id"},
      {card([](J& j) { j["card_id"] = 1234567890123456789ull; }), "card_id"},
      {card([](J& j) { j.erase("card_id"); }), "card_id"},
      {card([](J& j) { j["column"] = "question"; }), "column"},
      {card([](J& j) { j["column"] = 5; }), "column"},
      {card([](J& j) { j.erase("column"); }), "column"},
      {card([](J& j) { j["suggestion_state"] = "maybe"; }), "suggestion_state"},
      {card([](J& j) { j.erase("suggestion"); }), "suggestion"},
      {card([](J& j) { j["suggestion"] = " \t\u00a0\u3000\ufeff"; }), "suggestion"},
      {card([](J& j) { j["suggestion"] = 7; }), "suggestion"},
      {card([](J& j) {
         // The provenance is set to null as well, so that the suggestion left in place is the one
         // thing wrong with this unavailable card.
         j["suggestion_state"] = "unavailable";
         j["provenance"] = nullptr;
       }), "suggestion"},
      {card([](J& j) { j["provenance"] = nullptr; }), "provenance"},
      {card([](J& j) { j["provenance"] = "Pricing.pdf"; }), "provenance"},
      {card([](J& j) { j.erase("provenance"); }), "provenance"},
      {card([](J& j) { j["suggestion_state"] = "unsourced"; }), "provenance"},
      {card([](J& j) { j["provenance"]["label"] = "   "; }), "(not a field name)"},
      {card([](J& j) { j["provenance"]["source_type"] = "web"; }), "(not a field name)"},
      {card([](J& j) { j["provenance"]["extra"] = 1; }), "provenance"},
      {card([](J& j) { j["provenance"]["age"] = nullptr; }), "(not a field name)"},
      {card([](J& j) { j["origin_turns"] = J::array(); }), "origin_turns"},
      {card([](J& j) { j["origin_turns"] = {1, -2}; }), "origin_turns"},
      {card([](J& j) { j["origin_turns"] = "1"; }), "origin_turns"},
      {card([](J& j) { j.erase("origin_turns"); }), "origin_turns"},
      {card([](J& j) { j["weight"] = 1; }), "weight"},
      {card([](J& j) {
         // nlohmann::json sorts its keys by byte value, so "Alpha" comes before "zeta". The log
         // shows that the capitalised key was the one reported, since "zeta" would have been
         // printed by name.
         j["zeta"] = 1;
         j["Alpha"] = 2;
       }), "(not a field name)"},
  };
  for (const auto& c : cases) {
    // Nearly all rows share one card_id, and a card is delivered once per id. With a common Turns
    // the second valid row would be taken for a repeat.
    Turns turns(live_session());
    std::vector<Card> delivered;
    turns.card_sink = [&](const Card& card) { delivered.push_back(card); };
    auto got = answer(turns, c.text);
    EXPECT_TRUE(got.replies.empty());
    if (c.field.empty()) {
      EXPECT_EQ(delivered.size(), 1u) << c.text;
      EXPECT_TRUE(got.lines.empty()) << c.text;
    } else {
      EXPECT_TRUE(delivered.empty()) << c.text;
      EXPECT_EQ(got.lines, std::vector<std::string>{"turns: a card dropped, on " + c.field}) << c.text;
    }
  }
}

// The wire's values must reach the sink unchanged, and a second card with the same id must not
// reach it at all.
TEST(ServiceMessages, ACardArrivesWithItsFieldsAndOnlyOnce) {
  Turns turns(live_session());
  std::vector<Card> delivered;
  turns.card_sink = [&](const Card& card) { delivered.push_back(card); };
  answer(turns, card());
  auto again = answer(turns, card());
  EXPECT_TRUE(again.lines.empty());  // the debug line is not kept
  ASSERT_EQ(delivered.size(), 1u);
  const Card& c = delivered[0];
  EXPECT_EQ(c.card_id, "Card_0123456789abcdefg");
  EXPECT_EQ(c.column, tesk::contract::Column::Objection);
  EXPECT_EQ(c.suggestion_state, tesk::contract::SuggestionState::Sourced);
  EXPECT_EQ(c.suggestion, "Ask about the budget");
  // This has to be an ASSERT, because the next line dereferences the provenance.
  ASSERT_TRUE(c.provenance);
  // The fields are read from the wire as `source_type` and written out as `sourceType`, in this
  // fixed order and not sorted by name.
  EXPECT_EQ(c.provenance->to_json().dump(), R"({"sourceType":"document","label":"Pricing.pdf","age":"3 days"})");
  // The turns keep the order of the message; 4 stays before 2.
  EXPECT_EQ(c.origin_turns, (std::vector<std::uint64_t>{4, 2}));
  // Cards go on after the session is closed.
  answer(turns, R"({"type":"session_closed","reason":"rep_ended"})");
  // The id ends in h instead of g. With the first id the card would be dropped as a repeat, and
  // nothing would be shown about the closed session.
  answer(turns, card([](nlohmann::json& j) { j["card_id"] = "Card_0123456789abcdefh"; }));
  EXPECT_EQ(delivered.size(), 2u);
}

// The body reader returns the full path of the faulty field. The dot in it is what the card's log
// line replaces with "(not a field name)", so the path itself can be checked only here.
TEST(ServiceMessages, TheSummaryReaderSeesTheProvenancesFieldPath) {
  auto object = nlohmann::json::parse(card([](nlohmann::json& j) { j["provenance"]["label"] = ""; }));
  auto body = tesk::turns::read_card_body(object);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "provenance.label");
  auto provenance = tesk::turns::read_provenance(
      nlohmann::json{{"source_type", "crm"}, {"label", "Acme"}, {"age", "2 days"}});
  ASSERT_FALSE(provenance);
  // The rule on `age` depends on the source: a "crm" source must have it null, whereas a
  // "document" with a null age is refused in the card table.
  EXPECT_EQ(provenance.error(), "provenance.age");
  EXPECT_TRUE(tesk::turns::is_blank(""));
  // The check goes well beyond ASCII white space. U+FEFF, which Unicode does not list as white
  // space, also counts as blank in the card table's suggestion.
  EXPECT_TRUE(tesk::turns::is_blank("\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f"));
  EXPECT_FALSE(tesk::turns::is_blank("\u200b"));  // zero width space is not white space
  EXPECT_FALSE(tesk::turns::is_blank(" x "));
}

// Unlike a card, a notices message is not dropped for one bad part. The sink gets what could be
// read, and `warned` matches the last member of `notices` in each row.
TEST(ServiceMessages, NoticesDeliverWhatReadsAndFlagTheRest) {
  struct Case {
    std::string text;
    Notices notices;
    bool warned;
  };
  // A kind sent twice is delivered once. `indexing_in_progress` needs a valid `ready_documents`
  // and is flagged without it; with another kind the number is left out. A bad CRM state or
  // customer name is merely read as absent, without a flag, and an empty name stays distinct from
  // none.
  const std::vector<Case> cases = {
      {R"({"type":"notices","notices":["no_documents","no_documents","mystery"]})",
       {{Kind::NoDocuments}, {}, {}, {}, true}, true},
      {R"({"type":"notices","notices":["indexing_in_progress"]})", {{}, {}, {}, {}, true}, true},
      {R"({"type":"notices","notices":["indexing_in_progress"],"ready_documents":3})",
       {{Kind::IndexingInProgress}, 3, {}, {}, false}, false},
      {R"({"type":"notices","notices":["other_language"],"ready_documents":3})",
       {{Kind::OtherLanguage}, {}, {}, {}, false}, false},
      {R"({"type":"notices","notices":["indexing_in_progress"],"ready_documents":-3})", {{}, {}, {}, {}, true}, true},
      {R"({"type":"notices","notices":[],"crm_context_state":"loaded","customer_name":""})",
       {{}, {}, tesk::contract::CrmContextState::Loaded, "", false}, false},
      {R"({"type":"notices","notices":[],"crm_context_state":"lost","customer_name":7})", {{}, {}, {}, {}, false},
       false},
      {R"({"type":"notices"})", {{}, {}, {}, {}, true}, true},
      {R"({"type":"notices","notices":"session_taken"})", {{}, {}, {}, {}, true}, true},
      {R"({"type":"notices","notices":[1,"session_taken"]})", {{Kind::SessionTaken}, {}, {}, {}, true}, true},
  };
  for (const auto& c : cases) {
    Turns turns(live_session());
    std::vector<Notices> delivered;
    turns.notice_sink = [&](const Notices& n) { delivered.push_back(n); };
    auto got = answer(turns, c.text);
    // The sink is called once even when nothing in the message could be read. The ASSERT guards
    // the access to the first element below.
    ASSERT_EQ(delivered.size(), 1u) << c.text;
    EXPECT_EQ(delivered[0], c.notices) << c.text;
    EXPECT_EQ(got.lines, c.warned ? std::vector<std::string>{"turns: a notice this build does not read"}
                                  : std::vector<std::string>{})
        << c.text;
  }
  Notices shown{{Kind::IndexingInProgress, Kind::NoDocuments}, 3, tesk::contract::CrmContextState::NotLoaded,
                "Acme", false};
  EXPECT_EQ(shown.to_json().dump(),
            R"({"notices":["indexing_in_progress","no_documents"],"readyDocuments":3,"crmContextState":"not_loaded","customerName":"Acme","unknownNotice":false})");
  // Absent values are written as null rather than left out, so the object has the same five keys
  // whatever was received.
  EXPECT_EQ(Notices{}.to_json().dump(),
            R"({"notices":[],"readyDocuments":null,"crmContextState":null,"customerName":null,"unknownNotice":false})");
}

}  // namespace
