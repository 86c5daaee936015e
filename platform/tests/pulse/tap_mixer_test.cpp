// The tap's mix on a clock the test moves: streams delivering in callbacks of
// their own, streams falling behind or going quiet, bursts and idle spells.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/src/tap_mixer.hpp"

using tesk::pulse::TapMixer;
using namespace std::chrono_literals;

namespace {

class Mix : public ::testing::Test {
 protected:
  TapMixer::Clock::time_point now{std::chrono::seconds(1000)};
  std::vector<std::vector<float>> ticks;
  TapMixer mixer{[this] { return now; }, [this](const float* f, std::size_t n) { ticks.emplace_back(f, f + n); }};

  void push(std::uint32_t stream, float value, std::size_t frames = 480) {
    std::vector<float> x(frames, value);
    mixer.push(stream, x.data(), x.size());
  }
  // Every frame of tick `i` carries `value`.
  void expect_tick(std::size_t i, float value) {
    ASSERT_LT(i, ticks.size());
    ASSERT_EQ(ticks[i].size(), 480u);
    for (float f : ticks[i]) ASSERT_FLOAT_EQ(f, value) << "tick " << i;
  }
};

// Streams delivering 10 ms each in callbacks of their own, at different points
// of the cycle: one tick per 10 ms, each carrying every stream.
TEST_F(Mix, StreamsInSeparateCallbacksGiveOneTickPerCycleWithAllOfThem) {
  struct Case {
    const char* what;
    std::vector<std::chrono::microseconds> offsets;  // of each stream in the cycle
  };
  const std::vector<Case> cases{
      {"one stream", {0us}},
      {"two streams", {0us, 6000us}},
      {"three streams", {0us, 3000us, 9000us}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ticks.clear();
    TapMixer fresh{[this] { return now; }, [this](const float* f, std::size_t n) { ticks.emplace_back(f, f + n); }};
    const auto start = now;
    for (int cycle = 0; cycle < 100; ++cycle)
      for (std::size_t s = 0; s < c.offsets.size(); ++s) {
        now = start + cycle * 10ms + c.offsets[s];
        std::vector<float> x(480, 0.125f * float(s + 1));
        fresh.push(std::uint32_t(s), x.data(), x.size());
        fresh.pump();
      }
    float all = 0;
    for (std::size_t s = 0; s < c.offsets.size(); ++s) all += 0.125f * float(s + 1);
    // The first cycle's later streams had not delivered when it went out.
    EXPECT_GE(ticks.size(), 99u);
    EXPECT_LE(ticks.size(), 100u);
    for (std::size_t i = 1; i + 1 < ticks.size(); ++i) expect_tick(i, all);
    now = start + 1s;
  }
}

// A stream that stops delivering is waited for no longer than the patience
// while it counts as live, and not at all after the hold.
TEST_F(Mix, AStreamThatGoesQuietHoldsTheTicksBackOnlyBriefly) {
  const auto start = now;
  for (int cycle = 0; cycle < 10; ++cycle) {
    now = start + cycle * 10ms;
    push(1, 0.25f);
    push(2, 0.5f);
    mixer.pump();
  }
  ASSERT_EQ(ticks.size(), 10u);
  // Stream 2 goes quiet: the next tick waits for it.
  now = start + 100ms;
  push(1, 0.25f);
  auto again = mixer.pump();
  EXPECT_EQ(ticks.size(), 10u) << "the tick did not wait for the quiet stream";
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, start + 100ms + TapMixer::patience);
  now = *again;
  mixer.pump();
  ASSERT_EQ(ticks.size(), 11u);
  expect_tick(10, 0.25f);
  // Stream 1 goes on alone; after the hold it is the only one waited for and
  // its ticks go out as it delivers.
  for (int cycle = 11; cycle < 40; ++cycle) {
    now = start + cycle * 10ms + 1ms;
    push(1, 0.25f);
    mixer.pump();
  }
  EXPECT_EQ(ticks.size(), 40u);
  now = start + 400ms + 1ms;
  push(1, 0.25f);
  mixer.pump();
  EXPECT_EQ(ticks.size(), 41u) << "the quiet stream still held the tick back";
  expect_tick(40, 0.25f);
}

// Frames that every stream holds go out at once, however early or bunched;
// they bank no time, so a stream falling behind afterwards is padded on the
// clock.
TEST_F(Mix, ReadyFramesGoOutAtOnceAndBankNoTime) {
  struct Case {
    const char* what;
    std::size_t frames;
    std::size_t ticks;
  };
  // A burst beyond 100 ms keeps its newest 100 ms.
  for (const Case c : {Case{"20 ms at once", 960, 2}, Case{"a burst of 200 ms", 20 * 480, 10}}) {
    SCOPED_TRACE(c.what);
    ticks.clear();
    TapMixer fresh{[this] { return now; }, [this](const float* f, std::size_t n) { ticks.emplace_back(f, f + n); }};
    const auto start = now;
    std::vector<float> x(c.frames, 0.5f);
    fresh.push(1, x.data(), x.size());
    auto next = fresh.pump();
    ASSERT_EQ(ticks.size(), c.ticks);
    for (std::size_t i = 0; i < c.ticks; ++i) expect_tick(i, 0.5f);
    // Nothing more came: the next tick waits its patience from 10 ms ahead,
    // not from the end of what went out.
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, start + 10ms + TapMixer::patience);
    now = *next - 1ms;
    fresh.pump();
    EXPECT_EQ(ticks.size(), c.ticks);
    now = *next;
    fresh.pump();
    EXPECT_EQ(ticks.size(), c.ticks + 1) << "the padded tick did not come on the clock";
    expect_tick(c.ticks, 0.0f);
    now = start + 1s;
  }
}

// A stream far behind the others keeps only the newest 100 ms.
TEST_F(Mix, AStreamHoldsAtMostTheNewestHundredMilliseconds) {
  push(1, 1.0f, 4800);
  push(1, 2.0f, 4800);
  push(2, 0.25f);
  mixer.pump();
  ASSERT_EQ(ticks.size(), 1u);
  expect_tick(0, 2.25f);
}

// With no stream delivering for the hold the mix is idle: nothing is sent,
// what was left goes, and the next frames start the clock afresh.
TEST_F(Mix, AnIdleSpellDropsWhatWasLeftAndRestartsTheClock) {
  const auto start = now;
  push(1, 0.5f, 700);
  mixer.pump();
  ASSERT_EQ(ticks.size(), 1u);
  now = start + TapMixer::hold;
  EXPECT_FALSE(mixer.pump().has_value());
  EXPECT_EQ(ticks.size(), 1u);
  now = start + 5s;
  EXPECT_FALSE(mixer.pump().has_value());
  EXPECT_EQ(ticks.size(), 1u) << "the idle spell was filled";
  push(1, 0.25f);
  mixer.pump();
  ASSERT_EQ(ticks.size(), 2u);
  expect_tick(1, 0.25f);
}

// A removed stream's frames are gone and it is no longer waited for.
TEST_F(Mix, ARemovedStreamLeavesTheMix) {
  push(1, 0.25f);
  push(2, 0.5f, 960);
  mixer.pump();
  ASSERT_EQ(ticks.size(), 1u);
  expect_tick(0, 0.75f);
  mixer.remove(2);
  now += 10ms;
  push(1, 0.25f);
  mixer.pump();
  ASSERT_EQ(ticks.size(), 2u);
  expect_tick(1, 0.25f);
}

}  // namespace
