#include "turn/src/segmenter.hpp"

#include <algorithm>
#include <cmath>

namespace tesk::turn {
namespace {

// A turn needs an onset of more than this many frames.
constexpr std::uint64_t onset_frames = 40;
// A turn lasts at most this many frames (20 s), counted from its onset's first.
constexpr std::uint64_t turn_frames = 1000;
// A Pause needs this many unvoiced frames already pending (480 ms)...
constexpr std::size_t pause_pending = 24 * frame_samples;
// ...and a hangover longer than this, so that a Pause can come before the End.
constexpr std::size_t pause_hangover = 25;
// Reservations made up front are bounded; a larger lookback or hangover grows
// on first use and then keeps its capacity.
constexpr std::size_t reserve_cap = std::size_t{1} << 16;

}  // namespace

Segmenter::Segmenter(const Cut& cut)
    : ratio_(cut.ratio),
      lookback_(std::max<std::size_t>(cut.lookback, 1)),
      floor_(cut.floor),
      hangover_(std::max<std::size_t>(cut.hangover, 1)) {
  frame_.reserve(frame_samples);
  levels_.reserve(std::min(lookback_, reserve_cap));
  scratch_.reserve(std::min(lookback_, reserve_cap));
  // Pending never outgrows the hangover, nor a whole turn.
  pending_.reserve(std::min<std::size_t>(std::min(hangover_, std::size_t{turn_frames}), reserve_cap) * frame_samples);
}

std::vector<Segment> Segmenter::push(std::span<const std::int16_t> samples) {
  std::vector<Segment> out;
  std::size_t frames_left = (frame_.size() + samples.size()) / frame_samples;
  while (!samples.empty()) {
    const std::size_t take = std::min(frame_samples - frame_.size(), samples.size());
    frame_.insert(frame_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (frame_.size() == frame_samples) {
      --frames_left;
      on_frame(out, frames_left);
      frame_.clear();
    }
  }
  return out;
}

std::vector<Segment> Segmenter::finish() {
  std::vector<Segment> out;
  frame_.clear();
  if (state_ == State::Speaking) out.emplace_back(segment::End{});
  to_idle();
  return out;
}

double Segmenter::frame_level() const {
  double sum = 0.0;
  for (const std::int16_t s : frame_) {
    const double v = static_cast<double>(s);
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(frame_samples));
}

void Segmenter::keep_level(double level) {
  if (levels_.size() < lookback_) {
    levels_.push_back(level);
    levels_count_ = levels_.size();
    levels_next_ = levels_.size() % lookback_;
    return;
  }
  // Full: the slot of the oldest level takes the new one.
  levels_[levels_next_] = level;
  levels_next_ = (levels_next_ + 1) % lookback_;
}

bool Segmenter::voiced_test(double level) {
  // Near-silence never needs the median.
  if (!(level > 1.0)) return false;
  scratch_.clear();
  for (const double l : levels_) {
    if (l > 1.0) scratch_.push_back(l);
  }
  // The current frame's level is in the ring, so scratch holds at least one.
  const std::size_t n = scratch_.size();
  const auto mid = scratch_.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(scratch_.begin(), mid, scratch_.end());
  double median = *mid;
  if (n % 2 == 0) {
    const double lower = *std::max_element(scratch_.begin(), mid);
    median = (lower + median) / 2.0;
  }
  return level > ratio_ * median && level > floor_;
}

void Segmenter::emit_samples(std::vector<Segment>& out, std::size_t frames_after) {
  // Two Samples never follow each other in one output: the newer audio joins
  // the last event.
  if (!out.empty()) {
    if (auto* last = std::get_if<segment::Samples>(&out.back())) {
      last->audio.insert(last->audio.end(), pending_.begin(), pending_.end());
      pending_.clear();
      return;
    }
  }
  segment::Samples samples;
  // Sized once for what this call can still add; a turn never holds more
  // than turn_frames frames.
  samples.audio.reserve(pending_.size() + std::min<std::size_t>(frames_after, turn_frames) * frame_samples);
  samples.audio.assign(pending_.begin(), pending_.end());
  pending_.clear();
  out.emplace_back(std::move(samples));
}

void Segmenter::to_idle() {
  state_ = State::Idle;
  frames_ = 0;
  silent_ = 0;
  paused_ = false;
  onset_.clear();
  pending_.clear();
}

void Segmenter::on_frame(std::vector<Segment>& out, std::size_t frames_after) {
  const double level = frame_level();
  keep_level(level);
  const bool voiced = voiced_test(level);
  voiced_ = voiced;

  switch (state_) {
    case State::Idle:
      if (voiced) {
        state_ = State::Onset;
        frames_ = 1;
        silent_ = 0;
        if (onset_.capacity() == 0) onset_.reserve((onset_frames + 1) * frame_samples);
        onset_.assign(frame_.begin(), frame_.end());
      }
      return;

    case State::Onset:
      onset_.insert(onset_.end(), frame_.begin(), frame_.end());
      ++frames_;
      if (!voiced) {
        ++silent_;
        if (silent_ >= hangover_) to_idle();
        return;
      }
      if (frames_ > onset_frames) {
        out.emplace_back(segment::Begin{std::move(onset_)});
        onset_ = {};
        if (frames_ >= turn_frames) {
          out.emplace_back(segment::End{});
          to_idle();
        } else {
          state_ = State::Speaking;
          paused_ = false;
          silent_ = 0;
          pending_.clear();
        }
        return;
      }
      silent_ = 0;
      return;

    case State::Speaking: {
      const std::size_t pending_before = pending_.size();
      pending_.insert(pending_.end(), frame_.begin(), frame_.end());
      if (voiced) {
        if (paused_) out.emplace_back(segment::Resume{});
        emit_samples(out, frames_after);
        ++frames_;
        if (frames_ >= turn_frames) {
          out.emplace_back(segment::End{});
          to_idle();
        } else {
          paused_ = false;
        }
        return;
      }
      // Pending holds whole frames only; counting frames cannot overflow.
      if (pending_.size() / frame_samples >= hangover_) {
        // The trailing silence of a turn is never emitted.
        out.emplace_back(segment::End{});
        to_idle();
        return;
      }
      ++frames_;
      if (frames_ >= turn_frames) {
        out.emplace_back(segment::End{});
        to_idle();
        return;
      }
      if (!paused_ && hangover_ > pause_hangover && pending_before >= pause_pending) {
        out.emplace_back(segment::Pause{});
        paused_ = true;
      }
      return;
    }
  }
}

}  // namespace tesk::turn
