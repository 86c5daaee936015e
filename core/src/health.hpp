// Capture health: whether the user's microphone and the call application's
// capture work while a session is live.
//
// `CaptureHealth` is the judge the turn task holds and feeds: blocks and the
// counterpart's packets events update its evidence, each followed by
// `judge(now)`, which answers only when the judged pair changed. Every instant
// is given by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/src/contract.hpp"

namespace tesk::health {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The judged pair; healthy and healthy until judged otherwise.
struct HealthStates {
  contract::MicrophoneHealth microphone = contract::MicrophoneHealth::Healthy;
  contract::TargetHealth target = contract::TargetHealth::Healthy;
  bool operator==(const HealthStates&) const = default;
};

class CaptureHealth {
 public:
  explicit CaptureHealth(Clock::duration threshold) : threshold_(threshold) {}

  // The pair, when it differs from the last judged one (which it then
  // becomes); nothing otherwise.
  std::optional<HealthStates> judge(Instant now);

  // Evidence updates. A block is heard when any sample's magnitude is over 1;
  // a heard counterpart block also ends a run of stopped packets.
  void microphone_block(bool heard, Instant now);
  void counterpart_block(bool heard, Instant now);
  void packets_flowing(bool flowing, Instant now);
  // One good output reading: the change time moves only on the first reading
  // or when the activity changes.
  void output_reading(bool active, Instant now);

  static bool heard(const std::int16_t* samples, std::size_t count);

  Clock::duration threshold() const { return threshold_; }
  const HealthStates& last_judged() const { return last_judged_; }

  std::optional<Instant> microphone_silent_since;
  std::optional<Instant> counterpart_silent_since;
  std::optional<Instant> packets_stopped_since;
  bool output_active = false;
  std::optional<Instant> activity_changed_at;

 private:
  bool over(Instant now, Instant since) const;
  Clock::duration threshold_;
  HealthStates last_judged_;
};

}  // namespace tesk::health
