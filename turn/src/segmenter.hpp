// Cuts one channel of 16 kHz mono audio into turns of speech.
//
// Audio is judged per frame of 320 samples (20 ms): a frame is voiced when its
// level is above a fixed floor and above a fraction of the median level of the
// recent past. A three-state machine (idle, onset, speaking) then decides when
// a run of voiced frames is a turn, when a silence inside it is a pause and
// when the turn is over. The segmenter knows nothing of sessions, encoding or
// the network; it turns samples into a list of `Segment` events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace tesk::turn {

inline constexpr std::size_t frame_samples = 320;  // 20 ms at 16 kHz

// The settings of a segmenter.
struct Cut {
  // Fraction of the median level that a frame must exceed.
  double ratio = 0.35;
  // Number of frame levels kept for the median (1500 = 30 s). 0 counts as 1.
  std::size_t lookback = 1500;
  // Absolute level, in 16-bit sample units, that a frame must exceed (about
  // 50 dB below full scale).
  double floor = 103.6;
  // Consecutive unvoiced frames that end a turn or drop an onset (50 = 1 s).
  // 0 counts as 1.
  std::size_t hangover = 50;
};

namespace segment {
// A turn begins; carries every sample of the onset, from its first voiced
// frame up to and including the frame that confirmed it.
struct Begin {
  std::vector<std::int16_t> audio;
  bool operator==(const Begin&) const = default;
};
// More samples of the current turn.
struct Samples {
  std::vector<std::int16_t> audio;
  bool operator==(const Samples&) const = default;
};
// The speaker has been silent for a while inside the turn.
struct Pause {
  bool operator==(const Pause&) const = default;
};
// Speech resumes after a `Pause`.
struct Resume {
  bool operator==(const Resume&) const = default;
};
// The turn is over.
struct End {
  bool operator==(const End&) const = default;
};
}  // namespace segment

using Segment = std::variant<segment::Begin, segment::Samples, segment::Pause, segment::Resume, segment::End>;

// One channel's cutter. Not thread-safe: one owner feeds it.
class Segmenter {
 public:
  enum class State { Idle, Onset, Speaking };

  // A segmenter with the default `Cut` (0.35, 1500, 103.6, 50).
  Segmenter() : Segmenter(Cut{}) {}
  // Same as the default constructor; `default` itself is a keyword.
  static Segmenter default_() { return Segmenter(Cut{}); }
  // A segmenter with the given settings: idle, no samples waiting, no levels.
  static Segmenter with_cut(const Cut& cut) { return Segmenter(cut); }
  explicit Segmenter(const Cut& cut);

  // Appends samples (any number, possibly none), processes every frame that
  // becomes complete, in order, and returns this call's events. Samples that
  // do not complete a frame wait for the next call.
  std::vector<Segment> push(std::span<const std::int16_t> samples);

  // Ends the channel's current activity: the samples waiting for a frame are
  // discarded; a turn under way ends (one `End`, its trailing silence
  // discarded); an onset is dropped silently. The state becomes idle; the level
  // history is kept.
  std::vector<Segment> finish();

  // Observers, for callers and tests.
  State state() const { return state_; }
  bool voiced() const { return voiced_; }
  std::size_t waiting() const { return frame_.size(); }
  std::size_t levels_kept() const { return levels_count_; }
  double ratio() const { return ratio_; }
  std::size_t lookback() const { return lookback_; }
  double floor() const { return floor_; }
  std::size_t hangover() const { return hangover_; }

 private:
  // One complete frame (frame_ holds frame_samples samples). `frames_after`
  // is how many further complete frames this call will process, so that a
  // new `Samples` event can be sized once for everything it will gather.
  void on_frame(std::vector<Segment>& out, std::size_t frames_after);
  double frame_level() const;
  void keep_level(double level);
  bool voiced_test(double level);
  void emit_samples(std::vector<Segment>& out, std::size_t frames_after);
  void to_idle();

  double ratio_;
  std::size_t lookback_;
  double floor_;
  std::size_t hangover_;

  std::vector<std::int16_t> frame_;  // the frame being filled, < 320 between calls

  // Ring of the last `lookback_` levels. It grows up to lookback_ entries and
  // then wraps; `levels_next_` is where the next level goes.
  std::vector<double> levels_;
  std::size_t levels_next_ = 0;
  std::size_t levels_count_ = 0;
  std::vector<double> scratch_;  // reused for the median

  State state_ = State::Idle;
  bool voiced_ = false;
  std::uint64_t frames_ = 0;         // Onset and Speaking: frames since the onset's first frame
  std::uint64_t silent_ = 0;         // Onset: consecutive unvoiced frames at the end
  bool paused_ = false;              // Speaking: a Pause went out for the current silence
  std::vector<std::int16_t> onset_;  // Onset: every sample since the first voiced frame
  std::vector<std::int16_t> pending_;  // Speaking: the unvoiced frames since the last voiced one
};

}  // namespace tesk::turn
