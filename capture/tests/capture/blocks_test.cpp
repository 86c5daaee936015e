// Block assembly, the first channel of interleaved input, and the loop rules:
// silence filling on wall-clock time and the dropped-packet warning.
#include <gtest/gtest.h>

#include <limits>
#include <numeric>

#include "base/src/log.hpp"
#include "capture/src/blocks.hpp"
#include "fixture.hpp"

using namespace tesk::capture;
using tesk::capture::testing::Recorded;
using std::chrono::milliseconds;

// Each pushed value equals its index, so block order and the kept sample can be read from the
// values alone. With 1601 samples pushed, indexes 0 to 1599 leave at once as one block and index
// 1600 stays buffered.
TEST(BlockAssembler, DeliversWholeBlocksOnlyAndKeepsTheRest) {
  Recorded recorded;
  Delivery delivery(recorded.sink());
  BlockAssembler assembler(Channel::Counterpart);
  std::vector<std::int16_t> samples(1601);
  std::iota(samples.begin(), samples.end(), 0);
  assembler.push(samples, delivery);
  auto events = recorded.events();
  ASSERT_EQ(events.size(), 1u);
  auto& block = std::get<event::Block>(events[0]);
  EXPECT_EQ(block.channel, Channel::Counterpart);
  ASSERT_EQ(block.samples.size(), 1600u);
  EXPECT_EQ(block.samples.back(), 1599);
  EXPECT_EQ(assembler.buffered(), 1u);

  // 1599 more complete the second block, which starts with the kept sample.
  assembler.push(std::vector<std::int16_t>(1599, 7), delivery);
  events = recorded.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Block>(events[1]).samples.front(), 1600);
  EXPECT_EQ(assembler.buffered(), 0u);
}

TEST(FirstChannel, TakesEveryNthValue) {
  std::vector<float> stereo(2 * 512);
  // The second channel holds only -1, so one value taken from it would fail the comparison. The
  // even indexes run up to 1022, which a float holds exactly.
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? float(i) : -1.0f;
  auto first = first_channel(stereo.data(), stereo.size(), 2);
  ASSERT_EQ(first.size(), 512u);
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], float(2 * i));

  // A channel count of zero gives an empty result instead of a division by zero. An incomplete
  // last frame is dropped: of 7 values in 3 channels, the 7th starts a third frame and is left
  // out.
  EXPECT_TRUE(first_channel(stereo.data(), stereo.size(), 0).empty());
  EXPECT_EQ(first_channel(stereo.data(), 5, 1).size(), 5u);
  EXPECT_EQ(first_channel(stereo.data(), 7, 3).size(), 2u);  // floor(7 / 3)
}

TEST(SilenceFilling, KeepsTheChannelOnWallClockTimeAcrossAStall) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* what;
    milliseconds normal;  // samples came for this long
    milliseconds gap;     // then nothing for this long
    std::uint64_t zeros;  // zeros added by the pass after the gap
  };
  // At 16 samples per millisecond, 1250 ms expects 20000 samples and 16000 came, so 4000 zeros are
  // added. The 5 s stall expects 96000 and is short by 80000, of which only 16000 are filled. A
  // 200 ms pause lacks 3200 samples and is still left alone.
  const Case cases[] = {
      {"a short pause is not filled", milliseconds(1000), milliseconds(200), 0},
      {"250 ms without samples", milliseconds(1000), milliseconds(250), 4000},
      {"a 5 s stall adds at most 1 s", milliseconds(1000), milliseconds(5000), 16000},
      {"a device that never delivered", milliseconds(0), milliseconds(300), 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorded recorded;
    Delivery delivery(recorded.sink());
    BlockAssembler assembler(Channel::Rep);
    LoopState loop(t0);
    // The device that never delivered skips take_samples, so the loop has only its start time t0
    // to measure the gap from.
    if (c.normal.count() > 0) {
      std::vector<std::int16_t> audio(std::size_t(c.normal.count()) * 16, 1);
      take_samples(loop, audio, t0 + c.normal, assembler, delivery);
    }
    auto now = t0 + c.normal + c.gap;
    EXPECT_EQ(fill_silence(loop, now, assembler, delivery), c.zeros);
    if (c.zeros > 0) {
      // Total jumps to the wall-clock count even where fewer zeros were added.
      EXPECT_EQ(loop.total, expected_samples(now - t0));
    }
    // No sample may be lost or counted twice: whole blocks plus the buffered rest must equal the
    // input plus the zeros. For the 250 ms case that is 20000 samples, 12 blocks of 1600 and 800
    // buffered.
    std::uint64_t delivered = 0;
    for (const auto& e : recorded.events()) delivered += std::get<event::Block>(e).samples.size();
    EXPECT_EQ(delivered + assembler.buffered(), std::uint64_t(c.normal.count()) * 16 + c.zeros);
  }
}

TEST(SilenceFilling, ZerosArriveInPiecesOfAtMostOneBlock) {
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Recorded recorded;
  Delivery delivery(recorded.sink());
  BlockAssembler assembler(Channel::Rep);
  LoopState loop(t0);
  take_samples(loop, std::vector<std::int16_t>(100, 5), t0, assembler, delivery);  // a partial block first
  // After 2 s the count should be 32000 and only 100 samples came, so the shortfall of 31900 is
  // cut to 16000 by the fill limit.
  fill_silence(loop, t0 + milliseconds(2000), assembler, delivery);
  auto events = recorded.events();
  ASSERT_EQ(events.size(), 10u);  // 100 + 16000 samples: ten whole blocks
  auto& first = std::get<event::Block>(events[0]).samples;
  // The zeros continue the partial block right after its 100 real samples; they neither start a
  // new block nor replace what was buffered.
  EXPECT_EQ(first[99], 5);
  EXPECT_EQ(first[100], 0);
  EXPECT_EQ(assembler.buffered(), 100u);
}

TEST(SilenceFilling, TheExpectedCountIsFloorOfMicroseconds) {
  EXPECT_EQ(expected_samples(std::chrono::seconds(1)), 16000u);
  // 62 microseconds are 0.992 of a sample and 63 are 1.008, so the step from 0 to 1 lies between
  // them.
  EXPECT_EQ(expected_samples(std::chrono::microseconds(62)), 0u);
  EXPECT_EQ(expected_samples(std::chrono::microseconds(63)), 1u);
  EXPECT_EQ(expected_samples(std::chrono::nanoseconds(62999)), 0u);  // whole microseconds first
  // The longest duration is about 9.2e15 microseconds; multiplying that by 16000 first would
  // exceed 64 bits.
  EXPECT_EQ(expected_samples(Clock::duration::max()), 147573952589676u);  // no overflow on the way
}

// The caller keeps the returned total and passes it back in. The second call with 44 logs nothing,
// and the step to 50 reports the difference of 6, not the total.
TEST(DroppedPackets, WarnOncePerChange) {
  tesk::log::ScopedCapture logs;
  std::uint64_t seen = 0;
  seen = report_dropped(Channel::Rep, "tesk_capture::macos::microphone", 44, seen);
  seen = report_dropped(Channel::Rep, "tesk_capture::macos::microphone", 44, seen);
  seen = report_dropped(Channel::Rep, "tesk_capture::macos::microphone", 50, seen);
  EXPECT_EQ(seen, 50u);
  EXPECT_EQ(logs->messages("tesk_capture::macos::microphone"),
            (std::vector<std::string>{"rep: 44 packets were dropped, the queue was full",
                                      "rep: 6 packets were dropped, the queue was full"}));
}
