/*
 * Queues float frames per stream and sums them into blocks of 480. push() only stores frames and
 * stamps their arrival; output happens in pump(), which judges the streams, calls send() and
 * judges again until neither readiness nor the clock lets another tick go. The methods share
 * inputs_ without a lock, so calls must not overlap.
 */
#include "platform/src/tap_mixer.hpp"

#include <algorithm>

namespace tesk::pulse {

TapMixer::TapMixer(Now now, Tick tick) : now_(std::move(now)), tick_(std::move(tick)), mix_(tick_frames) {}

void TapMixer::push(std::uint32_t stream, const float* frames, std::size_t count) {
  Input& in = inputs_[stream];
  in.last = now_();
  // Used frames are erased only once they make up half the vector, which keeps the moving of what
  // remains rare: 480 used of 700 qualifies, 480 of 1200 does not.
  if (in.read > 0 && in.read * 2 >= in.frames.size()) {
    in.frames.erase(in.frames.begin(), in.frames.begin() + std::ptrdiff_t(in.read));
    in.read = 0;
  }
  in.frames.insert(in.frames.end(), frames, frames + count);
  if (in.held() > most_frames) in.read = in.frames.size() - most_frames;
}

void TapMixer::remove(std::uint32_t stream) { inputs_.erase(stream); }

void TapMixer::send() {
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  for (auto& [stream, in] : inputs_) {
    const std::size_t take = std::min(tick_frames, in.held());
    const float* x = in.frames.data() + in.read;
    for (std::size_t i = 0; i < take; ++i) mix_[i] += x[i];
    in.read += take;
  }
  tick_(mix_.data(), tick_frames);
}

std::optional<TapMixer::Clock::time_point> TapMixer::pump() {
  const auto now = now_();
  bool any = false, ready = true;
  auto judge = [&] {
    any = false, ready = true;
    for (const auto& [stream, in] : inputs_) {
      if (now - in.last >= hold) continue;
      any = true;
      ready = ready && in.held() >= tick_frames;
    }
  };
  judge();
  if (!any) {
    inputs_.clear();
    next_.reset();
    return std::nullopt;
  }
  if (!next_) next_ = now;
  for (;;) {
    if (ready) {
      send();
      *next_ = std::min(*next_ + tick, now + tick);
    } else if (now >= *next_ + patience) {
      send();
      *next_ += tick;
    } else {
      break;
    }
    judge();
  }
  return *next_ + patience;
}

}  // namespace tesk::pulse
