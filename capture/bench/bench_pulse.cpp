// The capture path on a real sound server (a private PulseAudio daemon with
// null sinks), beside a bare libpulse client recording the same audio:
//
// - CpuPerCapturedSecond: the capture's CPU time per second of audio captured
//   on both channels (the microphone's source and the call application's
//   playback through the tap), against a bare client that records the same two
//   streams (float, 10 ms fragments) at the same time and only reads them.
//   Counters: our and the bare client's CPU milliseconds per captured second,
//   and their ratio.
// - BlockLatency: per iteration, the time from the server handing the last
//   sample of a block to the bare client's stream, to that block reaching the
//   capture's sink. The call application plays 0.5 s bursts; the first loud
//   sample of a burst is found in both, which lines the two up.
//
// Both skip with the daemon's reason when no PulseAudio daemon can start.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "capture/src/capture.hpp"
#include "capture/src/target.hpp"
#include "platform/src/pulse_hal.hpp"
#include "testkit/pulse_daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace capture = tesk::capture;

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The blocks the capture delivered: per channel, the samples, and for the
// counterpart the delivery instant and first loud sample of each burst.
class BlockSink final : public capture::CaptureSink {
 public:
  struct Onset {
    Clock::time_point at;     // the block's delivery
    std::size_t sample = 0;   // the first loud sample in it, at 16 kHz
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t rep = 0, counterpart = 0;
    bool quiet = true;  // the counterpart's last sample was silent
    std::size_t quiet_run = 0;
    std::deque<Onset> onsets;
    // The waiter is woken once both channels together hold this many
    // samples: a wake for every block would count this harness's own thread
    // against the capture.
    std::uint64_t wake_at = 0;
  };
  explicit BlockSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void deliver(capture::CaptureEvent event) override {
    auto* block = std::get_if<capture::event::Block>(&event);
    if (block == nullptr) return;
    const auto now = Clock::now();
    std::lock_guard lock(shared_->mutex);
    if (block->channel == capture::Channel::Rep) {
      shared_->rep += block->samples.size();
    } else {
      shared_->counterpart += block->samples.size();
      for (std::size_t i = 0; i < block->samples.size(); ++i) {
        const bool loud = std::abs(int(block->samples[i])) > 3000;
        // A burst begins after at least 0.2 s of silence.
        if (loud && shared_->quiet_run >= 3200) shared_->onsets.push_back(Onset{now, i});
        shared_->quiet_run = loud ? 0 : shared_->quiet_run + 1;
      }
    }
    if (shared_->rep + shared_->counterpart >= shared_->wake_at) shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A bare libpulse client: float record streams with 10 ms fragments, read and
// dropped. The tap's stream also notes when each fragment arrived and where
// bursts begin, in frames of the stream.
class BareClient {
 public:
  struct Arrival {
    std::uint64_t end_frame;  // frames seen after this fragment
    Clock::time_point at;
  };
  explicit BareClient(std::string* why) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bare bench client");
    pa_context_set_state_callback(context_, &BareClient::on_state, this);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      pa_threaded_mainloop_wait(loop_);
    ready_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop_);
    if (!ready_ && why) *why = "the bare client did not connect";
  }
  ~BareClient() {
    pa_threaded_mainloop_lock(loop_);
    for (auto& s : streams_) {
      pa_stream_set_read_callback(s.stream, nullptr, nullptr);
      pa_stream_disconnect(s.stream);
      pa_stream_unref(s.stream);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  bool ready() const { return ready_; }

  // Records `source` (as `channels` at `rate`); a sink input's own playback
  // when `sink_input` is given. `timed`: note arrivals and bursts.
  void record(const std::string& source, std::uint32_t rate, std::uint8_t channels,
              std::optional<std::uint32_t> sink_input, bool timed) {
    pa_threaded_mainloop_lock(loop_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, channels};
    auto& s = streams_.emplace_back();
    s.owner = this;
    s.timed = timed;
    s.channels = channels;
    s.stream = pa_stream_new(context_, "bare", &spec, nullptr);
    if (sink_input) pa_stream_set_monitor_stream(s.stream, *sink_input);
    pa_stream_set_read_callback(s.stream, &BareClient::on_read, &s);
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.fragsize = rate / 100 * channels * 4;
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    pa_stream_connect_record(s.stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
    pa_threaded_mainloop_unlock(loop_);
  }
  std::uint64_t frames() const { return frames_.load(); }
  // The CPU time of the client's loop thread, once it has read something.
  std::optional<double> loop_cpu_seconds() const {
    if (!loop_seen_.load()) return std::nullopt;
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(loop_thread_, &clock) != 0 || clock_gettime(clock, &t) != 0) return std::nullopt;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }

  // The instant the server handed over frame `frame` of the timed stream.
  std::optional<Clock::time_point> arrival_of(std::uint64_t frame) {
    std::lock_guard lock(mutex_);
    for (const auto& a : arrivals_)
      if (a.end_frame > frame) return a.at;
    return std::nullopt;
  }
  std::vector<std::uint64_t> onsets() {
    std::lock_guard lock(mutex_);
    return onsets_;
  }

 private:
  struct Stream {
    BareClient* owner = nullptr;
    pa_stream* stream = nullptr;
    bool timed = false;
    std::uint8_t channels = 1;
    std::uint64_t seen = 0;
    std::uint64_t quiet_run = 0;
  };
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<BareClient*>(self)->loop_, 0);
  }
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto& s = *static_cast<Stream*>(userdata);
    const auto now = Clock::now();
    if (!s.owner->loop_seen_.load()) {
      s.owner->loop_thread_ = pthread_self();
      s.owner->loop_seen_.store(true);
    }
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t frames = bytes / (4u * s.channels);
      if (s.timed) {
        const float* x = static_cast<const float*>(data);
        std::lock_guard lock(s.owner->mutex_);
        for (std::size_t i = 0; i < frames; ++i) {
          const bool loud = x != nullptr && std::fabs(x[i * s.channels]) > 0.09f;
          if (loud && s.quiet_run >= 9600) s.owner->onsets_.push_back(s.seen + i);
          s.quiet_run = loud ? 0 : s.quiet_run + 1;
        }
        s.seen += frames;
        s.owner->arrivals_.push_back(Arrival{s.seen, now});
      } else {
        s.seen += frames;
      }
      s.owner->frames_ += frames;
      pa_stream_drop(stream);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::deque<Stream> streams_;
  std::atomic<std::uint64_t> frames_{0};
  pthread_t loop_thread_{};
  std::atomic<bool> loop_seen_{false};
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::vector<std::uint64_t> onsets_;
};

// The call application and the voice, on their daemon.
struct World {
  tesk::testkit::PulseDaemon daemon;
  std::unique_ptr<tesk::testkit::Player> call, voice;
  std::string why;
  std::uint32_t sink_input = 0;

  explicit World(bool bursts) {
    if (!daemon.ready()) {
      why = daemon.why();
      return;
    }
    std::string sound = daemon.tone(440, 0.5, 120);
    if (bursts) {
      sound = (daemon.dir() / "bursts.wav").string();
      tesk::testkit::shell("sox -n -r 48000 -c 1 -b 16 '" + sound +
                           "' synth 0.5 sine 440 vol 0.5 pad 0 0.5 repeat 119");
    }
    call = std::make_unique<tesk::testkit::Player>(std::vector<std::string>{"paplay", "-d", "speakers", sound});
    voice = std::make_unique<tesk::testkit::Player>(
        std::vector<std::string>{"paplay", "-d", "micsink", daemon.tone(660, 0.1, 120)});
    if (!tesk::testkit::poll_until([&] { return daemon.count("sink-inputs") == 2; })) {
      why = "the players did not start";
      return;
    }
    // The call application's playback stream: the one on "speakers" (sink 0).
    const std::string listing = daemon.pactl("list short sink-inputs");
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::uint32_t index = 0, sink = 0;
      fields >> index >> sink;
      if (sink == 0) sink_input = index;
    }
  }
  std::optional<capture::Target> target() const {
    std::string name = tesk::testkit::shell("command -v paplay");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    name = std::filesystem::canonical(name).filename().string();
    for (int i = 0; i < 400; ++i) {
      if (auto p = capture::Process::open(std::uint32_t(call->pid()), name))
        return capture::Target{std::make_shared<capture::Process>(std::move(*p)), std::uint32_t(call->pid())};
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

void BM_CpuPerCapturedSecond(benchmark::State& state) {
  World world(false);
  if (!world.why.empty()) {
    state.SkipWithError(world.why.c_str());
    return;
  }
  constexpr double seconds = 2.0;
  // The bare client records the same two streams while the capture runs. The
  // server hands both the same fragments (how it cuts a source's pushes into
  // fragments changes from one minute to the next, and the cost follows the
  // number of fragments), and both see the same load. The bare client's CPU
  // is its loop thread's; the capture's is the rest of the process.
  std::string bare_why;
  BareClient bare(&bare_why);
  if (!bare.ready()) {
    state.SkipWithError(bare_why.c_str());
    return;
  }
  bare.record("mic", 48000, 2, std::nullopt, false);
  bare.record("speakers.monitor", 48000, 1, world.sink_input, false);
  if (!tesk::testkit::poll_until([&] { return bare.frames() > 9600 && bare.loop_cpu_seconds(); })) {
    state.SkipWithError("the bare client recorded nothing");
    return;
  }
  double bare_cpu = 0, bare_seconds = 0;

  tesk::pulse::SystemAudio audio(10s);
  auto target = world.target();
  if (audio.hal() == nullptr || !target) {
    state.SkipWithError("the back end or the target is missing");
    return;
  }
  auto shared = std::make_shared<BlockSink::Shared>();
  auto handle = capture::start(*target, false, std::make_unique<BlockSink>(shared));
  if (!handle) {
    state.SkipWithError(handle.error().text().c_str());
    return;
  }
  {
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_for(lock, 20s, [&] { return shared->rep >= 16000 && shared->counterpart >= 16000; });
  }
  double cpu = 0, captured = 0;
  for (auto _ : state) {
    std::uint64_t from = 0;
    {
      std::lock_guard lock(shared->mutex);
      from = shared->rep + shared->counterpart;
    }
    const double cpu0 = process_cpu_seconds(), bare0 = *bare.loop_cpu_seconds();
    const std::uint64_t frames0 = bare.frames();
    std::unique_lock lock(shared->mutex);
    const std::uint64_t wanted = from + std::uint64_t(2 * 16000 * seconds);
    shared->wake_at = wanted;
    if (!shared->cv.wait_for(lock, 30s, [&] { return shared->rep + shared->counterpart >= wanted; })) {
      state.SkipWithError("the blocks stopped");
      break;
    }
    const double bare_spent = *bare.loop_cpu_seconds() - bare0;
    cpu += process_cpu_seconds() - cpu0 - bare_spent;
    bare_cpu += bare_spent;
    bare_seconds += double(bare.frames() - frames0) / 48000.0 / 2.0;  // two streams
    captured += double(shared->rep + shared->counterpart - from) / 16000.0 / 2.0;
  }
  handle->stop();
  if (captured > 0 && bare_seconds > 0) {
    state.counters["cpu_ms_per_captured_s"] = 1000.0 * cpu / captured;
    state.counters["bare_cpu_ms_per_s"] = 1000.0 * bare_cpu / bare_seconds;
    state.counters["ratio_to_bare"] = (cpu / captured) / (bare_cpu / bare_seconds);
  }
}
BENCHMARK(BM_CpuPerCapturedSecond)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BlockLatency(benchmark::State& state) {
  World world(true);
  if (!world.why.empty()) {
    state.SkipWithError(world.why.c_str());
    return;
  }
  std::string why;
  BareClient bare(&why);
  if (!bare.ready()) {
    state.SkipWithError(why.c_str());
    return;
  }
  bare.record("speakers.monitor", 48000, 1, world.sink_input, true);
  tesk::pulse::SystemAudio audio(10s);
  auto target = world.target();
  if (audio.hal() == nullptr || !target) {
    state.SkipWithError("the back end or the target is missing");
    return;
  }
  auto shared = std::make_shared<BlockSink::Shared>();
  auto handle = capture::start(*target, false, std::make_unique<BlockSink>(shared));
  if (!handle) {
    state.SkipWithError(handle.error().text().c_str());
    return;
  }
  // Both sides settle first: the burst the capture starts in is cut.
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(shared->mutex);
    shared->onsets.clear();
  }
  double worst = 0;
  for (auto _ : state) {
    std::optional<double> latency;
    for (int tries = 0; tries < 5 && !latency; ++tries) {
      BlockSink::Onset onset;
      {
        std::unique_lock lock(shared->mutex);
        if (!shared->cv.wait_for(lock, 10s, [&] { return !shared->onsets.empty(); })) break;
        onset = shared->onsets.front();
        shared->onsets.pop_front();
      }
      // The block's last sample, in the bare stream's frames (48 kHz), for
      // each burst the bare client saw; the latest one handed over before the
      // block, bursts being a second apart.
      for (std::uint64_t burst : bare.onsets()) {
        auto at = bare.arrival_of(burst + (1600 - onset.sample) * 3 - 1);
        if (!at || *at > onset.at) continue;
        latency = std::chrono::duration<double>(onset.at - *at).count();
      }
      if (latency && *latency > 0.5) latency.reset();
    }
    if (!latency) {
      state.SkipWithError("no burst was lined up between the bare stream and the blocks");
      break;
    }
    worst = std::max(worst, *latency);
    state.SetIterationTime(*latency);
  }
  handle->stop();
  state.counters["worst_ms"] = worst * 1000.0;
}
BENCHMARK(BM_BlockLatency)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
