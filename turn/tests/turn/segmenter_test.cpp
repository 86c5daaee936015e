#include "turn/src/segmenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

// The replacement pair below is matched (malloc/free); GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations made on this thread while counting is switched on,
// so the tests can show that steady audio costs no allocation per frame.
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tesk::turn {
namespace {

using Audio = std::vector<std::int16_t>;

// A frame whose level is exactly `amplitude` (alternating sign).
Audio frame_of(std::int16_t amplitude) {
  Audio f(frame_samples);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = (i % 2) ? amplitude : static_cast<std::int16_t>(-amplitude);
  return f;
}

struct Run {
  std::size_t frames;
  std::int16_t amplitude;
};

std::string token(const Segment& s) {
  if (auto* b = std::get_if<segment::Begin>(&s)) return "B" + std::to_string(b->audio.size());
  if (auto* m = std::get_if<segment::Samples>(&s)) return "S" + std::to_string(m->audio.size());
  if (std::holds_alternative<segment::Pause>(s)) return "P";
  if (std::holds_alternative<segment::Resume>(s)) return "R";
  return "E";
}

// Pushes the runs one frame per call and describes every event with the
// number of the frame (from 1) that produced it; repeats of one token on
// consecutive frames are written once as "token@first-last".
std::string script(Segmenter& seg, const std::vector<Run>& runs) {
  struct Hit {
    std::string token;
    std::size_t first, last;
  };
  std::vector<Hit> hits;
  std::size_t n = 0;
  for (const Run& run : runs) {
    const Audio f = frame_of(run.amplitude);
    for (std::size_t i = 0; i < run.frames; ++i) {
      ++n;
      for (const Segment& s : seg.push(f)) {
        std::string t = token(s);
        if (!hits.empty() && hits.back().token == t && hits.back().last + 1 == n) {
          hits.back().last = n;
        } else {
          hits.push_back({t, n, n});
        }
      }
    }
  }
  std::string out;
  for (const Hit& h : hits) {
    if (!out.empty()) out += ' ';
    out += h.token + "@" + std::to_string(h.first);
    if (h.last != h.first) out += "-" + std::to_string(h.last);
  }
  return out;
}

constexpr std::int16_t loud = 1000;  // voiced against any median of loud frames
constexpr std::int16_t zero = 0;     // digital silence

struct Case {
  const char* name;
  Cut cut;
  std::vector<Run> runs;
  const char* events;
  Segmenter::State after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LevelSequences : public testing::TestWithParam<Case> {};

TEST_P(LevelSequences, GiveTheirEvents) {
  const Case& c = GetParam();
  Segmenter seg = Segmenter::with_cut(c.cut);
  EXPECT_EQ(script(seg, c.runs), c.events);
  EXPECT_EQ(seg.state(), c.after);
}

using S = Segmenter::State;
const Cut standard{};
Cut with(double ratio, double floor, std::size_t hangover = 50) { return Cut{ratio, 1500, floor, hangover}; }

INSTANTIATE_TEST_SUITE_P(
    Table, LevelSequences,
    testing::Values(
        Case{"silence_is_never_voiced", standard, {{500, zero}}, "", S::Idle},
        Case{"silence_after_speech_is_never_voiced", standard, {{60, loud}, {60, zero}, {500, zero}},
             "B13120@41 S320@42-60 P@85 E@110", S::Idle},
        Case{"begin_at_the_41st_frame", standard, {{60, loud}}, "B13120@41 S320@42-60", S::Speaking},
        Case{"forty_frames_are_only_an_onset", standard, {{40, loud}}, "", S::Onset},
        Case{"thirty_frames_then_silence_are_dropped", standard, {{30, loud}, {49, zero}}, "", S::Onset},
        Case{"onset_dropped_at_the_50th_silent_frame", standard, {{30, loud}, {50, zero}}, "", S::Idle},
        Case{"silence_inside_an_onset_is_kept", standard, {{30, loud}, {49, zero}, {1, loud}}, "B25600@80",
             S::Speaking},
        Case{"24_unvoiced_frames_make_no_pause", standard, {{45, loud}, {24, zero}, {1, loud}},
             "B13120@41 S320@42-45 S8000@70", S::Speaking},
        Case{"pause_at_the_25th_then_resume", standard, {{45, loud}, {25, zero}, {1, loud}},
             "B13120@41 S320@42-45 P@70 R@71 S8320@71", S::Speaking},
        Case{"no_end_before_the_50th_unvoiced_frame", standard, {{45, loud}, {49, zero}}, "B13120@41 S320@42-45 P@70",
             S::Speaking},
        Case{"end_at_the_50th_unvoiced_frame_without_its_silence", standard, {{45, loud}, {50, zero}, {30, loud}},
             "B13120@41 S320@42-45 P@70 E@95", S::Onset},
        Case{"a_turn_is_capped_at_1000_frames", standard, {{1100, loud}},
             "B13120@41 S320@42-1000 E@1000 B13120@1041 S320@1042-1100", S::Speaking},
        Case{"the_cap_counts_silent_frames", standard, {{975, loud}, {25, zero}},
             "B13120@41 S320@42-975 E@1000", S::Idle},
        // With a long hangover an onset can outgrow the cap: its Begin is also its End.
        Case{"onset_past_the_cap_begins_and_ends_at_once", with(0.35, 103.6, 2000),
             {{30, loud}, {1500, zero}, {1, loud}}, "B489920@1531 E@1531", S::Idle},
        Case{"hangover_25_never_pauses", with(0.35, 103.6, 25), {{45, loud}, {30, zero}}, "B13120@41 S320@42-45 E@70",
             S::Idle},
        Case{"hangover_26_pauses_then_ends", with(0.35, 103.6, 26), {{45, loud}, {30, zero}},
             "B13120@41 S320@42-45 P@70 E@71", S::Idle},
        Case{"hangover_0_counts_as_1", with(0.35, 103.6, 0), {{30, loud}, {1, zero}, {45, loud}, {1, zero}},
             "B13120@72 S320@73-76 E@77", S::Idle},
        Case{"level_equal_to_the_floor_is_unvoiced", with(0.35, 1000.0), {{60, 1000}}, "", S::Idle},
        Case{"level_above_the_floor_is_voiced", with(0.35, 1000.0), {{60, 1001}}, "B13120@41 S320@42-60", S::Speaking},
        // With a median of 200 and a ratio of 0.5, 100 is exactly at the bar.
        Case{"level_equal_to_ratio_times_median_is_unvoiced", with(0.5, 0.0), {{45, 200}, {24, 100}, {1, 200}},
             "B13120@41 S320@42-45 S8000@70", S::Speaking},
        Case{"level_above_ratio_times_median_is_voiced", with(0.5, 0.0), {{45, 200}, {24, 101}, {1, 200}},
             "B13120@41 S320@42-70", S::Speaking},
        // A level of 1.0 is below the near-silence bar whatever the settings.
        Case{"level_of_one_is_unvoiced", with(0.0, 0.0), {{60, 1}}, "", S::Idle},
        Case{"level_of_two_is_voiced", with(0.0, 0.0), {{60, 2}}, "B13120@41 S320@42-60", S::Speaking},
        // The first frame is its own median: voiced only when ratio x level < level.
        Case{"ratio_one_never_voices", with(1.0, 0.0), {{60, loud}}, "", S::Idle},
        Case{"ratio_just_below_one_voices", with(0.999, 0.0), {{60, loud}}, "B13120@41 S320@42-60", S::Speaking}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Segmenter, DefaultsAndRaisedSettings) {
  const Segmenter d = Segmenter::default_();
  EXPECT_EQ(d.ratio(), 0.35);
  EXPECT_EQ(d.lookback(), 1500u);
  EXPECT_EQ(d.floor(), 103.6);
  EXPECT_EQ(d.hangover(), 50u);
  EXPECT_EQ(d.state(), Segmenter::State::Idle);
  EXPECT_FALSE(d.voiced());
  EXPECT_EQ(d.levels_kept(), 0u);

  const Segmenter z = Segmenter::with_cut(Cut{0.5, 0, 10.0, 0});
  EXPECT_EQ(z.lookback(), 1u);
  EXPECT_EQ(z.hangover(), 1u);
}

TEST(Segmenter, SamplesWaitForAWholeFrame) {
  Segmenter seg;
  const Audio f = frame_of(loud);
  EXPECT_TRUE(seg.push(std::span(f).first(319)).empty());
  EXPECT_EQ(seg.waiting(), 319u);
  EXPECT_EQ(seg.levels_kept(), 0u);
  EXPECT_TRUE(seg.push(std::span(f).last(1)).empty());
  EXPECT_EQ(seg.waiting(), 0u);
  EXPECT_EQ(seg.levels_kept(), 1u);
  EXPECT_TRUE(seg.voiced());

  EXPECT_TRUE(seg.push({}).empty());
  EXPECT_EQ(seg.levels_kept(), 1u);

  const Audio block(1600, 0);
  seg.push(block);
  EXPECT_EQ(seg.levels_kept(), 6u);
  EXPECT_EQ(seg.waiting(), 0u);
  seg.push(std::span(block).first(1000));
  EXPECT_EQ(seg.levels_kept(), 9u);
  EXPECT_EQ(seg.waiting(), 40u);
}

TEST(Segmenter, LevelRingHoldsOnlyTheLookback) {
  Segmenter seg = Segmenter::with_cut(Cut{0.35, 4, 103.6, 50});
  const Audio f = frame_of(loud);
  for (int i = 0; i < 10; ++i) seg.push(f);
  EXPECT_EQ(seg.levels_kept(), 4u);
}

// The median looks back ten frames only: once ten loud frames have passed,
// the quiet past is forgotten and the same middling level no longer passes.
TEST(Segmenter, MedianFollowsTheLookback) {
  const Cut cut{0.5, 10, 0.0, 50};
  Segmenter seg = Segmenter::with_cut(cut);
  const Audio quiet = frame_of(300), loud_frame = frame_of(1000), mid = frame_of(400);
  for (int i = 0; i < 45; ++i) seg.push(quiet);
  ASSERT_EQ(seg.state(), Segmenter::State::Speaking);
  seg.push(mid);
  EXPECT_TRUE(seg.voiced());  // 400 > 0.5 x 300
  for (int i = 0; i < 10; ++i) seg.push(loud_frame);
  seg.push(mid);
  EXPECT_FALSE(seg.voiced());  // 400 < 0.5 x 1000
}

TEST(Segmenter, BlocksMergeSamplesAndNeverRepeatThem) {
  Segmenter seg;
  const Audio f = frame_of(loud);
  Audio block;
  for (int i = 0; i < 5; ++i) block.insert(block.end(), f.begin(), f.end());
  std::vector<std::string> calls;
  for (int b = 0; b < 12; ++b) {
    std::string t;
    for (const Segment& s : seg.push(block)) t += token(s) + " ";
    calls.push_back(t);
  }
  for (int b = 0; b < 8; ++b) EXPECT_EQ(calls[b], "") << b;
  EXPECT_EQ(calls[8], "B13120 S1280 ");
  for (int b = 9; b < 12; ++b) EXPECT_EQ(calls[b], "S1600 ") << b;
}

// A turn's audio is its onset from the first voiced frame, then every frame
// up to the last voiced one, silences inside included, trailing silence
// excluded; every sample arrives unchanged.
TEST(Segmenter, TurnAudioIsTheInputFromOnsetToLastVoicedFrame) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> voice(-3000, 3000), hush(-40, 40);
  Audio input;
  auto add = [&](std::size_t frames, bool voiced) {
    for (std::size_t i = 0; i < frames * frame_samples; ++i) {
      input.push_back(static_cast<std::int16_t>(voiced ? voice(rng) : hush(rng)));
    }
  };
  add(10, false);
  add(100, true);
  add(30, false);  // a pause inside the turn
  add(70, true);
  add(60, false);  // ends the turn
  const std::size_t first = 10 * frame_samples, last = (10 + 100 + 30 + 70) * frame_samples;

  Segmenter seg;
  Audio turn;
  std::vector<std::string> kinds;
  // Odd-sized pieces, so frames straddle calls.
  for (std::size_t at = 0; at < input.size(); at += 777) {
    const std::size_t n = std::min<std::size_t>(777, input.size() - at);
    for (Segment& s : seg.push(std::span(input).subspan(at, n))) {
      kinds.push_back(token(s).substr(0, 1));
      if (auto* b = std::get_if<segment::Begin>(&s)) turn.insert(turn.end(), b->audio.begin(), b->audio.end());
      if (auto* m = std::get_if<segment::Samples>(&s)) turn.insert(turn.end(), m->audio.begin(), m->audio.end());
    }
  }
  ASSERT_EQ(turn.size(), last - first);
  EXPECT_TRUE(std::equal(turn.begin(), turn.end(), input.begin() + first));
  EXPECT_EQ(kinds.front(), "B");
  EXPECT_EQ(kinds.back(), "E");
  // One pause inside the turn, resumed; one in the final silence, before the end.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "P"), 2);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "R"), 1);
}

TEST(Segmenter, FinishInEachState) {
  const Audio f = frame_of(loud);
  {
    Segmenter seg;
    seg.push(std::span(f).first(100));
    EXPECT_TRUE(seg.finish().empty());
    EXPECT_EQ(seg.waiting(), 0u);
    EXPECT_EQ(seg.state(), Segmenter::State::Idle);
  }
  {
    Segmenter seg;
    for (int i = 0; i < 20; ++i) seg.push(f);
    ASSERT_EQ(seg.state(), Segmenter::State::Onset);
    EXPECT_TRUE(seg.finish().empty());
    EXPECT_EQ(seg.state(), Segmenter::State::Idle);
  }
  {
    Segmenter seg;
    for (int i = 0; i < 50; ++i) seg.push(f);
    for (int i = 0; i < 10; ++i) seg.push(frame_of(0));  // pending silence is dropped
    seg.push(std::span(f).first(200));
    ASSERT_EQ(seg.state(), Segmenter::State::Speaking);
    const auto out = seg.finish();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<segment::End>(out[0]));
    EXPECT_EQ(seg.state(), Segmenter::State::Idle);
    EXPECT_EQ(seg.waiting(), 0u);
    EXPECT_EQ(seg.levels_kept(), 60u);  // the levels survive
    EXPECT_TRUE(seg.finish().empty());  // a second finish has nothing to end

    // Pushing again starts over from idle, with a fresh onset.
    EXPECT_EQ(script(seg, {{41, loud}}), "B13120@41");
  }
}

template <class F>
std::size_t allocations_in(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

TEST(Segmenter, SteadyAudioAllocatesNothingPerFrame) {
  Segmenter seg;
  const Audio silence(1600, 0);
  const Audio hush(1600, 30);  // above 1.0: the median is computed, still unvoiced
  Audio speech;
  for (int i = 0; i < 5; ++i) {
    const Audio f = frame_of(loud);
    speech.insert(speech.end(), f.begin(), f.end());
  }
  for (int i = 0; i < 400; ++i) seg.push(hush);  // the level ring is full
  EXPECT_EQ(allocations_in([&] {
              for (int i = 0; i < 50; ++i) seg.push(silence);
              for (int i = 0; i < 50; ++i) seg.push(hush);
            }),
            0u);
  for (int i = 0; i < 10; ++i) seg.push(speech);
  ASSERT_EQ(seg.state(), Segmenter::State::Speaking);
  // One output list and one Samples per 100 ms block, not per frame.
  std::vector<Segment> out;
  EXPECT_EQ(allocations_in([&] { out = seg.push(speech); }), 2u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<segment::Samples>(out[0]).audio.size(), 1600u);
}

}  // namespace
}  // namespace tesk::turn
