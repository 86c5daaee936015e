// The audio test: before the first call the person picks a running call
// application and watches live levels of the microphone and of that
// application's audio. The controller loads the recognised-apps catalogue,
// matches it against the running processes, runs one test capture at a time
// and remembers whether the test was finished (the step mark).
//
// The module also holds the ports through which the rest of the core captures
// audio (AudioCapture, RunningCapture, ProcessList, HeadsetProbe) with their
// desktop implementations, the level meter and the test sink. The step mark
// (StepMark, FileStepMark) is a module of its own: the notices keep one too.
//
//   AudioTestController test(AudioTestPorts{catalog, processes, capture, headset, mark, sink});
//   auto apps = co_await test.detected_apps();      // DetectedApps
//   auto started = co_await test.start("some_app"); // AudioTestStart
//   co_await test.finish();                        // stops, marks done
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/async_mutex.hpp"
#include "base/src/runtime.hpp"
#include "capture/src/errors.hpp"
#include "capture/src/events.hpp"
#include "capture/src/headset.hpp"
#include "capture/src/target.hpp"
#include "core/src/catalog.hpp"
#include "core/src/contract.hpp"
#include "core/src/step_mark.hpp"

namespace tesk {

namespace framework {
class App;
}

namespace audio_test {

inline constexpr std::string_view log_target = "tesk_lib::audio_test";

// The audio test's answer about headphones, shared with the session
// ("core:device-change"): the same values, in the same order, as the capture
// library's reading.
enum class HeadsetSignal { Confirmed, Absent, Uncertain };

// "confirmed", "absent", "uncertain".
constexpr std::string_view wire_text(HeadsetSignal signal) {
  switch (signal) {
    case HeadsetSignal::Confirmed: return "confirmed";
    case HeadsetSignal::Absent: return "absent";
    case HeadsetSignal::Uncertain: break;
  }
  return "uncertain";
}

// "Confirmed", "Absent", "Uncertain".
constexpr std::string_view debug_name(HeadsetSignal signal) {
  switch (signal) {
    case HeadsetSignal::Confirmed: return "Confirmed";
    case HeadsetSignal::Absent: return "Absent";
    case HeadsetSignal::Uncertain: break;
  }
  return "Uncertain";
}

// The capture library's signal, value for value.
constexpr HeadsetSignal headset_of(capture::HeadsetSignal signal) {
  switch (signal) {
    case capture::HeadsetSignal::Confirmed: return HeadsetSignal::Confirmed;
    case capture::HeadsetSignal::Absent: return HeadsetSignal::Absent;
    case capture::HeadsetSignal::Uncertain: break;
  }
  return HeadsetSignal::Uncertain;
}

// ---------------------------------------------------------------------------
// Levels and events

// One channel's level as the window shows it.
struct ChannelLevel {
  std::int32_t level_dbfs = -90;  // -90 to 0
  bool heard = false;
  bool operator==(const ChannelLevel&) const = default;
};

enum class EndReason { TargetLost, MicrophoneFailed, AppAudioFailed };
std::string_view to_text(EndReason reason);  // "target_lost", "microphone_failed", "app_audio_failed"

struct Running {
  ChannelLevel rep;
  std::optional<ChannelLevel> counterpart;  // none in a microphone-only test
  bool operator==(const Running&) const = default;
};
struct Ended {
  EndReason reason;
  bool operator==(const Ended&) const = default;
};
using AudioTestEvent = std::variant<Running, Ended>;

// The payload of "core:audio-test", keys in their fixed order.
nlohmann::ordered_json to_json(const AudioTestEvent& event);

// The level of one block in whole dBFS: 10·log10 of the mean power, halves
// rounded away from zero, clamped to -90..0; -90 for silence or no samples.
std::int32_t level_of(std::span<const std::int16_t> samples);

// A level at or above this counts as heard.
inline constexpr std::int32_t heard_from = -49;
// At most one event per this much time.
inline constexpr std::chrono::milliseconds event_spacing{100};

// Turns blocks into at most one Running event per 100 ms, each channel
// carrying the loudest block since the previous event.
class Meter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Meter(bool with_counterpart);
  std::optional<AudioTestEvent> observe(bool counterpart, std::span<const std::int16_t> samples, Clock::time_point now);

 private:
  struct Channel {
    std::optional<std::int32_t> pending;
    std::int32_t published = -90;
    bool heard = false;
    ChannelLevel take();
  };
  Channel rep_;
  std::optional<Channel> counterpart_;
  std::optional<Clock::time_point> last_event_;
};

}  // namespace audio_test

// ---------------------------------------------------------------------------
// Ports

// Where the audio test's events go: the "opening" window. Callable from any
// thread (the test sink publishes from the capture threads).
class AudioTestSink {
 public:
  virtual ~AudioTestSink() = default;
  virtual void publish(const audio_test::AudioTestEvent& event) = 0;
};

// What the capture needs to find the call application.
struct CaptureTarget {
  std::string process_name;
  contract::CaptureScope capture_scope = contract::CaptureScope::ProcessTree;
  bool operator==(const CaptureTarget&) const = default;
};

// Why a capture did not start: the capture's own error or the target's.
struct StartError {
  std::variant<capture::CaptureError, capture::TargetError> error;
  // "Capture(…)" or "Target(…)" around the inner error's debug form.
  std::string debug() const;
};

// A running capture; stop is blocking and ends it.
class RunningCapture {
 public:
  virtual ~RunningCapture() = default;
  virtual void stop() = 0;
};

// The shared, thread-safe callable a capture hands its events to.
using CaptureCallback = std::function<void(capture::CaptureEvent)>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Blocking: with a target both channels, without one the microphone alone.
  virtual std::expected<std::unique_ptr<RunningCapture>, StartError> start(std::optional<CaptureTarget> target,
                                                                           CaptureCallback sink) = 0;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Blocking.
  virtual std::expected<std::vector<capture::ProcessEntry>, capture::TargetError> running() = 0;
};

class HeadsetProbe {
 public:
  virtual ~HeadsetProbe() = default;
  // Blocking; never fails.
  virtual audio_test::HeadsetSignal signal() = 0;
};

// The desktop implementations.
class SystemCapture final : public AudioCapture {
 public:
  std::expected<std::unique_ptr<RunningCapture>, StartError> start(std::optional<CaptureTarget> target,
                                                                   CaptureCallback sink) override;
};

class SystemProcesses final : public ProcessList {
 public:
  std::expected<std::vector<capture::ProcessEntry>, capture::TargetError> running() override;
};

class SystemHeadset final : public HeadsetProbe {
 public:
  audio_test::HeadsetSignal signal() override;
};

// The "opening" window as the audio test's sink: "core:audio-test" with the
// event's JSON; a failed emit is dropped.
class OpeningWindowAudioTest final : public AudioTestSink {
 public:
  explicit OpeningWindowAudioTest(framework::App& app) : app_(&app) {}
  void publish(const audio_test::AudioTestEvent& event) override;

 private:
  framework::App* app_;
};

// ---------------------------------------------------------------------------
// Results

// A recognised application that runs.
struct RunningApp {
  std::string app_id;
  std::string name;
  bool browser_target = false;
  contract::CaptureScope capture_scope = contract::CaptureScope::ProcessTree;
  bool degraded_isolation = false;
  bool operator==(const RunningApp&) const = default;
  nlohmann::ordered_json to_json() const;
};

struct DetectedApps {
  enum class State { Listed, Unavailable, OutsideWindow };
  State state = State::Unavailable;
  std::vector<RunningApp> running;
  std::optional<std::string> chosen;
  std::vector<std::string> recognized;
  bool operator==(const DetectedApps&) const = default;
  nlohmann::ordered_json to_json() const;
};

enum class AudioTestStart {
  Started,
  MicrophoneBlocked,
  NoMicrophone,
  MicrophoneInUse,
  AudioServiceStopped,
  MicrophoneFailed,
  AppAudioFailed,
  AppNotRunning,
  AppAmbiguous,
  Failed,
};
std::string_view to_text(AudioTestStart start);
// The answer a start error gives.
AudioTestStart answer_of(const StartError& error);

enum class AudioTestStep { Pending, Done };
std::string_view to_text(AudioTestStep step);

// The recognised applications that have a running process (ASCII case
// ignored), each once, in catalogue order.
std::vector<RunningApp> running_apps(const std::vector<RecognizedApp>& catalogue,
                                     const std::vector<capture::ProcessEntry>& processes);

// Stops the capture on the blocking pool and waits; nothing to do without one.
Async<void> stop_blocking(std::unique_ptr<RunningCapture> capture);

// The test sink: meters blocks and publishes through the port; end events
// become Ended. Once `quiet` is set it publishes nothing more.
CaptureCallback test_sink(std::shared_ptr<AudioTestSink> sink, bool with_counterpart,
                          std::shared_ptr<const std::atomic<bool>> quiet = nullptr);

struct AudioTestPorts {
  std::shared_ptr<AppCatalog> catalog;
  std::shared_ptr<ProcessList> processes;
  std::shared_ptr<AudioCapture> capture;
  std::shared_ptr<HeadsetProbe> headset;
  std::shared_ptr<StepMark> mark;
  std::shared_ptr<AudioTestSink> sink;
};

// A cheap-to-copy handle; copies share one controller. A default-made handle
// (a test's bare Core) has none: its operations answer as if nothing ran.
class AudioTestController {
 public:
  AudioTestController() = default;
  explicit AudioTestController(AudioTestPorts ports);
  explicit operator bool() const { return shared_ != nullptr; }

  Async<DetectedApps> detected_apps() const;
  // Stops any test first; "failed" for an app id the last listing did not offer.
  Async<AudioTestStart> start(std::optional<std::string> app_id) const;
  Async<void> stop() const;
  // Stops, then marks the test done (for this run whatever the write gives).
  Async<void> finish() const;
  AudioTestStep step() const;
  Async<audio_test::HeadsetSignal> headset() const;
  // The capture target of the app id, matched byte for byte in the last
  // successful listing's catalogue.
  std::optional<CaptureTarget> capture_of(const std::string& app_id) const;

  // At the program's exit, on the main thread: no event reaches the window
  // any more (it is going away), and a running test is stopped here unless a
  // start or stop holds it right now (then it stops with the controller).
  void close() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk
