// The client's messages on the live link, text for text, and the shared
// records of a live session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/history.hpp"
#include "core/src/session.hpp"
#include "core/src/turns.hpp"
#include "link_fixture.hpp"

namespace {

using namespace tesk::turns;
using tesk::contract::ClientMessage;
using tesk::contract::MicrophoneHealth;
using tesk::contract::ReceiptKind;
using tesk::contract::TargetHealth;
using tesk::contract::TurnLossReason;
using tesk::contract::TurnOrigin;
using tesk::session::Interruption;

// The texts are compared as strings and not as parsed JSON, because nlohmann::json sorts object
// keys by default and would hide a change of order.
TEST(ClientMessages, EveryWriterWritesItsKeysInOrder) {
  const auto live = link_test::live_session();  // session "Sess_ion-0123456789abc", epoch 3
  // Holds the quotes as well, so it can be spliced between the raw pieces as a finished JSON
  // string value.
  const std::string id = R"("Sess_ion-0123456789abc")";
  struct Case {
    Message message;
    std::string text;
  };
  // The turn writers take the epoch as an argument, which is why 7 and 4 appear here although the
  // session record says 3. heartbeat and display_receipt read it from the record. In a heartbeat
  // the target's health is written before the microphone's, the reverse of the argument order.
  const std::vector<Case> cases = {
      {turn_start(live.session_id, 3, 17, Channel::Rep, TurnOrigin::Live),
       R"({"type":"turn_start","session_id":)" + id + R"(,"epoch":3,"turn_number":17,"channel":"rep","origin":"live"})"},
      {turn_start(live.session_id, 7, 2, Channel::Counterpart, TurnOrigin::Buffer),
       R"({"type":"turn_start","session_id":)" + id +
           R"(,"epoch":7,"turn_number":2,"channel":"counterpart","origin":"buffer"})"},
      {turn_end(live.session_id, 3, 17), R"({"type":"turn_end","session_id":)" + id + R"(,"epoch":3,"turn_number":17})"},
      {turn_eager_end(live.session_id, 3, 17),
       R"({"type":"turn_eager_end","session_id":)" + id + R"(,"epoch":3,"turn_number":17})"},
      {turn_resumed(live.session_id, 3, 17),
       R"({"type":"turn_resumed","session_id":)" + id + R"(,"epoch":3,"turn_number":17})"},
      {text(TurnEnd{ClientMessage::TurnResumed, live.session_id, 4, 9}),
       R"({"type":"turn_resumed","session_id":)" + id + R"(,"epoch":4,"turn_number":9})"},
      {turn_lost(live.session_id, 3, 5, TurnLossReason::HoldExceeded),
       R"({"type":"turn_lost","session_id":)" + id + R"(,"epoch":3,"turn_number":5,"reason":"hold_exceeded"})"},
      {turn_lost(live.session_id, 3, 5, TurnLossReason::Refused),
       R"({"type":"turn_lost","session_id":)" + id + R"(,"epoch":3,"turn_number":5,"reason":"refused"})"},
      {turn_lost(live.session_id, 3, 5, TurnLossReason::SessionClosed),
       R"({"type":"turn_lost","session_id":)" + id + R"(,"epoch":3,"turn_number":5,"reason":"session_closed"})"},
      {heartbeat(live, MicrophoneHealth::Healthy, TargetHealth::Healthy),
       R"({"type":"heartbeat","session_id":)" + id +
           R"(,"epoch":3,"target_health":"healthy","microphone_health":"healthy"})"},
      {heartbeat(live, MicrophoneHealth::Silent, TargetHealth::CaptureBroken),
       R"({"type":"heartbeat","session_id":)" + id +
           R"(,"epoch":3,"target_health":"capture_broken","microphone_health":"silent"})"},
      {heartbeat(live, MicrophoneHealth::Healthy, TargetHealth::AppSilent),
       R"({"type":"heartbeat","session_id":)" + id +
           R"(,"epoch":3,"target_health":"app_silent","microphone_health":"healthy"})"},
      {keep_open(live), R"({"type":"keep_open","session_id":)" + id + "}"},
      {display_receipt(live, {"Card_0123456789abcdefg", ReceiptKind::Shown}, 0),
       R"({"type":"display_receipt","session_id":)" + id +
           R"(,"card_id":"Card_0123456789abcdefg","receipt_kind":"shown","epoch":3,"last_turn_number":0})"},
      {display_receipt(live, {"Card_0123456789abcdefg", ReceiptKind::Unshown}, 12),
       R"({"type":"display_receipt","session_id":)" + id +
           R"(,"card_id":"Card_0123456789abcdefg","receipt_kind":"unshown","epoch":3,"last_turn_number":12})"},
      // A turn number past 32 bits is written whole.
      {turn_end(live.session_id, 4294967295u, 18446744073709551615ull),
       R"({"type":"turn_end","session_id":)" + id + R"(,"epoch":4294967295,"turn_number":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.message.binary);
    EXPECT_EQ(c.message.text, c.text);
  }
}

// The two keys are type and session_id. Unlike the heartbeat, this message carries no epoch, and
// one more key of any kind would fail the count.
TEST(ClientMessages, KeepOpenHasExactlyTwoKeys) {
  auto parsed = nlohmann::json::parse(keep_open(link_test::live_session()).text);
  EXPECT_EQ(parsed.size(), 2u);
}

// receipts gives one message per receipt in the order of its input, so an empty list gives an
// empty list.
TEST(ClientMessages, ReceiptsCarryTheLastEndedTurn) {
  // Before any turn ended: the first turn number minus one (0 when it is 1 or 0).
  struct Case {
    std::uint64_t first;
    std::uint64_t last;
  };
  // With a first turn number of 8 the last ended turn is 7. For 0 the result must stay 0: the
  // numbers are unsigned, and a plain subtraction would wrap to 18446744073709551615.
  for (const auto& c : std::vector<Case>{{1, 0}, {0, 0}, {8, 7}}) {
    auto live = link_test::live_session();
    // Set before Turns is built from the record, since the constructor is what hands it the
    // starting number.
    live.next_turn = c.first;
    Turns turns(live);
    auto messages = turns.receipts({{"Card_0123456789abcdefg", ReceiptKind::Shown},
                                    {"Card_0123456789abcdefh", ReceiptKind::Unshown}});
    ASSERT_EQ(messages.size(), 2u);
    auto first = nlohmann::json::parse(messages[0].text);
    auto second = nlohmann::json::parse(messages[1].text);
    EXPECT_EQ(first["last_turn_number"], c.last) << c.first;
    EXPECT_EQ(first["card_id"], "Card_0123456789abcdefg");
    EXPECT_EQ(second["receipt_kind"], "unshown");
  }
  EXPECT_TRUE(Turns(link_test::live_session()).receipts({}).empty());
}

// Only https and http have a live counterpart, wss and ws. Port, path, query and a bracketed IPv6
// host must come through unchanged.
TEST(LiveUrl, TurnsTheSchemeAndKeepsTheRest) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"https://api.example/organizations/o/sessions/live", "wss://api.example/organizations/o/sessions/live"},
      {"http://127.0.0.1:8080/organizations/o/sessions/live", "ws://127.0.0.1:8080/organizations/o/sessions/live"},
      {"https://api.example:8443/a/b?x=1", "wss://api.example:8443/a/b?x=1"},
      {"https://[::1]:9000/p", "wss://[::1]:9000/p"},
      {"ftp://files.example/p", std::nullopt},
      {"wss://already.example/p", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = tesk::url::parse(c.in);
    // Parsing has to succeed for the ftp and wss rows too, so that the empty result below is known
    // to come from live_url and not from the parser.
    ASSERT_TRUE(parsed) << c.in;
    auto url = live_url(*parsed);
    if (!c.out) {
      EXPECT_FALSE(url) << c.in;
    } else {
      ASSERT_TRUE(url) << c.in;
      EXPECT_EQ(url->href(), *c.out);
    }
  }
}

TEST(SessionRecords, SessionIdsAreTwentyTwoBytesOfTheIdAlphabet) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The accepted ids hold letters, digits, '-' and '_'. The rows of 21 and 23 plain characters
  // fail on length alone. Those with '+', '/', '=' or a space have the full 22 bytes, so they fail
  // on that one character.
  const std::vector<Case> cases = {
      {"abcdefghijABCDEFGHIJ01", true},  {"Sess_ion-0123456789abc", true}, {"abcdefghijABCDEFGHIJ0", false},
      {"abcdefghijABCDEFGHIJ012", false}, {"abcdefghijABCDEFGHIJ+1", false}, {"abcdefghijABCDEFGHIJ/1", false},
      {"abcdefghijABCDEFGHIJ=1", false}, {"abcdefghijABCDEFGHIJ 1", false}, {"abcdefghijABCDEFGHI\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tesk::history::is_session_id(c.id), c.ok) << c.id;
}

// The text is the form kept in JSON, so the two directions must agree: a value written as
// "app_switch" has to be read back as AppSwitch.
TEST(SessionRecords, InterruptionsRoundTripThroughTheirText) {
  const std::vector<std::pair<Interruption, std::string>> cases = {
      {Interruption::TargetLost, "target_lost"},   {Interruption::Suspended, "suspended"},
      {Interruption::SessionTaken, "session_taken"}, {Interruption::AppSwitch, "app_switch"},
      {Interruption::MicrophoneFailed, "microphone_failed"}, {Interruption::AppAudioFailed, "app_audio_failed"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(tesk::session::to_text(value), text);
    // An unknown text gives an empty result, which compares unequal to any value, so this one
    // check covers both a refusal and a wrong match.
    EXPECT_EQ(tesk::session::interruption_from_text(text), value);
    // Without its own conversion an enum would become a number in nlohmann::json, and the
    // comparison with the text would fail.
    nlohmann::json j = value;
    EXPECT_EQ(j, text);
    EXPECT_EQ(j.get<Interruption>(), value);
  }
  // The name for the log is a second spelling, apart from the JSON text. The capitalised
  // "Suspended" below shows that reading accepts the exact lower-case text only.
  EXPECT_EQ(tesk::session::log_name(Interruption::AppSwitch), "AppSwitch");
  EXPECT_FALSE(tesk::session::interruption_from_text("Suspended"));
}

}  // namespace
