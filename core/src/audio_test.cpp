#include "core/src/audio_test.hpp"

#include <cmath>
#include <system_error>

#include "base/src/log.hpp"
#include "capture/src/capture.hpp"
#include "framework/framework.hpp"

namespace tesk {

namespace audio_test {

std::string_view to_text(EndReason reason) {
  switch (reason) {
    case EndReason::TargetLost: return "target_lost";
    case EndReason::MicrophoneFailed: return "microphone_failed";
    case EndReason::AppAudioFailed: return "app_audio_failed";
  }
  return "target_lost";
}

namespace {
nlohmann::ordered_json level_json(const ChannelLevel& level) {
  nlohmann::ordered_json j;
  j["level_dbfs"] = level.level_dbfs;
  j["heard"] = level.heard;
  return j;
}
}  // namespace

nlohmann::ordered_json to_json(const AudioTestEvent& event) {
  nlohmann::ordered_json j;
  if (const auto* running = std::get_if<Running>(&event)) {
    j["state"] = "running";
    j["rep"] = level_json(running->rep);
    j["counterpart"] = running->counterpart ? level_json(*running->counterpart) : nlohmann::ordered_json(nullptr);
  } else {
    j["state"] = "ended";
    j["reason"] = std::string(to_text(std::get<Ended>(event).reason));
  }
  return j;
}

std::int32_t level_of(std::span<const std::int16_t> samples) {
  if (samples.empty()) return -90;
  double sum = 0.0;
  for (std::int16_t s : samples) {
    const double x = double(s) / 32768.0;
    sum += x * x;
  }
  const double p = sum / double(samples.size());
  if (!(p > 0.0)) return -90;
  const double level = std::round(10.0 * std::log10(p));  // halves away from zero
  if (level <= -90.0) return -90;
  if (level >= 0.0) return 0;
  return std::int32_t(level);
}

Meter::Meter(bool with_counterpart) {
  if (with_counterpart) counterpart_.emplace();
}

ChannelLevel Meter::Channel::take() {
  if (pending) {
    published = *pending;
    pending.reset();
  }
  return ChannelLevel{published, heard};
}

std::optional<AudioTestEvent> Meter::observe(bool counterpart, std::span<const std::int16_t> samples,
                                             Clock::time_point now) {
  const std::int32_t level = level_of(samples);
  if (counterpart && !counterpart_) return std::nullopt;
  Channel& channel = counterpart ? *counterpart_ : rep_;
  channel.pending = channel.pending ? std::max(*channel.pending, level) : level;
  if (level >= heard_from) channel.heard = true;
  if (last_event_) {
    // An earlier reading of the clock counts as no time at all.
    const auto elapsed = now > *last_event_ ? now - *last_event_ : Clock::duration::zero();
    if (elapsed < event_spacing) return std::nullopt;
  }
  last_event_ = now;
  Running running{rep_.take(), std::nullopt};
  if (counterpart_) running.counterpart = counterpart_->take();
  return AudioTestEvent{running};
}

}  // namespace audio_test

// ---------------------------------------------------------------------------
// Errors and answers

std::string StartError::debug() const {
  if (const auto* c = std::get_if<capture::CaptureError>(&error)) return "Capture(" + c->debug() + ")";
  return "Target(" + std::get<capture::TargetError>(error).debug() + ")";
}

std::string_view to_text(AudioTestStart start) {
  switch (start) {
    case AudioTestStart::Started: return "started";
    case AudioTestStart::MicrophoneBlocked: return "microphone_blocked";
    case AudioTestStart::NoMicrophone: return "no_microphone";
    case AudioTestStart::MicrophoneInUse: return "microphone_in_use";
    case AudioTestStart::AudioServiceStopped: return "audio_service_stopped";
    case AudioTestStart::MicrophoneFailed: return "microphone_failed";
    case AudioTestStart::AppAudioFailed: return "app_audio_failed";
    case AudioTestStart::AppNotRunning: return "app_not_running";
    case AudioTestStart::AppAmbiguous: return "app_ambiguous";
    case AudioTestStart::Failed: return "failed";
  }
  return "failed";
}

AudioTestStart answer_of(const StartError& error) {
  if (const auto* t = std::get_if<capture::TargetError>(&error.error)) {
    switch (t->kind) {
      case capture::TargetError::Kind::NotRunning: return AudioTestStart::AppNotRunning;
      case capture::TargetError::Kind::Ambiguous: return AudioTestStart::AppAmbiguous;
      case capture::TargetError::Kind::Unreadable: return AudioTestStart::Failed;
    }
    return AudioTestStart::Failed;
  }
  const auto& c = std::get<capture::CaptureError>(error.error);
  using K = capture::CaptureError::Kind;
  switch (c.kind) {
    case K::MicrophoneBlocked: return AudioTestStart::MicrophoneBlocked;
    case K::NoMicrophone: return AudioTestStart::NoMicrophone;
    case K::MicrophoneInUse: return AudioTestStart::MicrophoneInUse;
    case K::AudioServiceStopped: return AudioTestStart::AudioServiceStopped;
    case K::TargetLost: return AudioTestStart::AppNotRunning;
    case K::FormatRefused:
    case K::Device:
      return c.channel == capture::Channel::Rep ? AudioTestStart::MicrophoneFailed : AudioTestStart::AppAudioFailed;
    case K::Unsupported: return AudioTestStart::Failed;
  }
  return AudioTestStart::Failed;
}

std::string_view to_text(AudioTestStep step) { return step == AudioTestStep::Done ? "done" : "pending"; }

nlohmann::ordered_json RunningApp::to_json() const {
  nlohmann::ordered_json j;
  j["app_id"] = app_id;
  j["name"] = name;
  j["browser_target"] = browser_target;
  j["capture_scope"] = std::string(contract::to_text(capture_scope));
  j["degraded_isolation"] = degraded_isolation;
  return j;
}

nlohmann::ordered_json DetectedApps::to_json() const {
  nlohmann::ordered_json j;
  switch (state) {
    case State::Unavailable: j["state"] = "unavailable"; return j;
    case State::OutsideWindow: j["state"] = "outside_window"; return j;
    case State::Listed: break;
  }
  j["state"] = "listed";
  j["running"] = nlohmann::ordered_json::array();
  for (const auto& app : running) j["running"].push_back(app.to_json());
  j["chosen"] = chosen ? nlohmann::ordered_json(*chosen) : nlohmann::ordered_json(nullptr);
  j["recognized"] = nlohmann::ordered_json::array();
  for (const auto& name : recognized) j["recognized"].push_back(name);
  return j;
}

std::vector<RunningApp> running_apps(const std::vector<RecognizedApp>& catalogue,
                                     const std::vector<capture::ProcessEntry>& processes) {
  std::vector<RunningApp> running;
  for (const auto& entry : catalogue) {
    bool found = false;
    for (const auto& p : processes) {
      if (capture::same_name(p.name, entry.capture_identity.process_name)) {
        found = true;
        break;
      }
    }
    if (!found) continue;
    running.push_back(RunningApp{entry.app_id, entry.name, entry.browser_target, entry.capture_scope,
                                 entry.browser_target || entry.capture_scope == contract::CaptureScope::OutputDevice});
  }
  return running;
}

// ---------------------------------------------------------------------------
// The desktop ports

namespace {

// The capture library's handle as the core's running capture.
class HandleCapture final : public RunningCapture {
 public:
  explicit HandleCapture(capture::CaptureHandle handle) : handle_(std::move(handle)) {}
  void stop() override { handle_.stop(); }

 private:
  capture::CaptureHandle handle_;
};

}  // namespace

std::expected<std::unique_ptr<RunningCapture>, StartError> SystemCapture::start(std::optional<CaptureTarget> target,
                                                                               CaptureCallback sink) {
  auto capture_sink = std::make_unique<capture::CallbackSink>(std::move(sink));
  if (!target) {
    auto handle = capture::start_microphone(std::move(capture_sink));
    if (!handle) return std::unexpected(StartError{handle.error()});
    return std::make_unique<HandleCapture>(std::move(*handle));
  }
  auto resolved = capture::resolve_target(target->process_name);
  if (!resolved) return std::unexpected(StartError{resolved.error()});
  const bool output_device = target->capture_scope == contract::CaptureScope::OutputDevice;
  auto handle = capture::start(*resolved, output_device, std::move(capture_sink));
  if (!handle) return std::unexpected(StartError{handle.error()});
  return std::make_unique<HandleCapture>(std::move(*handle));
}

std::expected<std::vector<capture::ProcessEntry>, capture::TargetError> SystemProcesses::running() {
  return capture::running_processes();
}

audio_test::HeadsetSignal SystemHeadset::signal() { return audio_test::headset_of(capture::headset_signal()); }

void OpeningWindowAudioTest::publish(const audio_test::AudioTestEvent& event) {
  (void)app_->emit_to("opening", "core:audio-test", audio_test::to_json(event));
}

// ---------------------------------------------------------------------------
// The test sink

namespace {
struct TestSinkState {
  std::shared_ptr<AudioTestSink> sink;
  std::shared_ptr<const std::atomic<bool>> quiet;
  std::mutex mutex;
  audio_test::Meter meter;
  TestSinkState(std::shared_ptr<AudioTestSink> sink, bool with_counterpart,
                std::shared_ptr<const std::atomic<bool>> quiet)
      : sink(std::move(sink)), quiet(std::move(quiet)), meter(with_counterpart) {}
};
}  // namespace

CaptureCallback test_sink(std::shared_ptr<AudioTestSink> sink, bool with_counterpart,
                          std::shared_ptr<const std::atomic<bool>> quiet) {
  auto state = std::make_shared<TestSinkState>(std::move(sink), with_counterpart, std::move(quiet));
  return [state](capture::CaptureEvent event) {
    using namespace audio_test;
    if (state->quiet && state->quiet->load()) return;
    if (const auto* block = std::get_if<capture::event::Block>(&event)) {
      std::optional<AudioTestEvent> out;
      {
        std::lock_guard lock(state->mutex);
        out = state->meter.observe(block->channel == capture::Channel::Counterpart, block->samples,
                                   Meter::Clock::now());
      }
      if (out) state->sink->publish(*out);
    } else if (std::holds_alternative<capture::event::TargetEnded>(event)) {
      state->sink->publish(Ended{EndReason::TargetLost});
    } else if (const auto* failed = std::get_if<capture::event::Failed>(&event)) {
      state->sink->publish(Ended{failed->channel == capture::Channel::Rep ? EndReason::MicrophoneFailed
                                                                          : EndReason::AppAudioFailed});
    }
    // Packets: nothing to show.
  };
}

// ---------------------------------------------------------------------------
// The controller

struct AudioTestController::Shared {
  AudioTestPorts ports;
  AsyncMutex capture_lock;  // held by every start and stop, across its waits
  std::unique_ptr<RunningCapture> running;  // under capture_lock
  std::mutex catalogue_mutex;
  std::vector<RecognizedApp> catalogue;
  std::atomic<bool> done{false};
  // Set at the program's exit: the sinks publish nothing more.
  std::shared_ptr<std::atomic<bool>> quiet = std::make_shared<std::atomic<bool>>(false);
  explicit Shared(AudioTestPorts p) : ports(std::move(p)) {}
};

namespace {

using Shared = AudioTestController::Shared;

std::optional<CaptureTarget> capture_of_in(Shared& shared, const std::string& app_id) {
  std::lock_guard lock(shared.catalogue_mutex);
  for (const auto& entry : shared.catalogue)
    if (entry.app_id == app_id) return CaptureTarget{entry.capture_identity.process_name, entry.capture_scope};
  return std::nullopt;
}

using ProcessResult = std::expected<std::vector<capture::ProcessEntry>, capture::TargetError>;

ProcessResult list_processes(std::shared_ptr<ProcessList> processes) { return processes->running(); }

Async<DetectedApps> detected_apps_on(std::shared_ptr<Shared> shared) {
  auto loading = shared->ports.catalog->load();
  CatalogResult catalogue = co_await std::move(loading);
  if (!catalogue) {
    log::warn(audio_test::log_target, "audio test: the catalog was not read: " + variant_name(catalogue.error()));
    {
      std::lock_guard lock(shared->catalogue_mutex);
      shared->catalogue.clear();
    }
    DetectedApps answer;
    answer.state = catalogue.error() == CatalogError::OutsideWindow ? DetectedApps::State::OutsideWindow
                                                                     : DetectedApps::State::Unavailable;
    co_return answer;
  }
  std::optional<ProcessResult> processes;
  try {
    auto job = [list = shared->ports.processes] { return list_processes(list); };
    auto listing = blocking(std::move(job));
    processes = co_await std::move(listing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the task was stopped
  } catch (...) {
  }
  DetectedApps answer;
  if (!processes) co_return answer;  // the blocking task failed: unavailable, no log
  if (!*processes) {
    log::warn(audio_test::log_target, "audio test: the processes were not read: " + processes->error().text());
    co_return answer;
  }
  answer.state = DetectedApps::State::Listed;
  answer.running = running_apps(*catalogue, **processes);
  std::optional<std::string> only;
  std::size_t apps = 0;
  for (const auto& app : answer.running) {
    if (app.browser_target) continue;
    ++apps;
    only = app.app_id;
  }
  if (apps == 1) answer.chosen = only;
  for (const auto& entry : *catalogue) answer.recognized.push_back(entry.name);
  {
    std::lock_guard lock(shared->catalogue_mutex);
    shared->catalogue = std::move(*catalogue);
  }
  co_return answer;
}

using Started = std::expected<std::unique_ptr<RunningCapture>, StartError>;

Started start_capture(std::shared_ptr<AudioCapture> capture, std::optional<CaptureTarget> target,
                      CaptureCallback sink) {
  return capture->start(std::move(target), std::move(sink));
}

// One co_return at the end: the lock's guard lives in this frame.
Async<AudioTestStart> start_on(std::shared_ptr<Shared> shared, std::optional<std::string> app_id) {
  auto locking = shared->capture_lock.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto stopping = stop_blocking(std::move(shared->running));
  co_await std::move(stopping);
  shared->running.reset();
  AudioTestStart answer = AudioTestStart::Failed;
  std::optional<CaptureTarget> target;
  if (app_id) target = capture_of_in(*shared, *app_id);
  // An app id the last listing did not offer: no test, nothing logged.
  if (!app_id || target) {
    CaptureCallback sink = test_sink(shared->ports.sink, target.has_value(), shared->quiet);
    std::optional<Started> started;
    try {
      auto job = [capture = shared->ports.capture, target, sink] { return start_capture(capture, target, sink); };
      auto starting = blocking(std::move(job));
      started = co_await std::move(starting);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (...) {
    }
    if (started) {
      if (*started) {
        shared->running = std::move(**started);
        answer = AudioTestStart::Started;
      } else {
        log::warn(audio_test::log_target, "audio test: the capture did not start: " + started->error().debug());
        answer = answer_of(started->error());
      }
    }
  }
  co_return answer;
}

Async<void> stop_on(std::shared_ptr<Shared> shared) {
  auto locking = shared->capture_lock.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto stopping = stop_blocking(std::move(shared->running));
  co_await std::move(stopping);
  shared->running.reset();
}

using Written = std::expected<void, std::string>;
Written write_mark(std::shared_ptr<StepMark> mark) { return mark->write_done(); }

Async<void> finish_on(std::shared_ptr<Shared> shared) {
  auto stopping = stop_on(shared);
  co_await std::move(stopping);
  shared->done.store(true, std::memory_order_seq_cst);
  std::optional<Written> written;
  try {
    auto job = [mark = shared->ports.mark] { return write_mark(mark); };
    auto writing = blocking(std::move(job));
    written = co_await std::move(writing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  if (!written) {
    log::warn(audio_test::log_target, "audio test: the mark was not written");
  } else if (!*written) {
    log::warn(audio_test::log_target, "audio test: the mark was not written: " + written->error());
  }
}

audio_test::HeadsetSignal probe(std::shared_ptr<HeadsetProbe> headset) { return headset->signal(); }

Async<audio_test::HeadsetSignal> headset_on(std::shared_ptr<Shared> shared) {
  audio_test::HeadsetSignal signal = audio_test::HeadsetSignal::Uncertain;
  try {
    auto job = [headset = shared->ports.headset] { return probe(headset); };
    auto reading = blocking(std::move(job));
    signal = co_await std::move(reading);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return signal;
}

void stop_now(std::unique_ptr<RunningCapture>& capture) { capture->stop(); }

}  // namespace

Async<void> stop_blocking(std::unique_ptr<RunningCapture> capture) {
  if (!capture) co_return;
  auto holder = std::make_shared<std::unique_ptr<RunningCapture>>(std::move(capture));
  try {
    auto job = [holder] { stop_now(*holder); };
    auto stopping = blocking(std::move(job));
    co_await std::move(stopping);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
    // A stop that failed on the pool is dropped.
  }
}

AudioTestController::AudioTestController(AudioTestPorts ports) : shared_(std::make_shared<Shared>(std::move(ports))) {}

Async<DetectedApps> AudioTestController::detected_apps() const {
  if (!shared_) return []() -> Async<DetectedApps> { co_return DetectedApps{}; }();
  return detected_apps_on(shared_);
}

Async<AudioTestStart> AudioTestController::start(std::optional<std::string> app_id) const {
  if (!shared_) return []() -> Async<AudioTestStart> { co_return AudioTestStart::Failed; }();
  return start_on(shared_, std::move(app_id));
}

Async<void> AudioTestController::stop() const {
  if (!shared_) return []() -> Async<void> { co_return; }();
  return stop_on(shared_);
}

Async<void> AudioTestController::finish() const {
  if (!shared_) return []() -> Async<void> { co_return; }();
  return finish_on(shared_);
}

AudioTestStep AudioTestController::step() const {
  if (!shared_) return AudioTestStep::Pending;
  if (shared_->done.load(std::memory_order_acquire)) return AudioTestStep::Done;
  auto read = shared_->ports.mark->read();
  if (!read) {
    log::warn(audio_test::log_target, "audio test: the mark was not read: " + read.error());
    return AudioTestStep::Pending;
  }
  return *read ? AudioTestStep::Done : AudioTestStep::Pending;
}

Async<audio_test::HeadsetSignal> AudioTestController::headset() const {
  if (!shared_) return []() -> Async<audio_test::HeadsetSignal> { co_return audio_test::HeadsetSignal::Uncertain; }();
  return headset_on(shared_);
}

void AudioTestController::close() const {
  if (!shared_) return;
  shared_->quiet->store(true);
  if (auto guard = shared_->capture_lock.try_lock()) {
    std::unique_ptr<RunningCapture> running = std::move(shared_->running);
    if (running) running->stop();
  }
}

std::optional<CaptureTarget> AudioTestController::capture_of(const std::string& app_id) const {
  if (!shared_) return std::nullopt;
  return capture_of_in(*shared_, app_id);
}

}  // namespace tesk
