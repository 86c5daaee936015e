// Capture health: whether the user's microphone and the call application's
// capture work while a session is live.
//
// `CaptureHealth` is the judge the turn task holds and feeds: blocks, the
// counterpart's packets events and output readings update its evidence, each
// followed by `judge(now)`, which answers only when the judged pair changed.
// Every instant is given by the caller, so the judgement is a plain function of
// its evidence and `now`.
//
// `read_output` reads the call application's output activity once per period
// on the blocking pool and sends every reading (levels and errors alike) to the
// turn task; `spawn_read_output` gives the `OutputReadings` that own the task
// and the receiving side (dropping them stops the task and closes the channel).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/src/channel.hpp"
#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "capture/src/sessions.hpp"
#include "capture/src/target.hpp"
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
  // From the session's threshold in milliseconds.
  static CaptureHealth of_millis(std::uint64_t threshold_ms);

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

  // Whether a block's samples count as heard (some magnitude over 1).
  static bool heard(std::span<const std::int16_t> samples);

  Clock::duration threshold() const { return threshold_; }
  const HealthStates& last_judged() const { return last_judged_; }

  // The evidence, open for the turn task's own bookkeeping and for tests.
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

// ---------------------------------------------------------------- output readings

// One reading of the application's output, or why it could not be read.
using OutputReading = std::expected<capture::OutputLevel, capture::TargetError>;

// Reads the output of one resolved application.
class OutputWatch {
 public:
  virtual ~OutputWatch() = default;
  // Blocking.
  virtual OutputReading read() = 0;
};

// Resolves an application by its process name into an output watch.
class AppOutputs {
 public:
  virtual ~AppOutputs() = default;
  // Blocking.
  virtual std::expected<std::unique_ptr<OutputWatch>, capture::TargetError> watch(const std::string& process_name,
                                                                                  contract::CaptureScope scope) = 0;
};

// Over the capture library: the target resolved by name, its output read as
// its process tree or, for the "output_device" scope, everything else.
class SystemOutputWatch final : public OutputWatch {
 public:
  SystemOutputWatch(capture::Target target, contract::CaptureScope scope)
      : target_(std::move(target)), scope_(scope) {}
  OutputReading read() override;

 private:
  capture::Target target_;
  contract::CaptureScope scope_;
};

class SystemAppOutputs final : public AppOutputs {
 public:
  std::expected<std::unique_ptr<OutputWatch>, capture::TargetError> watch(const std::string& process_name,
                                                                          contract::CaptureScope scope) override;
};

struct OutputSource {
  std::shared_ptr<AppOutputs> outputs;
  std::string process_name;
  contract::CaptureScope scope = contract::CaptureScope::ProcessTree;
  Clock::duration period = std::chrono::seconds(1);
};

// The task's body: resolves the application, then reads once per period
// until the resolution fails, a reading task fails or the receiver is gone.
Async<void> read_output(OutputSource source, ChannelSender<OutputReading> sender);

// The receiving side and the task. Dropping them stops the task (a reading
// in flight on the blocking pool finishes there, its result dropped) and
// closes the channel.
class OutputReadings {
 public:
  OutputReadings(ChannelReceiver<OutputReading> receiver, Task<void> task)
      : receiver_(std::move(receiver)), task_(std::move(task)) {}
  OutputReadings(OutputReadings&&) noexcept = default;
  OutputReadings& operator=(OutputReadings&& other) noexcept;
  OutputReadings(const OutputReadings&) = delete;
  OutputReadings& operator=(const OutputReadings&) = delete;
  ~OutputReadings() { task_.stop(); }

  ChannelReceiver<OutputReading>& receiver() { return receiver_; }
  const Task<void>& task() const { return task_; }

 private:
  ChannelReceiver<OutputReading> receiver_;
  Task<void> task_;
};

OutputReadings spawn_read_output(const Executor& executor, OutputSource source);

}  // namespace tesk::health
