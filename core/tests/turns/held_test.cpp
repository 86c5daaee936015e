// Held turns: numbering, what goes on the wire, the hold limits, losses and
// the re-announcement after a reconnect.
#include <gtest/gtest.h>

#include <numeric>

#include "base/src/log.hpp"
#include "core/tests/buffer/fixture.hpp"
#include "turns_fixture.hpp"

namespace {

using namespace turns_test;
using tesk::contract::TurnLossReason;
using tesk::contract::TurnOrigin;
using tesk::turns::Channel;
using tesk::turns::FileAudio;
using tesk::turns::Held;
using tesk::turns::MemoryAudio;
using tesk::turns::Turns;
namespace seg = tesk::turn::segment;

// 13,120 samples are eight packets of 1600 and a rest of 320. That rest lets the tests see what
// the encoder still holds when a turn pauses or ends.
std::vector<tesk::turn::Segment> begin(std::size_t samples = 13120) { return {seg::Begin{tone(samples)}}; }
// End carries no data; it acts on whatever turn is current on the channel it is handed to.
std::vector<tesk::turn::Segment> end() { return {seg::End{}}; }

// Both channels draw from one sequence of numbers. The counter moves when a turn begins, never
// when it ends, so the steps must run in this order on one Turns.
TEST(HeldTurns, NumbersAreSharedAcrossChannelsAndTheCounterFollows) {
  Turns turns(live_session(41));
  struct Step {
    Channel channel;
    std::vector<tesk::turn::Segment> segments;
    std::vector<std::string> texts;
    // The value expected after the step, which is the number the next turn will get.
    std::uint64_t counter;
  };
  const std::vector<Step> steps = {
      {Channel::Rep, begin(), {"turn_start 41 rep live"}, 42},
      {Channel::Counterpart, begin(), {"turn_start 42 counterpart live"}, 43},
      {Channel::Rep, end(), {"turn_end 41"}, 43},
      {Channel::Rep, begin(), {"turn_start 43 rep live"}, 44},
      {Channel::Counterpart, end(), {"turn_end 42"}, 44},
      {Channel::Counterpart, {seg::End{}}, {}, 44},  // no current turn: nothing
  };
  for (const auto& step : steps) {
    auto out = turns.segments(step.channel, step.segments);
    EXPECT_EQ(texts_of(out), step.texts);
    // `next_turn_counter` is reached through a pointer and must show the same value as `next_turn`
    // after each step; a counter that lagged could lead to a number being given twice.
    EXPECT_EQ(turns.next_turn_counter->load(), step.counter);
    EXPECT_EQ(turns.next_turn, step.counter);
  }
  // Turns 41 and 42 have ended. Turn 43 has a number but is still running, so it does not count
  // yet.
  EXPECT_EQ(turns.last_turn_number(), 42u);
  // Index 0 is the rep channel and index 1 the counterpart.
  EXPECT_EQ(turns.current[0], 43u);
  EXPECT_FALSE(turns.current[1]);
}

TEST(HeldTurns, ALiveTurnGoesOutAsStartFramesAndEnd) {
  Turns turns(live_session());
  auto out = turns.segments(Channel::Rep, begin(13120));
  // 13,120 samples: eight full packets, 320 wait in the encoder.
  EXPECT_EQ(kinds(out), (std::vector<std::string>{"turn_start 1 rep live", "audio 1", "audio 1", "audio 1", "audio 1",
                                                  "audio 1", "audio 1", "audio 1", "audio 1"}));
  EXPECT_EQ(out[0].text,
            R"({"type":"turn_start","session_id":"Sess_ion-0123456789abc","epoch":3,"turn_number":1,"channel":"rep","origin":"live"})");
  // The second argument starts the tone where the first 13,120 samples stopped. The 320 waiting
  // samples and these 1600 make 1920: one packet goes out and 320 wait again.
  auto more = turns.segments(Channel::Rep, {seg::Samples{tone(1600, 13120)}});
  EXPECT_EQ(kinds(more), std::vector<std::string>{"audio 1"});
  auto ended = turns.segments(Channel::Rep, end());
  // The flushed tail (320 + 0 samples) and the end.
  EXPECT_EQ(kinds(ended), (std::vector<std::string>{"audio 1", "turn_end 1"}));
  const Held& h = turns.held.at(1);
  EXPECT_TRUE(h.ended);
  // The encoder is flushed and then let go at the end, so an ended turn that waits for its
  // confirmation holds just its packets.
  EXPECT_FALSE(h.encoder);
  const auto& packets = std::get<MemoryAudio>(h.audio).packets;
  // Sent packets are kept for a repeat after a reconnect: eight from Begin, one from the further
  // samples and one from the flush.
  ASSERT_EQ(packets.size(), 10u);
  // The last packet states its real length. Counting it as 1600 would make the turn too long in
  // the log and in the hold limit.
  EXPECT_EQ(packets.back().samples, 320);
  std::uint64_t bytes = 0;
  for (const auto& p : packets) bytes += p.bytes.size() + 8;
  // The running total must equal the payloads plus 8 bytes a packet, the same sum that a fresh
  // count gives.
  EXPECT_EQ(h.bytes, bytes);
  EXPECT_EQ(h.counted, 10u);
  EXPECT_EQ(turns.last_turn_number(), 1u);
}

// An eager end and its withdrawal concern a turn that the service hears live, so they are sent for
// a live turn and left out for one of origin "buffer".
TEST(HeldTurns, EagerEndAndResumeOnlyForALiveTurnInMemory) {
  Turns turns(live_session());
  turns.segments(Channel::Rep, begin());
  auto paused = turns.segments(Channel::Rep, {seg::Pause{}});
  // The encoder's 320 waiting samples are flushed first.
  EXPECT_EQ(kinds(paused), (std::vector<std::string>{"audio 1", "turn_eager_end 1"}));
  // The pause has already emptied the encoder, so Resume has a message to send and no audio before
  // it.
  EXPECT_EQ(texts_of(turns.segments(Channel::Rep, {seg::Resume{}})), std::vector<std::string>{"turn_resumed 1"});
  // A turn of origin "buffer" (begun while offline, kept in memory) says nothing.
  turns.files.offline = true;
  // This Turns was built without a session buffer, so the offline turn stays in memory but still
  // takes the origin "buffer".
  turns.segments(Channel::Counterpart, begin());
  EXPECT_EQ(turns.held.at(2).origin, TurnOrigin::Buffer);
  auto quiet = turns.segments(Channel::Counterpart, {seg::Pause{}, seg::Resume{}});
  EXPECT_EQ(texts_of(quiet), std::vector<std::string>{});
}

// An ended memory turn of `samples` samples.
Held memory_turn(std::uint64_t samples, bool ended = true) {
  Held h;
  h.epoch = 3;
  h.ended = ended;
  tesk::turns::Packets packets;
  // Full packets of 1600 come first and the rest last: 1 sample gives one packet of 1. The minimum
  // keeps the count within 16 bits before the cast.
  while (samples > 0) {
    const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(samples, 1600));
    packets.push_back(packet(n));
    samples -= n;
  }
  h.audio = MemoryAudio{std::move(packets)};
  return h;
}

// The limit is 1,920,000 samples in memory, two minutes at 16 samples a millisecond. Passing it
// gives up the oldest ended turn, not the largest and not one still being spoken.
TEST(HeldTurns, TheMemoryLimitKeepsExactlyItsSamplesAndOneMoreDropsTheOldestEnded) {
  tesk::log::ScopedCapture logs;
  Turns turns(live_session());
  turns.held[1] = memory_turn(160'000);
  turns.held[2] = memory_turn(1'760'000);  // newer and far larger
  // Segments with an empty list still check the limits, which lets the test place turns in `held`
  // directly and then trigger the check.
  EXPECT_TRUE(turns.segments(Channel::Rep, {}).empty());  // 1,920,000: at the limit
  EXPECT_FALSE(turns.held.at(1).lost);
  // The single sample brings the total to 1,920,001. It belongs to a turn that has not ended, so
  // another turn has to make room for it.
  turns.held[3] = memory_turn(1, /*ended=*/false);  // one sample more, still spoken
  auto out = turns.segments(Channel::Rep, {});
  EXPECT_EQ(kinds(out), std::vector<std::string>{"turn_lost 1 hold_exceeded"});
  EXPECT_EQ(turns.held.at(1).lost, TurnLossReason::HoldExceeded);
  // The packets are freed, but the entry remains so that the loss can be announced again.
  EXPECT_TRUE(std::get<MemoryAudio>(turns.held.at(1).audio).packets.empty());
  // Dropping turn 1 leaves 1,760,001 samples, which is under the limit, so the check stops there
  // and turn 2 survives.
  EXPECT_FALSE(turns.held.at(2).lost);
  EXPECT_FALSE(turns.held.at(3).lost);
  EXPECT_EQ(logs->messages("tesk_lib::turns"), std::vector<std::string>{"turns: turn 1 declared lost: HoldExceeded"});
  // A turn still being spoken is never given up, however large.
  Turns speaking(live_session());
  speaking.held[1] = memory_turn(3'000'000, /*ended=*/false);
  EXPECT_TRUE(speaking.segments(Channel::Rep, {}).empty());
}

// Turns in files have a limit of their own, 19,200,000 samples. Turn 2 holds 1,000,000 samples in
// memory and would break it if both kinds were added together.
TEST(HeldTurns, TheFileLimitCountsFileSamplesOnly) {
  Turns turns(live_session());
  Held in_file;
  in_file.ended = true;
  // The first two values are packets and samples: 12,000 packets of 1600 are exactly 19,200,000
  // samples, or 20 minutes.
  in_file.audio = FileAudio{12000, 19'200'000, 0, 0, false, false};
  turns.held[1] = std::move(in_file);
  turns.held[2] = memory_turn(1'000'000);
  EXPECT_TRUE(turns.segments(Channel::Rep, {}).empty());
  Held more;
  more.ended = true;
  // One more sample in a second file passes the limit, and again the oldest ended turn is the one
  // given up.
  more.audio = FileAudio{1, 1, 0, 0, false, false};
  turns.held[3] = std::move(more);
  EXPECT_EQ(kinds(turns.segments(Channel::Rep, {})), std::vector<std::string>{"turn_lost 1 hold_exceeded"});
}

TEST(HeldTurns, ALostTurnTakesNoMoreAudioAndEndsSilently) {
  Turns turns(live_session());
  turns.segments(Channel::Rep, begin());
  // `declare` returns the message to send, or nothing if the turn is not held or is already lost.
  // The caller sends it.
  auto lost = turns.declare(1, TurnLossReason::Refused);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->text,
            R"({"type":"turn_lost","session_id":"Sess_ion-0123456789abc","epoch":3,"turn_number":1,"reason":"refused"})");
  // The first reason stands; a second loss for the same turn gives no message.
  EXPECT_FALSE(turns.declare(1, TurnLossReason::HoldExceeded));  // once
  EXPECT_TRUE(turns.segments(Channel::Rep, {seg::Samples{tone(3200)}}).empty());
  EXPECT_TRUE(turns.segments(Channel::Rep, end()).empty());
  // The end of a lost turn is dropped along with its audio, so `ended` stays false and the turn
  // never becomes the last turn number.
  EXPECT_FALSE(turns.held.at(1).ended);
  EXPECT_EQ(turns.last_turn_number(), 0u);
  EXPECT_FALSE(turns.declare(9, TurnLossReason::Refused));  // not held
}

// After a reconnect each held turn is told from its beginning. The setup leaves one turn in each
// state: 1 ended, 2 running, 3 lost and 4 in a file.
TEST(HeldTurns, EverythingHeldIsAnnouncedAgainInTurnOrder) {
  Turns turns(live_session());
  turns.segments(Channel::Rep, begin());
  turns.segments(Channel::Counterpart, begin());
  turns.segments(Channel::Rep, end());
  turns.segments(Channel::Rep, begin());
  turns.declare(3, TurnLossReason::HoldExceeded);
  Held in_file;
  // This turn is placed by hand, since a Turns without a session buffer writes no files.
  in_file.audio = FileAudio{3, 4800, 0, 0, false, false};
  turns.held[4] = std::move(in_file);
  auto out = turns.everything_held();
  std::vector<std::string> expected = {"turn_start 1 rep live"};
  // Nine packets: eight from Begin and the 320 samples that the end flushed.
  for (int i = 0; i < 9; ++i) expected.push_back("audio 1");
  expected.push_back("turn_end 1");
  expected.push_back("turn_start 2 counterpart live");
  // Turn 2 is still being spoken. Its last 320 samples are in the encoder, so it has eight packets
  // and no end.
  for (int i = 0; i < 8; ++i) expected.push_back("audio 2");
  // A lost turn is announced by its loss alone, with no start and no audio before it.
  expected.push_back("turn_lost 3 hold_exceeded");
  EXPECT_EQ(kinds(out), expected);  // the file turn goes up with the upload
}

// A number once taken is never given again, even if the turn could not start. The service is told
// that turn 7 is lost, so the gap between 6 and 8 is explained.
TEST(HeldTurns, ATurnWhoseEncoderDoesNotOpenUsesUpItsNumber) {
  tesk::log::ScopedCapture logs;
  Turns turns(live_session(7));
  // A set `open_encoder` replaces the usual way of opening the encoder, which makes the failure
  // repeatable.
  turns.open_encoder = [] {
    return std::expected<tesk::wire_audio::TurnEncoder, tesk::wire_audio::EncoderError>(std::unexpected(
        tesk::wire_audio::EncoderError{tesk::wire_audio::EncoderError::Step::Create, -7}));
  };
  auto out = turns.segments(Channel::Rep, begin());
  EXPECT_EQ(kinds(out), std::vector<std::string>{"turn_lost 7 hold_exceeded"});
  EXPECT_EQ(turns.next_turn_counter->load(), 8u);
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            (std::vector<std::string>{"turns: the encoder of turn 7 did not open: Other",
                                      "turns: turn 7 declared lost: HoldExceeded"}));
  // Its audio and end are dropped; the next turn takes the next number.
  EXPECT_TRUE(turns.segments(Channel::Rep, {seg::Samples{tone(3200)}, seg::End{}}).empty());
  // Clearing the function brings back the usual opening, so the next turn gets an encoder again.
  turns.open_encoder = nullptr;
  EXPECT_EQ(texts_of(turns.segments(Channel::Rep, begin())), std::vector<std::string>{"turn_start 8 rep live"});
  // After a reconnect the service hears of it again.
  EXPECT_EQ(texts_of(turns.everything_held()).front(), "turn_lost 7 hold_exceeded");
}

TEST(HeldTurns, ReleaseRemovesTheTurn) {
  Turns turns(live_session());
  turns.segments(Channel::Rep, begin());
  // `release` hands the removed turn to the caller, which can still read its details, and returns
  // nothing for a turn that is not held.
  auto released = turns.release(1);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->channel, Channel::Rep);
  EXPECT_TRUE(turns.held.empty());
  EXPECT_FALSE(turns.release(1));
  // Audio of the released turn's channel is dropped until the next Begin.
  EXPECT_TRUE(turns.segments(Channel::Rep, {seg::Samples{tone(3200)}}).empty());
}

// Whatever ends the capture, the sink is called once, the readers are stopped and the running turn
// gets its end. The rows differ in the cause and therefore in the interruption and the warning.
TEST(HeldTurns, TheEndOfTheCaptureInterruptsOnceAndEndsBothChannels) {
  struct Case {
    tesk::capture::CaptureEvent event;
    tesk::session::Interruption interruption;
    std::string warning;
  };
  std::vector<Case> cases;
  cases.push_back({tesk::capture::event::TargetEnded{}, tesk::session::Interruption::TargetLost,
                   "turns: the capture lost its target"});
  cases.push_back({tesk::capture::event::Failed{Channel::Rep, "no device"},
                   tesk::session::Interruption::MicrophoneFailed, "turns: the capture of Rep failed: no device"});
  cases.push_back({tesk::capture::event::Failed{Channel::Counterpart, "tap gone"},
                   tesk::session::Interruption::AppAudioFailed,
                   "turns: the capture of Counterpart failed: tap gone"});
  for (auto& c : cases) {
    tesk::log::ScopedCapture logs;
    Turns turns(live_session());
    std::vector<tesk::session::Interruption> seen;
    int readers_stopped = 0;
    turns.interruption_sink = [&](tesk::session::Interruption i) { seen.push_back(i); };
    turns.stop_readers = [&] { ++readers_stopped; };
    // Speech on the rep channel: a turn under way.
    for (int i = 0; i < 10; ++i) turns.capture(tesk::capture::event::Block{Channel::Rep, tone(1600, i * 1600)});
    // The ten blocks, one second of tone, must have begun a turn. Without it there would be no end
    // to see below, hence the ASSERT.
    ASSERT_TRUE(turns.current[0]);
    auto out = turns.capture(c.event);
    // No turn is running on the counterpart channel, so ending both channels sends a single end.
    EXPECT_EQ(texts_of(out), std::vector<std::string>{"turn_end 1"});
    EXPECT_EQ(seen, std::vector<tesk::session::Interruption>{c.interruption});
    EXPECT_TRUE(turns.capture_over);
    EXPECT_EQ(readers_stopped, 1);
    EXPECT_EQ(logs->messages("tesk_lib::turns").front(), c.warning);
    // A second end does not call the sink again.
    turns.capture(tesk::capture::event::TargetEnded{});
    EXPECT_EQ(seen.size(), 1u);
  }
}

// Blocks count as evidence once `capture_health` exists. The sink is then called when the
// judgement changes and not for each block.
TEST(HeldTurns, BlocksFeedTheHealthJudgeOnceItHasBegun) {
  tesk::log::ScopedCapture logs;
  // The clock reads this shared value, so the test moves time itself and never waits.
  auto at = std::make_shared<tesk::turns::Instant>(tesk::turns::Instant{} + 1000h);
  tesk::turns::Timing timing;
  timing.clock = [at] { return *at; };
  Turns turns(live_session(), timing);
  std::vector<tesk::health::HealthStates> judged;
  turns.health_sink = [&](const tesk::health::HealthStates& s) { judged.push_back(s); };
  const std::vector<std::int16_t> silence(1600, 0);
  // Not begun: no evidence.
  turns.capture(tesk::capture::event::Block{Channel::Rep, silence});
  turns.capture_health.emplace(10s);
  turns.capture(tesk::capture::event::Block{Channel::Rep, silence});
  *at += 11s;
  // The clock stands 11 s after the judge began, and no sound was heard in between, so this block
  // brings the first report.
  turns.capture(tesk::capture::event::Block{Channel::Rep, silence});
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].microphone, tesk::contract::MicrophoneHealth::Silent);
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            std::vector<std::string>{"turns: the health of the capture of the session Sess_ion-0123456789abc: "
                                     "target Healthy, microphone Silent"});
  // Heard again.
  turns.capture(tesk::capture::event::Block{Channel::Rep, tone(1600)});
  // One block of sound is enough to turn the microphone healthy again.
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(judged[1].microphone, tesk::contract::MicrophoneHealth::Healthy);
  // The rep channel's packets events are ignored.
  turns.capture(tesk::capture::event::Packets{Channel::Rep, false});
  EXPECT_FALSE(turns.capture_health->packets_stopped_since);
  turns.capture(tesk::capture::event::Packets{Channel::Counterpart, false});
  // The time is taken from the same clock, so it equals `*at` exactly. It is set for the
  // counterpart channel alone.
  EXPECT_EQ(turns.capture_health->packets_stopped_since, *at);
}

// No confirmation arrives, so nothing is released and the limit alone has to hold memory down. The
// speech passes through the real turn detection, not through turns placed by hand.
TEST(HeldTurns, HalfAnHourOfSpeechWithNoConfirmationStaysWithinTheMemoryLimit) {
  tesk::log::ScopedCapture logs;
  Turns turns(live_session());
  std::uint64_t lost = 0;
  std::uint64_t most = 0;
  // 30 minutes of one channel: 4 s of tone, 1.5 s of silence, again and again.
  const std::size_t blocks = 30 * 60 * 10;
  for (std::size_t b = 0; b < blocks; ++b) {
    // A round has 55 blocks: 40 of tone, or 4 s, and 15 of silence, or 1.5 s. The silence is what
    // lets a turn end and so become one that can be dropped.
    const bool speaking = (b % 55) < 40;
    std::vector<std::int16_t> block = speaking ? tone(1600, b * 1600) : std::vector<std::int16_t>(1600, 0);
    auto out = turns.capture(tesk::capture::event::Block{Channel::Counterpart, std::move(block)});
    // The comparison is a bool, so each message that declares a turn lost adds one.
    for (const auto& k : kinds(out)) lost += k.find("hold_exceeded") != std::string::npos;
    std::uint64_t in_memory = 0;
    std::uint64_t current = 0;
    for (const auto& [turn, h] : turns.held) {
      if (h.lost) {
        EXPECT_TRUE(std::get<MemoryAudio>(h.audio).packets.empty());
        continue;
      }
      std::uint64_t samples = 0;
      for (const auto& p : std::get<MemoryAudio>(h.audio).packets) samples += p.samples;
      in_memory += samples;
      // The samples of a turn still running are counted apart, because such a turn cannot be
      // dropped.
      if (!h.ended) current += samples;
    }
    // The sum may pass the limit by no more than the running turn. This is checked after each
    // block, so even a brief excess would show.
    ASSERT_LE(in_memory, tesk::turns::memory_hold_limit + current) << b;
    most = std::max(most, in_memory);
  }
  EXPECT_GT(lost, 0u);
  // Without this check the bound above would also hold if turns were given up far too early.
  // 1,800,000 lies 120,000 samples below the limit.
  EXPECT_GT(most, 1'800'000u);  // the limit was reached, not avoided
}

// ---- turns in files ----

struct HeldFiles : tesk::buffer::test::BufferTest {
  // `offline` is set before any turn begins, since a turn's place and origin are settled when it
  // starts.
  Turns offline_turns() {
    Turns turns(live_session(), {}, tesk::buffer::SessionBuffer::of(root, live_session()));
    turns.files.offline = true;
    return turns;
  }
  // The session's own folder under the root; the buffer creates it with the first file and removes
  // it with the last.
  std::filesystem::path mine() const { return root / turns_test::session_id; }
};

TEST_F(HeldFiles, ATurnBegunOfflineGoesToItsFileAndSendsNothing) {
  Turns turns = offline_turns();
  auto out = turns.segments(Channel::Rep, begin());
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(std::holds_alternative<FileAudio>(turns.held.at(1).audio));
  // Eight packets with 12,800 samples are in the file. The other 320 of the 13,120 wait in the
  // encoder and are not counted yet.
  EXPECT_EQ(std::get<FileAudio>(turns.held.at(1).audio), (FileAudio{8, 12800, 0, 0, false, false}));
  // The turn joins the upload queue as soon as its file exists, not when it ends.
  EXPECT_EQ(turns.files.upload_queue, std::deque<std::uint64_t>{1});
  EXPECT_TRUE(turns.files.files_written);
  EXPECT_EQ(turns.held.at(1).origin, TurnOrigin::Buffer);
  // More speech is appended to the file; its end sends nothing (the upload does).
  EXPECT_TRUE(turns.segments(Channel::Rep, {seg::Samples{tone(3200, 13120)}}).empty());
  EXPECT_TRUE(turns.segments(Channel::Rep, end()).empty());
  const auto& file = std::get<FileAudio>(turns.held.at(1).audio);
  // 320 waiting samples and 3200 new ones make 3520: two packets and a rest of 320, which the end
  // flushes. With the first eight that is 11.
  EXPECT_EQ(file.packets, 11u);
  EXPECT_TRUE(turns.held.at(1).ended);
  auto read = turns.files.buffer()->read_all(1, Channel::Rep);
  ASSERT_TRUE(read);
  // Reading the file back shows that the count in memory agrees with what was written.
  EXPECT_EQ(read->size(), 11u);
  // The turn has ended, but its end has not been sent, so it is not the last turn number yet.
  EXPECT_EQ(turns.last_turn_number(), 0u);
  EXPECT_EQ(turns.on_disk(), std::vector<std::uint64_t>{1});
}

TEST_F(HeldFiles, ReleasingTheLastFileTurnDeletesTheFolder) {
  Turns turns = offline_turns();
  turns.segments(Channel::Rep, begin());
  ASSERT_TRUE(std::filesystem::exists(mine()));
  // No other turn has a file, so releasing this one takes the folder with it and clears
  // `files_written`.
  turns.release(1);
  EXPECT_FALSE(std::filesystem::exists(mine()));
  EXPECT_FALSE(turns.files.files_written);
}

// When an append fails, the turn is read back from its file to go on in memory. Here the file is
// gone, so both steps fail and the loss is the last resort.
TEST_F(HeldFiles, AFileThatCanNeitherTakeMoreNorBeReadIsDeclaredLost) {
  tesk::log::ScopedCapture logs;
  Turns turns = offline_turns();
  turns.segments(Channel::Rep, begin());
  // The file's name is made of the turn number and the channel.
  std::filesystem::remove(mine() / "1-rep.pcm");
  auto out = turns.segments(Channel::Rep, {seg::Samples{tone(1600, 13120)}});
  EXPECT_EQ(kinds(out), std::vector<std::string>{"turn_lost 1 hold_exceeded"});
  // The order of the lines shows the path: the append, then the reading back, then the loss.
  EXPECT_EQ(logs->messages("tesk_lib::turns"),
            (std::vector<std::string>{"turns: turn 1 goes back to memory, its file was not appended to: NotFound",
                                      "turns: the file of turn 1 does not read: NotFound",
                                      "turns: turn 1 declared lost: HoldExceeded"}));
  EXPECT_FALSE(std::filesystem::exists(mine()));
}

// A turn whose first write fails has lost nothing yet, so it stays in memory and is sent at once,
// though it began offline and keeps the origin "buffer".
TEST_F(HeldFiles, AFailedFirstWriteKeepsTheTurnInMemoryAndSendsIt) {
  tesk::log::ScopedCapture logs;
  Turns turns = offline_turns();
  // A plain file where the session folder should be.
  std::filesystem::create_directories(root);
  // A file with the folder's name keeps the folder from being created, so the first write is bound
  // to fail.
  tesk::buffer::test::write_text(mine(), "in the way");
  auto out = turns.segments(Channel::Rep, begin());
  EXPECT_EQ(texts_of(out), std::vector<std::string>{"turn_start 1 rep buffer"});
  EXPECT_TRUE(std::holds_alternative<MemoryAudio>(turns.held.at(1).audio));
  ASSERT_FALSE(logs->messages("tesk_lib::turns").empty());
  // Only the start is compared, because the error at the end of the line may differ with the
  // system.
  EXPECT_TRUE(logs->messages("tesk_lib::turns").front().starts_with(
      "turns: turn 1 stays in memory, its file was not written: "));
  // A turn that stayed in memory must not be queued, as there is no file to upload.
  EXPECT_TRUE(turns.files.upload_queue.empty());
}

TEST(HeldTurnsDeadline, TheWriteDeadlineIsTheLastContactPlusCeilingAndPassWait) {
  // Checked through the record the file's creation writes.
  auto root = tesk::buffer::test::make_temp_folder() / "buffer";
  // The key's state is shared by the whole process, so it is cleared before a key kept in memory
  // is set up and cleared again at the end.
  tesk::buffer::protection::testing::reset();
  tesk::buffer::protection::keep_key_in(std::make_shared<tesk::MemoryVault>());
  Turns turns(live_session(), {}, tesk::buffer::SessionBuffer::of(root, live_session()));
  turns.files.last_contact = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000));
  // `write_new` is called directly, so the record comes from creating the file alone, with no
  // speech and no limits involved.
  ASSERT_TRUE(turns.write_new(1, Channel::Rep, {packet(1600)}));
  auto record = tesk::buffer::record_of(root, session_id);
  ASSERT_TRUE(record);
  // The last contact at 1,000,000 ms plus 1,200,000 ms, or 20 minutes for the ceiling and the pass
  // wait together.
  EXPECT_EQ(record->deadline_ms, 2'200'000u);
  tesk::buffer::protection::testing::reset();
  // The root is a folder inside the temporary one, so the parent is removed to leave nothing
  // behind.
  std::filesystem::remove_all(root.parent_path());
}

}  // namespace
