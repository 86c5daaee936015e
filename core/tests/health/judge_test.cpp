// The capture health judge, fed with explicit instants.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/health.hpp"

namespace {

using namespace std::chrono_literals;
using tesk::contract::MicrophoneHealth;
using tesk::contract::TargetHealth;
using tesk::health::CaptureHealth;
using tesk::health::HealthStates;
using tesk::health::Instant;

// Lies 1000 s after the clock's zero instant, so evidence at offset 0 can't be mistaken for a
// default-constructed instant.
const Instant t0 = Instant{} + 1000s;

// Turns an offset into an instant of the judge's clock. No test here reads the real time, so 30 s
// thresholds are checked without waiting and exactly to the millisecond.
Instant at(std::chrono::milliseconds offset) { return t0 + offset; }

// Evidence set at offsets from t0 (nothing when absent), judged once at `now`.
struct Case {
  std::string name;
  std::optional<std::chrono::milliseconds> microphone_silent;
  std::optional<std::chrono::milliseconds> counterpart_silent;
  std::optional<std::chrono::milliseconds> packets_stopped;
  // Without this instant the output leads to no verdict: the row with nothing known stays healthy
  // although its output is inactive.
  std::optional<std::chrono::milliseconds> activity_changed;
  bool output_active;
  std::chrono::milliseconds now;
  MicrophoneHealth microphone;
  TargetHealth target;
};

TEST(CaptureHealthJudge, TableAtAndJustOverEachThreshold) {
  using M = MicrophoneHealth;
  using T = TargetHealth;
  const auto none = std::nullopt;
  // A state turns bad only when more than the threshold has passed: 30000 ms is still healthy,
  // 30001 ms is not. An inactive output alone gives AppSilent, whatever the other evidence.
  // CaptureBroken needs an active output, a silent counterpart and stopped packets, and counts
  // from the latest of the three instants: with 0, 10000 and 5000 ms the count starts at 10000, so
  // 40000 is healthy and 40001 broken. The microphone is judged apart from all this.
  const std::vector<Case> cases = {
      {"nothing known", none, none, none, none, false, 100000ms, M::Healthy, T::Healthy},
      {"microphone silent exactly 30 s", 0ms, none, none, none, false, 30000ms, M::Healthy, T::Healthy},
      {"microphone silent 30.001 s", 0ms, none, none, none, false, 30001ms, M::Silent, T::Healthy},
      {"microphone silence starting after now", 5000ms, none, none, none, false, 0ms, M::Healthy, T::Healthy},
      {"inactive output exactly 30 s", none, none, none, 0ms, false, 30000ms, M::Healthy, T::Healthy},
      {"inactive output 30.001 s", none, none, none, 0ms, false, 30001ms, M::Healthy, T::AppSilent},
      {"inactive output whatever the counterpart", none, 0ms, 0ms, 0ms, false, 30001ms, M::Healthy, T::AppSilent},
      {"active, silent, packets flowing", none, 0ms, none, 0ms, true, 100000ms, M::Healthy, T::Healthy},
      {"active, packets stopped, counterpart heard", none, none, 0ms, 0ms, true, 100000ms, M::Healthy, T::Healthy},
      {"all three, exactly 30 s after the latest", none, 0ms, 10000ms, 5000ms, true, 40000ms, M::Healthy,
       T::Healthy},
      {"all three, 30.001 s after the latest", none, 0ms, 10000ms, 5000ms, true, 40001ms, M::Healthy,
       T::CaptureBroken},
      {"latest is the activity change", none, 0ms, 0ms, 20000ms, true, 50000ms, M::Healthy, T::Healthy},
      {"latest is the activity change, just over", none, 0ms, 0ms, 20000ms, true, 50001ms, M::Healthy,
       T::CaptureBroken},
      {"latest is the counterpart silence", none, 25000ms, 0ms, 0ms, true, 55000ms, M::Healthy, T::Healthy},
      {"latest is the counterpart silence, just over", none, 25000ms, 0ms, 0ms, true, 55001ms, M::Healthy,
       T::CaptureBroken},
      {"both at once", 0ms, none, none, 0ms, false, 31000ms, M::Silent, T::AppSilent},
  };
  for (const auto& c : cases) {
    // A new judge for each row, since a judge remembers its last pair and answers only when the
    // pair changes.
    CaptureHealth health(30s);
    // Keeps "no evidence" as nullopt; turning it into an instant would start a silence that never
    // happened.
    auto instant = [](std::optional<std::chrono::milliseconds> o) -> std::optional<Instant> {
      if (!o) return std::nullopt;
      return at(*o);
    };
    // The evidence is written straight into the fields, so a row can combine instants freely
    // without finding a sequence of blocks and readings that produces them.
    health.microphone_silent_since = instant(c.microphone_silent);
    health.counterpart_silent_since = instant(c.counterpart_silent);
    health.packets_stopped_since = instant(c.packets_stopped);
    health.activity_changed_at = instant(c.activity_changed);
    health.output_active = c.output_active;
    auto judged = health.judge(at(c.now));
    const HealthStates expected{c.microphone, c.target};
    // The last judged pair is there even when judge() had nothing new to say, so rows that stay
    // healthy can be checked too.
    EXPECT_EQ(health.last_judged(), expected) << c.name;
    // Only a pair other than healthy and healthy is news to a fresh judge.
    EXPECT_EQ(judged.has_value(), !(expected == HealthStates{})) << c.name;
  }
}

TEST(CaptureHealthJudge, TheSamePairAnswersOnce) {
  CaptureHealth health(30s);
  // False means that nothing was heard in the block, which starts the silent run at offset 0.
  health.microphone_block(false, at(0ms));
  EXPECT_EQ(health.judge(at(10000ms)), std::nullopt);  // healthy, as it was
  auto first = health.judge(at(30001ms));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->microphone, MicrophoneHealth::Silent);
  // The microphone is still silent, but that was already told, so a caller that passes on each
  // answer does not repeat itself.
  EXPECT_EQ(health.judge(at(30002ms)), std::nullopt);
  EXPECT_EQ(health.judge(at(90000ms)), std::nullopt);
  // Heard again: healthy is news once.
  health.microphone_block(true, at(90001ms));
  auto back = health.judge(at(90001ms));
  ASSERT_TRUE(back);
  // A default HealthStates is the healthy pair, the same one a new judge starts from.
  EXPECT_EQ(*back, HealthStates{});
  EXPECT_EQ(health.judge(at(90002ms)), std::nullopt);
}

TEST(CaptureHealthJudge, EvidenceUpdatesKeepTheStartOfARun) {
  CaptureHealth health(30s);
  // A silent run starts at its first block; later silent blocks keep it.
  health.microphone_block(false, at(0ms));
  health.microphone_block(false, at(20000ms));
  // Had the second block moved the start to 20000 ms, a steady stream of silent blocks would push
  // the threshold ahead of itself and silence would never be reported.
  EXPECT_EQ(health.microphone_silent_since, at(0ms));
  health.counterpart_block(false, at(1000ms));
  health.counterpart_block(false, at(2000ms));
  health.packets_flowing(false, at(3000ms));
  health.packets_flowing(false, at(4000ms));
  // Each kind of evidence keeps its own start: the stopped packets at 3000 ms leave the
  // counterpart's 1000 ms alone.
  EXPECT_EQ(health.counterpart_silent_since, at(1000ms));
  EXPECT_EQ(health.packets_stopped_since, at(3000ms));
  // A heard counterpart block ends both its silence and the stopped packets.
  health.counterpart_block(true, at(5000ms));
  EXPECT_EQ(health.counterpart_silent_since, std::nullopt);
  EXPECT_EQ(health.packets_stopped_since, std::nullopt);
  // Stops the packets once more, because the heard block above has already cleared them; otherwise
  // the next step would have nothing to end.
  health.packets_flowing(false, at(6000ms));
  health.packets_flowing(true, at(7000ms));
  EXPECT_EQ(health.packets_stopped_since, std::nullopt);
  // A heard microphone block ends its run.
  health.microphone_block(true, at(8000ms));
  EXPECT_EQ(health.microphone_silent_since, std::nullopt);
}

TEST(CaptureHealthJudge, OutputTurningActiveAgainResets) {
  CaptureHealth health(30s);
  // The first reading counts as a change even though there is nothing to compare it with, so its
  // instant is recorded.
  health.output_reading(false, at(0ms));
  health.output_reading(false, at(10000ms));  // unchanged: the change time stays
  EXPECT_EQ(health.activity_changed_at, at(0ms));
  // Counted from the first inactive reading at 0 ms and not from the repeated one at 10000 ms,
  // which would be healthy until 40000 ms.
  auto silent = health.judge(at(30001ms));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->target, TargetHealth::AppSilent);

  // The counterpart is silent and packets stopped long ago; the application
  // plays again: healthy at once, broken only a threshold after the change.
  health.counterpart_block(false, at(1000ms));
  health.packets_flowing(false, at(2000ms));
  // Turning active moves the change time to 40000 ms, now the latest of the three instants, so the
  // old silence and the stopped packets have to wait for a new threshold.
  health.output_reading(true, at(40000ms));
  EXPECT_EQ(health.activity_changed_at, at(40000ms));
  auto healthy = health.judge(at(40000ms));
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->target, TargetHealth::Healthy);
  // Exactly 30 s after the change, so still healthy and no news. One millisecond later the same
  // evidence gives the broken capture.
  EXPECT_EQ(health.judge(at(70000ms)), std::nullopt);
  auto broken = health.judge(at(70001ms));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->target, TargetHealth::CaptureBroken);
}

TEST(CaptureHealthJudge, OnlyMagnitudesOverOneAreHeard) {
  // Samples of -1, 0 and 1 count as silence, so a signal that only flickers around zero isn't
  // taken for sound.
  const std::array<std::int16_t, 5> quiet{-1, 0, 1, 0, -1};
  // One sample of magnitude 2 is enough, on either side of zero and wherever it stands in the
  // block.
  const std::array<std::int16_t, 3> loud_low{0, -2, 0};
  const std::array<std::int16_t, 2> loud_high{1, 2};
  // The lowest 16-bit value has no positive counterpart in 16 bits, so its magnitude must be taken
  // in a wider type to come out as 32768.
  const std::array<std::int16_t, 1> extreme{-32768};
  EXPECT_FALSE(CaptureHealth::heard(quiet));
  EXPECT_TRUE(CaptureHealth::heard(loud_low));
  EXPECT_TRUE(CaptureHealth::heard(loud_high));
  EXPECT_TRUE(CaptureHealth::heard(extreme));
}

TEST(CaptureHealthJudge, ThresholdFromMilliseconds) {
  // The number is taken as milliseconds and the boundary stays strict: silence from 0 ms is still
  // healthy at 1500 and reported at 1501.
  auto health = CaptureHealth::of_millis(1500);
  EXPECT_EQ(health.threshold(), std::chrono::milliseconds(1500));
  health.microphone_block(false, at(0ms));
  EXPECT_EQ(health.judge(at(1500ms)), std::nullopt);
  EXPECT_TRUE(health.judge(at(1501ms)));
}

}  // namespace
