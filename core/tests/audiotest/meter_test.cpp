// The level of a block, the meter's throttle and heard flag, and the test
// sink's events with their window form.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "fakes.hpp"

namespace audiotest {
namespace {

using audio_test::AudioTestEvent;
using audio_test::ChannelLevel;
using audio_test::Ended;
using audio_test::EndReason;
using audio_test::Meter;
using audio_test::Running;
using std::chrono::milliseconds;
using Samples = std::vector<std::int16_t>;

// With the default n a block holds 1600 samples, which is 100 ms at the 16000 per second that
// sine() uses. The meter is told the time separately, so a block's length doesn't move its clock.
Samples constant(std::int16_t value, std::size_t n = 1600) { return Samples(n, value); }
// A block of alternating ±a: its power is (a / 32768)².
Samples square(std::int16_t a) {
  // The sign flips at each index, so the square of every sample is a² and the mean needs no
  // rounding. Negation happens in int and is cast back, which fits for the positive values used
  // here.
  Samples s(1600);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2) ? std::int16_t(-a) : a;
  return s;
}
// 400 Hz at 16000 samples per second is 40 samples a period, so 1600 samples hold 40 whole periods
// and the mean square is amplitude² / 2. At 32767 that is about -3.01 dB. A larger amplitude would
// not fit in 16 bits.
Samples sine(double amplitude) {
  Samples s(1600);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = std::int16_t(std::lround(amplitude * std::sin(2.0 * std::numbers::pi * 400.0 * double(i) / 16000.0)));
  return s;
}

// The level is the mean power against 32768², in decibels, rounded to a whole number and held
// within -90 to 0. For example 116 / 32768 gives 20·log10(0.00354) = -49.02, so -49.
TEST(Meter, TheLevelOfABlock) {
  struct Case {
    const char* what;
    Samples samples;
    std::int32_t level;
  };
  // The rows for 109 and 110 sit on either side of -49.5 and pin rounding to the nearest, not
  // truncation. Silence and an empty block have no logarithm and must still give -90. A single 1
  // among 1600 samples works out near -122 dB and meets the same floor.
  const Case cases[] = {
      {"silence", constant(0), -90},
      {"no samples", {}, -90},
      {"every sample at -32768 is 0, never above", constant(-32768), 0},
      {"a full-scale sine", sine(32767.0), -3},
      {"a half-scale square: -6.02 rounds to -6", square(16384), -6},
      {"power of -49.02 dB", square(116), -49},
      {"power of -49.56 dB rounds to -50", square(109), -50},
      {"power of -49.48 dB rounds to -49", square(110), -49},
      {"far below -90 is -90, never lower", [] { Samples s(1600, 0); s[7] = 1; return s; }(), -90},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace is what tells a failing row apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(audio_test::level_of(c.samples), c.level);
  }
}

// The rows feed one meter in order, so each depends on those before it. At 100 ms the microphone's
// maximum is max(-6, -50) = -6 and the counterpart's is max(-50, -49) = -49. Inserting or moving a
// row changes the expected events after it.
TEST(Meter, OneEventPerHundredMillisecondsWithTheLoudestBlockSince) {
  struct Step {
    bool counterpart;
    Samples block;
    // An offset from t0 and not from the previous row; it may go backwards.
    int at_ms;
    // nullopt means observe must return nothing for this block, though the block still counts
    // towards the next event.
    std::optional<Running> event;
  };
  const Samples loud = square(16384);  // -6
  const Samples heard = square(116);   // -49
  const Samples quiet = square(104);   // -50
  const std::vector<Step> steps = {
      // The first block publishes at once; the counterpart has had nothing yet.
      {false, heard, 0, Running{{-49, true}, ChannelLevel{-90, false}}},
      // 50 ms later: only the pending maxima rise.
      {false, loud, 50, std::nullopt},
      {true, quiet, 60, std::nullopt},
      {true, heard, 99, std::nullopt},
      // 100 ms after the last event: the maxima since, each channel its own.
      {false, quiet, 100, Running{{-6, true}, ChannelLevel{-49, true}}},
      // A channel with no block since repeats its last level; heard stays.
      {true, constant(0), 250, Running{{-6, true}, ChannelLevel{-90, true}}},
      {false, constant(0), 350, Running{{-90, true}, ChannelLevel{-90, true}}},
      // A clock that reads earlier counts as no time.
      {false, loud, 300, std::nullopt},
      {false, quiet, 450, Running{{-6, true}, ChannelLevel{-90, true}}},
  };
  Meter meter(true);
  // The meter gets its time from the caller, so the test needs no sleeping and the differences
  // between the rows are exact.
  const auto t0 = Meter::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    auto event = meter.observe(s.counterpart, s.block, t0 + milliseconds(s.at_ms));
    if (s.event) {
      // Stops the test before the dereference below if no event came.
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(std::get<Running>(*event), *s.event);
    } else {
      EXPECT_FALSE(event.has_value());
    }
  }
}

// With false the counterpart is absent from the event, which differs from a silent counterpart at
// -90. Its blocks also leave the throttle alone: the one at t0 doesn't hold back the microphone's
// first event 10 ms later.
TEST(Meter, AMicrophoneOnlyMeterIgnoresTheOtherChannel) {
  Meter meter(false);
  const auto t0 = Meter::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(meter.observe(true, square(16384), t0).has_value());
  auto first = meter.observe(false, constant(0), t0 + milliseconds(10));
  ASSERT_TRUE(first.has_value());
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<Running>(*first), (Running{{-90, false}, std::nullopt}));
  // 490 ms after the last event the throttle is open, so the empty result comes from the channel
  // alone.
  EXPECT_FALSE(meter.observe(true, square(16384), t0 + milliseconds(500)).has_value());
  auto later = meter.observe(false, square(16384), t0 + milliseconds(600));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(std::get<Running>(*later), (Running{{-6, true}, std::nullopt}));
}

// The dumped text is compared, so the order of the keys is pinned as well as the values. A missing
// counterpart is written as null and not left out.
TEST(Meter, TheWindowFormOfTheEvents) {
  struct Case {
    AudioTestEvent event;
    const char* json;
  };
  const Case cases[] = {
      {Running{{-12, true}, ChannelLevel{-90, false}},
       R"({"state":"running","rep":{"level_dbfs":-12,"heard":true},"counterpart":{"level_dbfs":-90,"heard":false}})"},
      {Running{{0, false}, std::nullopt}, R"({"state":"running","rep":{"level_dbfs":0,"heard":false},"counterpart":null})"},
      {Ended{EndReason::TargetLost}, R"({"state":"ended","reason":"target_lost"})"},
      {Ended{EndReason::MicrophoneFailed}, R"({"state":"ended","reason":"microphone_failed"})"},
      {Ended{EndReason::AppAudioFailed}, R"({"state":"ended","reason":"app_audio_failed"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(audio_test::to_json(c.event).dump(), c.json);
}

TEST(TestSink, BlocksAreMeteredAndEndsBecomeEndedEvents) {
  struct Case {
    const char* what;
    capture::CaptureEvent event;
    // nullopt means the event publishes nothing at all.
    std::optional<AudioTestEvent> published;
  };
  const Case cases[] = {
      {"a microphone block", capture::event::Block{capture::Channel::Rep, square(116)},
       AudioTestEvent{Running{{-49, true}, ChannelLevel{-90, false}}}},
      {"packets flowing or not", capture::event::Packets{capture::Channel::Counterpart, false}, std::nullopt},
      {"the target ended", capture::event::TargetEnded{}, AudioTestEvent{Ended{EndReason::TargetLost}}},
      {"the microphone failed", capture::event::Failed{capture::Channel::Rep, "x"},
       AudioTestEvent{Ended{EndReason::MicrophoneFailed}}},
      {"the app's audio failed", capture::event::Failed{capture::Channel::Counterpart, "y"},
       AudioTestEvent{Ended{EndReason::AppAudioFailed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink and a new meter per row, so an earlier row's throttle can't swallow this row's
    // event.
    auto sink = std::make_shared<RecordingSink>();
    auto deliver = test_sink(sink, true);
    deliver(c.event);
    auto events = sink->events();
    if (c.published) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], *c.published);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // Blocks that come quickly after one another publish once.
  auto sink = std::make_shared<RecordingSink>();
  auto deliver = test_sink(sink, false);
  // deliver takes no time argument, so the single event relies on the five calls falling within
  // one 100 ms interval.
  for (int i = 0; i < 5; ++i) deliver(capture::event::Block{capture::Channel::Rep, constant(0)});
  EXPECT_EQ(sink->events().size(), 1u);
}

}  // namespace
}  // namespace audiotest
