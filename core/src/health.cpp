#include "core/src/health.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/src/log.hpp"

namespace tesk::health {

namespace {
constexpr std::string_view log_target = "tesk_lib::health";
}

CaptureHealth CaptureHealth::of_millis(std::uint64_t threshold_ms) {
  // Far beyond any session; keeps the duration from overflowing.
  constexpr std::uint64_t most = std::uint64_t{1} << 40;
  return CaptureHealth(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(threshold_ms, most))));
}

bool CaptureHealth::over(Instant now, Instant since) const {
  // Elapsed time saturates at zero: an instant after now has not begun.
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

bool CaptureHealth::heard(std::span<const std::int16_t> samples) {
  return std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(static_cast<int>(s)) > 1; });
}

// ---------------------------------------------------------------- system ports

OutputReading SystemOutputWatch::read() {
  return capture::output_level(target_, scope_ == contract::CaptureScope::OutputDevice);
}

std::expected<std::unique_ptr<OutputWatch>, capture::TargetError> SystemAppOutputs::watch(
    const std::string& process_name, contract::CaptureScope scope) {
  auto target = capture::resolve_target(process_name);
  if (!target) return std::unexpected(target.error());
  return std::make_unique<SystemOutputWatch>(std::move(*target), scope);
}

// ---------------------------------------------------------------- read_output

namespace {

using Watched = std::expected<std::unique_ptr<OutputWatch>, capture::TargetError>;

// A port call that throws is a blocking task that did not finish: nothing
// comes back. The exception stays on the pool's thread.
std::optional<Watched> resolve(const std::shared_ptr<AppOutputs>& outputs, const std::string& name,
                               contract::CaptureScope scope) {
  try {
    return outputs->watch(name, scope);
  } catch (...) {
    return std::nullopt;
  }
}

struct Read {
  std::unique_ptr<OutputWatch> watch;
  OutputReading reading;
};

std::optional<Read> read_once(std::unique_ptr<OutputWatch> watch) {
  try {
    auto reading = watch->read();
    return Read{std::move(watch), std::move(reading)};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Async<void> read_output(OutputSource source, ChannelSender<OutputReading> sender) {
  auto resolution = [outputs = source.outputs, name = source.process_name, scope = source.scope] {
    return resolve(outputs, name, scope);
  };
  std::optional<Watched> watched = co_await tesk::blocking(std::move(resolution));
  std::unique_ptr<OutputWatch> watch;
  if (!watched) {
    log::warn(log_target, "health: the output of the app is not read, the resolution did not finish");
  } else if (!*watched) {
    log::warn(log_target,
              "health: the output of the app is not read, the target did not resolve: " + watched->error().text());
  } else {
    watch = std::move(**watched);
  }
  while (watch) {
    // The watch goes into the blocking task and comes back with the reading.
    auto step = [w = std::move(watch)]() mutable { return read_once(std::move(w)); };
    std::optional<Read> read = co_await tesk::blocking(std::move(step));
    if (!read) {
      log::warn(log_target, "health: a reading of the output did not finish, the output is not read any more");
      break;
    }
    if (sender.try_send(std::move(read->reading)) == TrySend::Closed) break;
    watch = std::move(read->watch);
    co_await tesk::sleep_for(source.period);
  }
  co_return;
}

OutputReadings& OutputReadings::operator=(OutputReadings&& other) noexcept {
  if (this != &other) {
    task_.stop();
    receiver_ = std::move(other.receiver_);
    task_ = std::move(other.task_);
  }
  return *this;
}

OutputReadings spawn_read_output(const Executor& executor, OutputSource source) {
  auto [sender, receiver] = tesk::channel<OutputReading>();
  auto task = tesk::spawn(executor, read_output(std::move(source), std::move(sender)));
  return OutputReadings(std::move(receiver), std::move(task));
}

}  // namespace tesk::health
