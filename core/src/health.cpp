#include "core/src/health.hpp"

#include <algorithm>
#include <cstdlib>

namespace tesk::health {

bool CaptureHealth::over(Instant now, Instant since) const {
  const auto elapsed = now > since ? now - since : Clock::duration::zero();
  return elapsed > threshold_;
}

std::optional<HealthStates> CaptureHealth::judge(Instant now) {
  HealthStates states;
  if (microphone_silent_since && over(now, *microphone_silent_since)) {
    states.microphone = contract::MicrophoneHealth::Silent;
  }
  if (activity_changed_at) {
    if (output_active) {
      if (counterpart_silent_since && packets_stopped_since) {
        const Instant latest = std::max({*activity_changed_at, *counterpart_silent_since, *packets_stopped_since});
        if (over(now, latest)) states.target = contract::TargetHealth::CaptureBroken;
      }
    } else if (over(now, *activity_changed_at)) {
      states.target = contract::TargetHealth::AppSilent;
    }
  }
  if (states == last_judged_) return std::nullopt;
  last_judged_ = states;
  return states;
}

void CaptureHealth::microphone_block(bool heard, Instant now) {
  if (heard) {
    microphone_silent_since.reset();
  } else if (!microphone_silent_since) {
    microphone_silent_since = now;
  }
}

void CaptureHealth::counterpart_block(bool heard, Instant now) {
  if (heard) {
    counterpart_silent_since.reset();
    packets_stopped_since.reset();
  } else if (!counterpart_silent_since) {
    counterpart_silent_since = now;
  }
}

void CaptureHealth::packets_flowing(bool flowing, Instant now) {
  if (flowing) {
    packets_stopped_since.reset();
  } else if (!packets_stopped_since) {
    packets_stopped_since = now;
  }
}

void CaptureHealth::output_reading(bool active, Instant now) {
  if (!activity_changed_at || active != output_active) {
    output_active = active;
    activity_changed_at = now;
  }
}

bool CaptureHealth::heard(const std::int16_t* samples, std::size_t count) {
  return std::any_of(samples, samples + count, [](std::int16_t s) { return std::abs(static_cast<int>(s)) > 1; });
}

}  // namespace tesk::health
