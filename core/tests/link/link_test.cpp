// The live link against the scripted live endpoint on loopback: connection
// outcomes, the back-off, sends and their bounds, display receipts, frames.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "core/src/turns.hpp"
#include "link_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace link_test;
using tesk::contract::ReceiptKind;
using tesk::contract::SessionCloseReason;
using tesk::testkit::LiveAnswer;
using tesk::turns::Connected;
using tesk::turns::Frame;
using tesk::turns::Instant;
using tesk::turns::Link;
using tesk::turns::Message;
using tesk::turns::Timing;
using tesk::turns::Turns;

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so a Timing handed out earlier still sees every later move. The start lies 1000 hours
  // after the default Instant, so a noted time cannot be mistaken for an unset one.
  std::shared_ptr<Instant> at = std::make_shared<Instant>(Instant{} + 1000h);
  Timing timing() const {
    Timing t;
    t.clock = [at = at] { return *at; };
    return t;
  }
};

// A clock that moves one hour at every reading, so every noted instant is
// distinct.
Timing ticking_timing() {
  Timing t;
  // Copies of the Timing share this instant and so continue one sequence; a copy given to
  // connect() and one kept by Turns never return the same time. The first reading is 1001 hours,
  // since the step comes before the return.
  auto at = std::make_shared<Instant>(Instant{} + 1000h);
  t.clock = [at] {
    *at += 1h;
    return *at;
  };
  return t;
}

// Each failure takes the next delay and counts it from that failure, while the outage keeps its
// first instant. The third failure, at t0 + 2 min, gives a next attempt at t0 + 2 min + 4 s with
// down_since still t0.
TEST(LinkBackOff, DelaysGrowOneTwoFourFiveAndTheOutageStartStays) {
  ManualClock clock;
  const Timing timing = clock.timing();
  Link link;
  const Instant t0 = *clock.at;
  // The last delay repeats: the fifth and sixth failures wait 5 s like the fourth.
  const std::vector<std::chrono::seconds> delays = {1s, 2s, 4s, 5s, 5s, 5s};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    *clock.at = t0 + std::chrono::minutes(i);
    link.dropped_since(*clock.at, timing);
    EXPECT_EQ(link.down_since, t0) << i;  // the first failure's instant is kept
    EXPECT_EQ(link.next_attempt, *clock.at + delays[i]) << i;
    EXPECT_EQ(link.attempts, i + 1);
  }
  // A connection resets the sequence (the loop clears these on open).
  link.attempts = 0;
  // Both fields have to be cleared: attempts selects the delay, and a down_since left set would
  // keep the old outage's start.
  link.down_since.reset();
  *clock.at = t0 + 1h;
  link.dropped_since(*clock.at, timing);
  EXPECT_EQ(link.next_attempt, t0 + 1h + 1s);
  EXPECT_EQ(link.down_since, t0 + 1h);
}

TEST(LinkBackOff, ScaledDelaysAreTakenFromTheTiming) {
  ManualClock clock;
  Timing timing = clock.timing();
  // Four entries for five failures, so the fifth has to reuse 50 ms.
  timing.backoff = {10ms, 20ms, 40ms, 50ms};
  Link link;
  std::vector<tesk::turns::Duration> seen;
  for (int i = 0; i < 5; ++i) {
    link.dropped_since(*clock.at, timing);
    // The clock stands still here, so the difference is exactly the delay that was chosen.
    seen.push_back(*link.next_attempt - *clock.at);
  }
  EXPECT_EQ(seen, (std::vector<tesk::turns::Duration>{10ms, 20ms, 40ms, 50ms, 50ms}));
}

TEST(LinkBackOff, AFailedSendCountsFromTheStepOnATimeOutAndFromNowOnAnError) {
  ManualClock clock;
  const Timing timing = clock.timing();
  // Declared outside both blocks so that the two failures are checked together, in order, at the
  // end.
  tesk::log::ScopedCapture logs;
  {
    Link link;
    const Instant began = *clock.at;
    *clock.at += 10s;
    link.send_failed({.timed_out = true}, began, timing);
    EXPECT_EQ(link.down_since, began);
    // The outage starts at the step's beginning, but the back-off counts from now: 10 s spent in
    // the step plus the first delay of 1 s gives began + 11 s.
    EXPECT_EQ(link.next_attempt, began + 11s);
  }
  {
    Link link;
    const Instant began = *clock.at;
    *clock.at += 3s;
    link.send_failed({.timed_out = false, .error = boost::asio::error::broken_pipe}, began, timing);
    // An error is known the moment it happens, so the outage starts now, 3 s after the step began,
    // and not at its start.
    EXPECT_EQ(link.down_since, began + 3s);
  }
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            (std::vector<std::string>{"turns: a send on the live connection failed: timed out",
                                      "turns: a send on the live connection failed: Io"}));
}

// ---- connection outcomes ----

using LinkConnect = LinkFixture;

TEST_F(LinkConnect, OpensWithTheBearerTokenOnTheLivePath) {
  tesk::log::ScopedCapture logs;
  sign_in->set_origin(kit.origin() + "/base/path/");  // the origin's own path is replaced
  sign_in->set_token("token-abc");
  auto outcome = connect();
  ASSERT_EQ(outcome.kind, Connected::Kind::Open);
  // 101 is the HTTP status for switching protocols, which completes a WebSocket upgrade.
  EXPECT_EQ(outcome.status, 101u);
  ASSERT_TRUE(live.wait_opened(1));
  auto attempts = live.seen().attempts;
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0].path, live_path);
  EXPECT_EQ(attempts[0].query, "");
  EXPECT_EQ(attempts[0].header("authorization"), "Bearer token-abc");
  EXPECT_EQ(attempts[0].header("sec-websocket-version"), "13");
  EXPECT_FALSE(attempts[0].header("sec-websocket-protocol"));
  auto lines = logs->messages("tesk_lib::turns");
  ASSERT_EQ(lines.size(), 1u);
  // The measured times differ from run to run, so only the fixed text around them is compared.
  EXPECT_TRUE(lines[0].starts_with("turns: the live connection opened over ipv4, connect ")) << lines[0];
  EXPECT_NE(lines[0].find(" ms, upgrade "), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with(" ms"));
  // The socket is a parameter and not a capture, so the coroutine's own frame holds a share of it
  // and does not depend on the lambda object.
  run_on(strand, [](std::shared_ptr<tesk::turns::LiveSocket> s) -> tesk::Async<void> {
    auto closing = s->close();
    co_await std::move(closing);
  }(outcome.socket));
  ASSERT_TRUE(live.wait_for([](const auto& s) { return s.ended == 1; }));
  // 1000 is the WebSocket code for a normal closure, so the client closed with a handshake and did
  // not just drop the connection.
  EXPECT_EQ(live.seen().close_codes[0], 1000);
}

// Only status 403 together with a reason known to be final ends the link. An unknown, missing or
// unreadable reason is retried, and so is a final reason under another status, as the 500 case
// shows. Further JSON fields do not matter.
TEST_F(LinkConnect, RefusalsEndForGoodOrRetryByTheirReason) {
  struct Case {
    LiveAnswer answer;
    Connected::Kind kind;
    // Compared only for RefusedForGood; the empty value in the retry cases is not looked at.
    SessionCloseReason reason;
    std::string warning;
    bool signs_out;
  };
  const std::vector<Case> cases = {
      {LiveAnswer::refuse(403, R"({"reason":"access_removed"})"), Connected::Kind::RefusedForGood,
       SessionCloseReason::AccessRemoved, "turns: the live connection was refused with 403", false},
      {LiveAnswer::refuse(403, R"({"reason":"sign_in_revoked","more":1})"), Connected::Kind::RefusedForGood,
       SessionCloseReason::SignInRevoked, "turns: the live connection was refused with 403", true},
      {LiveAnswer::refuse(403, R"({"reason":"suspended"})"), Connected::Kind::Retry, {},
       "turns: the live connection was refused with 403", false},
      {LiveAnswer::refuse(403, ""), Connected::Kind::Retry, {}, "turns: the live connection was refused with 403",
       false},
      {LiveAnswer::refuse(403, R"({"reason":"somewhere_else"})"), Connected::Kind::Retry, {},
       "turns: the live connection was refused with 403", false},
      {LiveAnswer::refuse(403, "not json"), Connected::Kind::Retry, {},
       "turns: the live connection was refused with 403", false},
      {LiveAnswer::refuse(500, R"({"reason":"access_removed"})"), Connected::Kind::Retry, {},
       "turns: the live connection was refused with 500", false},
      {LiveAnswer::refuse(404, ""), Connected::Kind::Retry, {}, "turns: the live connection was refused with 404",
       false},
      {LiveAnswer::drop(), Connected::Kind::Retry, {}, "turns: the live connection did not open", false},
  };
  std::size_t signed_out = 0;
  for (const auto& c : cases) {
    // A new capture for each case, so the comparison sees only the lines of that attempt.
    tesk::log::ScopedCapture logs;
    live.then(c.answer);
    auto outcome = connect();
    EXPECT_EQ(outcome.kind, c.kind) << c.warning << " " << c.answer.body;
    if (c.kind == Connected::Kind::RefusedForGood) {
      EXPECT_EQ(outcome.reason, c.reason) << c.answer.body;
    }
    EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{c.warning}) << c.answer.body;
    // A revoked sign-in has been refused by the time the attempt ends.
    if (c.signs_out) ++signed_out;
    // The sign-in is shared by all cases, so the count is cumulative: 0 after the first case, 1
    // after the second, and still 1 at the end.
    EXPECT_EQ(sign_in->refusals().size(), signed_out) << c.answer.body;
  }
  EXPECT_EQ(sign_in->refusals(), std::vector<tesk::contract::RefusalReason>{
                                     tesk::contract::RefusalReason::SignInRevoked});
}

TEST_F(LinkConnect, AStalledUpgradeRetriesAtTheDeadline) {
  tesk::log::ScopedCapture logs;
  // The stall is far longer than the 300 ms connect limit, so it is the client's deadline that
  // ends the attempt.
  live.then(LiveAnswer::stall(60s));
  Timing timing;
  timing.connect = 300ms;
  auto outcome = connect(timing);
  EXPECT_EQ(outcome.kind, Connected::Kind::Retry);
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: the live connection did not open in time"});
}

TEST_F(LinkConnect, TokenAndOriginFailuresRetryWithoutDialling) {
  struct Case {
    std::function<void(ScriptedSignIn&)> set;
    Connected::Kind kind;
    std::string warning;
  };
  // The first token literal is in two pieces because a hex escape takes in every hex digit that
  // follows: in one piece, the e would join the escape and give the byte 0x1e.
  const std::vector<Case> cases = {
      {[](ScriptedSignIn& s) { s.set_token("tok\x01" "en"); }, Connected::Kind::Retry,
       "turns: the identity token is not a valid header value"},
      {[](ScriptedSignIn& s) { s.set_token("tok\x7f"); }, Connected::Kind::Retry,
       "turns: the identity token is not a valid header value"},
      {[](ScriptedSignIn& s) { s.set_token("tok\nen"); }, Connected::Kind::Retry,
       "turns: the identity token is not a valid header value"},
      {[](ScriptedSignIn& s) { s.set_token_failure(TokenFailure::Unreachable); }, Connected::Kind::Retry,
       "turns: no token or origin for the live connection: Unreachable"},
      {[](ScriptedSignIn& s) { s.set_token_failure(TokenFailure::SignedOut); }, Connected::Kind::Retry,
       "turns: no token or origin for the live connection: Failed"},
      {[](ScriptedSignIn& s) { s.set_token_failure(TokenFailure::Revoked); }, Connected::Kind::RefusedForGood,
       "turns: the renewal of the identity token was refused"},
      {[](ScriptedSignIn& s) { s.set_origin("ftp://files.example"); }, Connected::Kind::Retry,
       "turns: the service's origin has no scheme for the live connection"},
  };
  for (const auto& c : cases) {
    tesk::log::ScopedCapture logs;
    // The sign-in keeps its state between cases, so all three values are reset before the case
    // changes one of them. Otherwise a failure set earlier would hide the token or origin under
    // test.
    sign_in->set_token("token-1");
    sign_in->set_token_failure(std::nullopt);
    sign_in->set_origin(kit.origin());
    c.set(*sign_in);
    auto outcome = connect();
    EXPECT_EQ(outcome.kind, c.kind) << c.warning;
    if (c.kind == Connected::Kind::RefusedForGood) {
      EXPECT_EQ(outcome.reason, SessionCloseReason::SignInRevoked);
    }
    EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{c.warning});
  }
  // Every case fails while the request is still being prepared, even the one that refuses for
  // good.
  EXPECT_EQ(kit.connections(), 0u);  // nothing was dialled
  // A token renewal refused here refuses the link, but does not sign out again.
  EXPECT_TRUE(sign_in->refusals().empty());
}

TEST_F(LinkConnect, AnUntrustedCertificateRetries) {
  tesk::testkit::TestCa other("Another CA");
  // Replaces the anchors set by the fixture, while the kit goes on presenting a certificate from
  // its own CA.
  trust.ca_pem = other.pem();
  tesk::log::ScopedCapture logs;
  auto outcome = connect();
  EXPECT_EQ(outcome.kind, Connected::Kind::Retry);
  EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{"turns: the live connection did not open"});
  // The TLS handshake fails before any HTTP request is sent, so the endpoint never sees an
  // attempt.
  EXPECT_EQ(live.seen().attempts.size(), 0u);
  EXPECT_TRUE(kit.wait_for_requests(0));
}

// The kit's CA stays trusted here, so the name in the certificate is the only thing that can make
// the attempt fail.
struct WrongHostConnect : LinkFixture {
  WrongHostConnect() : LinkFixture(tesk::testkit::ServiceKit::Options{.names = {"wrong.example"}}) {}
};

TEST_F(WrongHostConnect, ACertificateForAnotherHostRetries) {
  tesk::log::ScopedCapture logs;
  auto outcome = connect();
  EXPECT_EQ(outcome.kind, Connected::Kind::Retry);
  EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{"turns: the live connection did not open"});
  EXPECT_EQ(live.seen().attempts.size(), 0u);
}

// The certificate has to name ::1, or the attempt would fail its host check as in the wrong-host
// test.
struct Ipv6Connect : LinkFixture {
  Ipv6Connect() : LinkFixture(tesk::testkit::ServiceKit::Options{.names = {"::1"}, .ipv6 = true}) {}
};

TEST_F(Ipv6Connect, AnIpv6PeerIsLoggedAsIpv6) {
  tesk::log::ScopedCapture logs;
  auto outcome = connect();
  ASSERT_EQ(outcome.kind, Connected::Kind::Open);
  auto lines = logs->messages("tesk_lib::turns");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("turns: the live connection opened over ipv6, connect ")) << lines[0];
}

// A dual-stack socket shows an IPv4 peer as ::ffff: followed by its IPv4 address. Without this
// mapping such a connection would be logged as IPv6.
TEST(LinkFamily, AnIpv4MappedPeerIsIpv4) {
  EXPECT_EQ(tesk::network::address_family_of("::ffff:10.0.0.1"), tesk::network::AddressFamily::Ipv4);
  EXPECT_EQ(tesk::network::address_family_of("::1"), tesk::network::AddressFamily::Ipv6);
}

// ---- sends ----

struct LinkSends : LinkFixture {
  // Turns with an open socket to the endpoint.
  std::unique_ptr<Turns> open_turns(Timing timing = {}) {
    auto outcome = connect(timing);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_EQ(outcome.kind, Connected::Kind::Open);
    auto turns = std::make_unique<Turns>(live_session(), std::move(timing));
    // Turns starts without a connection, so the test hands it the opened socket itself.
    turns->link.socket = outcome.socket;
    // The client can finish the upgrade before the endpoint has recorded it. With a count of 0
    // this waits for 1; otherwise the count already read is enough.
    EXPECT_TRUE(live.wait_opened(live.seen().opened > 0 ? live.seen().opened : 1));
    return turns;
  }
  // Gives the instant at which the batch was flushed, or nothing if it could not be sent. The
  // argument since is the start of the wait that gets noted on the held turns.
  std::optional<Instant> transmit(Turns& turns, std::vector<Message> messages, Instant since) {
    return run_on(strand, turns.transmit(std::move(messages), since));
  }
  void send_receipts(Turns& turns, std::vector<tesk::turns::WaitingReceipt> receipts, bool resend) {
    run_on(strand, turns.send_receipts(std::move(receipts), resend));
  }
  Frame read(Turns& turns) {
    // Blocks the test thread until a frame or the end of the connection arrives, so the endpoint
    // must be told what to send before this is called.
    return run_on(strand, [](std::shared_ptr<tesk::turns::LiveSocket> s) -> tesk::Async<Frame> {
      auto reading = s->read();
      co_return co_await std::move(reading);
    }(turns.link.socket));
  }
};

TEST_F(LinkSends, ABatchGoesOutInOrderAndItsWaitIsNotedOnEveryHeldTurn) {
  auto turns = open_turns(ticking_timing());
  turns->held[1] = tesk::turns::Held{};
  turns->held[2] = tesk::turns::Held{};
  // Far above the few hours the ticking clock adds during one send, so the new wait must not
  // replace it.
  turns->held[2].longest_send_wait = 1000h;
  const Instant since = turns->now();
  std::vector<Message> batch = {tesk::turns::keep_open(turns->live), Message::frame({0, 0, 0, 0, 0, 0, 1, 2, 0xAB}),
                                tesk::turns::turn_end(session_id, 3, 1)};
  auto flushed = transmit(*turns, batch, since);
  ASSERT_TRUE(flushed);
  // Strictly later, because each clock reading moves on by an hour.
  EXPECT_GT(*flushed, since);
  EXPECT_EQ(turns->held[1].longest_send_wait, *flushed - since);
  EXPECT_EQ(turns->held[2].longest_send_wait, 1000h);  // the larger stays
  ASSERT_TRUE(live.wait_for([](const auto& s) { return s.frames.size() >= 3; }));
  auto frames = live.seen().frames;
  EXPECT_EQ(frames[0].data, batch[0].text);
  EXPECT_TRUE(frames[1].binary);
  // The length is given explicitly because the data starts with zero bytes; without it the string
  // would end at the first one and be empty.
  EXPECT_EQ(frames[1].data, std::string("\0\0\0\0\0\0\x01\x02\xAB", 9));
  EXPECT_EQ(frames[2].data, batch[2].text);
  // An empty batch on a live socket is flushed and changes no wait.
  const auto before = turns->held[1].longest_send_wait;
  // A flush instant still comes back, which tells an empty batch apart from a link that is down.
  EXPECT_TRUE(transmit(*turns, {}, since));
  EXPECT_EQ(turns->held[1].longest_send_wait, before);
}

TEST_F(LinkSends, WithTheLinkDownNothingIsSentAndNoWaitChanges) {
  // Built directly and not through open_turns(), so it has no socket.
  Turns turns(live_session(), ticking_timing());
  turns.held[1] = tesk::turns::Held{};
  EXPECT_FALSE(transmit(turns, {tesk::turns::keep_open(turns.live)}, turns.now()));
  EXPECT_EQ(turns.held[1].longest_send_wait, tesk::turns::Duration{0});
  EXPECT_FALSE(turns.link.down_since);  // dropping unsent messages is no failure
  EXPECT_EQ(kit.connections(), 0u);
}

TEST_F(LinkSends, ASendThatStallsCountsTheOutageFromTheStepsStart) {
  Timing timing = ticking_timing();
  timing.step = 300ms;
  auto turns = open_turns(timing);
  // Held only after the connection is open, since the endpoint has to read the upgrade request
  // first.
  live.hold_reads(true);  // the endpoint stops reading: the client's sends back up
  tesk::log::ScopedCapture logs;
  std::vector<Message> batch;
  // 128 frames of 256 KiB make 32 MiB, meant to be more than the socket buffers take in while
  // nobody reads, so that one send runs into the 300 ms step limit.
  for (int i = 0; i < 128; ++i) batch.push_back(Message::frame(std::vector<std::uint8_t>(256 * 1024, 7)));
  auto flushed = transmit(*turns, std::move(batch), turns->now());
  EXPECT_FALSE(flushed);
  // A failed send gives up the socket, so later batches are not written to a stream that may have
  // been cut inside a frame.
  EXPECT_FALSE(turns->link.socket);
  ASSERT_TRUE(turns->link.down_since);
  ASSERT_TRUE(turns->link.next_attempt);
  // The ticking clock gives every reading its own hour: the outage began at
  // the stuck step, at least an hour before the failure was noted ("now",
  // from which the 1 s back-off counts).
  EXPECT_LE(*turns->link.down_since + 1h, *turns->link.next_attempt - 1s);
  EXPECT_EQ(turns->link.attempts, 1u);
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: a send on the live connection failed: timed out"});
  // The endpoint has to read again before it can notice that the client has gone.
  live.hold_reads(false);
  ASSERT_TRUE(live.wait_for([](const auto& s) { return s.ended == 1; }));
}

TEST_F(LinkSends, ReceiptsWaitForAConnectionUpToTheCap) {
  Turns turns(live_session(), ticking_timing());
  tesk::log::ScopedCapture logs;
  std::vector<tesk::turns::WaitingReceipt> receipts;
  // Six more than the queue holds: 1030 - 1024 = 6 are dropped.
  for (int i = 0; i < 1030; ++i) {
    receipts.emplace_back(Message::of_text("receipt " + std::to_string(i)), turns.now());
  }
  send_receipts(turns, receipts, false);
  ASSERT_EQ(turns.waiting_receipts.size(), 1024u);
  EXPECT_EQ(turns.waiting_receipts.front().first.text, "receipt 0");
  // The queue keeps the earliest receipts and drops the newest, so numbers 1024 to 1029 are the
  // ones lost.
  EXPECT_EQ(turns.waiting_receipts.back().first.text, "receipt 1023");
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: 6 display receipts dropped, with no connection"});
  // A full queue drops every newcomer.
  send_receipts(turns, {{Message::of_text("late"), turns.now()}}, false);
  EXPECT_EQ(turns.waiting_receipts.size(), 1024u);
  EXPECT_EQ(logs->messages("tesk_lib::turns").back(), "turns: 1 display receipts dropped, with no connection");
  // Queued and dropped receipts note no wait; only sending does.
  EXPECT_FALSE(turns.longest_receipt_wait);
  // An empty list does nothing.
  send_receipts(turns, {}, false);
  EXPECT_EQ(logs->messages("tesk_lib::turns").size(), 2u);
}

TEST_F(LinkSends, SentReceiptsNoteHowLongTheOldestWaited) {
  ManualClock clock;
  auto turns = open_turns(clock.timing());
  // The manual clock does not move during the send, so the expected wait can be exact.
  const Instant old = *clock.at - 5s;
  const Instant newer = *clock.at - 2s;
  auto one = tesk::turns::display_receipt(turns->live, {"Card_0123456789abcdefg", ReceiptKind::Shown}, 0);
  auto two = tesk::turns::display_receipt(turns->live, {"Card_0123456789abcdefh", ReceiptKind::Shown}, 0);
  // The older receipt comes second on purpose: the longest wait must come from comparing times, 5
  // s against 2 s, and not from the first entry.
  send_receipts(*turns, {{one, newer}, {two, old}}, false);
  EXPECT_EQ(turns->longest_receipt_wait, std::chrono::nanoseconds(5s));
  EXPECT_TRUE(turns->waiting_receipts.empty());
  ASSERT_TRUE(live.wait_for([](const auto& s) { return s.frames.size() >= 2; }));
  // Receipts leave in the order of the list, not by age.
  EXPECT_EQ(live.seen().texts(), (std::vector<std::string>{one.text, two.text}));
  // A shorter wait later does not lower the longest.
  send_receipts(*turns, {{one, *clock.at - 1s}}, true);
  EXPECT_EQ(turns->longest_receipt_wait, std::chrono::nanoseconds(5s));
}

TEST_F(LinkSends, FramesTheLinkCannotTakeEndTheConnectionOrAreIgnored) {
  auto turns = open_turns();
  // Started after the connection opened, so the line about opening is not among the captured ones.
  tesk::log::ScopedCapture logs;
  // A binary frame from the service is ignored; the link stays up.
  live.send_binary("\x01\x02");
  // An empty result means there is no text to handle. It does not mean the link is down, so the
  // socket is checked separately.
  EXPECT_FALSE(turns->on_frame(read(*turns)));
  EXPECT_TRUE(turns->link.socket);
  live.send_text(R"({"type":"turn_confirmed","turn_number":1})");
  // Text is handed back unchanged; reading the message is left to the caller.
  EXPECT_EQ(turns->on_frame(read(*turns)), R"({"type":"turn_confirmed","turn_number":1})");
  // A message cut in its middle ends the connection; the link goes down with
  // the back-off.
  live.drop_mid_frame();
  auto frame = read(*turns);
  // Only the absence of a text frame is required, so the partial message must not be delivered,
  // whichever kind reports the cut.
  EXPECT_NE(frame.kind, Frame::Kind::Text);
  EXPECT_FALSE(turns->on_frame(frame));
  EXPECT_FALSE(turns->link.socket);
  EXPECT_TRUE(turns->link.down_since);
  // The drop went through the same back-off as a failed connection attempt, so the first delay
  // applies.
  EXPECT_EQ(turns->link.attempts, 1u);
  EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{"turns: the live connection dropped"});
}

TEST_F(LinkSends, TheServicesCloseEndsTheConnection) {
  auto turns = open_turns();
  tesk::log::ScopedCapture logs;
  // 4000 lies in the range WebSocket leaves to applications. The close is still logged and handled
  // as an ordinary drop, without the code or the text.
  live.close(4000, "bye");
  auto frame = read(*turns);
  EXPECT_EQ(frame.kind, Frame::Kind::Closed);
  EXPECT_FALSE(turns->on_frame(frame));
  EXPECT_FALSE(turns->link.socket);
  EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{"turns: the live connection dropped"});
  // The next attempt opens a second connection.
  auto again = connect();
  EXPECT_EQ(again.kind, Connected::Kind::Open);
  // The endpoint's count covers the whole test, so 2 means the first connection and this one.
  EXPECT_TRUE(live.wait_opened(2));
}

}  // namespace
