// The converter's real-time factor: seconds of 48 kHz stereo float input
// (first channel taken, as the IO procedure does) converted to 16 kHz mono
// signed 16-bit per second of processing; and the whole capture path on the
// simulated world: the IO procedures of the microphone and of the target's
// tap fed 100 ms of audio each, through the channels' rings, converters and
// block assembly, to both blocks delivered to the sink. Each iteration's time
// is the latency from the IO callbacks to the last delivered block; the
// counter is the real-time factor (audio seconds per processing second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture/src/blocks.hpp"
#include "capture/src/capture.hpp"
#include "capture/src/macos/conversion.hpp"
#include "capture/src/target.hpp"
#include "platform/src/sim/world.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

void convert_stereo(benchmark::State& state, double rate) {
  const std::size_t frames = std::size_t(rate / 100.0);  // 10 ms packets
  constexpr std::uint32_t channels = 2;
  auto converter = tesk::capture::Converter::create(rate);
  if (!converter) {
    state.SkipWithError(converter.error().c_str());
    return;
  }
  std::vector<float> interleaved(frames * channels);
  std::uint64_t frame = 0;
  std::vector<std::int16_t> out;
  out.reserve(4096);
  std::uint64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < frames; ++i, ++frame) {
      float v = 0.25f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(frame) / rate));
      interleaved[i * channels] = v;
      interleaved[i * channels + 1] = -v;
    }
    state.ResumeTiming();
    auto packet = tesk::capture::first_channel(interleaved.data(), interleaved.size(), channels);
    out.clear();
    auto done = converter->convert(packet, out);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(out.data());
    ++packets;
  }
  // Audio seconds per processing second: the real-time factor's inverse
  // ("x times faster than real time").
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(double(packets) * 0.01, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(std::int64_t(packets * frames));
}

void BM_Convert48kStereo(benchmark::State& state) { convert_stereo(state, 48000.0); }
void BM_Convert44k1Stereo(benchmark::State& state) { convert_stereo(state, 44100.0); }

BENCHMARK(BM_Convert48kStereo);
BENCHMARK(BM_Convert44k1Stereo);

// Counts the samples of the blocks each channel delivered.
class CountingSink final : public tesk::capture::CaptureSink {
 public:
  struct Counts {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t rep = 0, counterpart = 0;
  };
  explicit CountingSink(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  void deliver(tesk::capture::CaptureEvent event) override {
    auto* block = std::get_if<tesk::capture::event::Block>(&event);
    if (!block) return;
    std::lock_guard lock(counts_->mutex);
    (block->channel == tesk::capture::Channel::Rep ? counts_->rep : counts_->counterpart) += block->samples.size();
    counts_->cv.notify_all();
  }

 private:
  std::shared_ptr<Counts> counts_;
};

void BM_CapturePath100ms(benchmark::State& state) {
  using namespace std::chrono_literals;
  namespace sim = tesk::sim;
  sim::ScopedWorld world;
  auto mic = world->add_input_device(sim::DeviceSpec{.uid = "BuiltInMicrophoneDevice", .rate = 48000.0,
                                                     .tone = sim::Tone{220.0, 0.2f}});
  auto speaker = world->add_output_device(sim::DeviceSpec{.uid = "BuiltInSpeakerDevice"});
  world->set_default_input(mic);
  world->set_default_output(speaker);
  world->add_process(sim::ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
  world->add_process(sim::ProcessSpec{.pid = 800, .parent = 1, .path = "/Applications/Call.app/Contents/MacOS/Call",
                                      .audio_client = true, .running_output = true,
                                      .output = sim::Tone{300.0, 0.3f}});
  auto target = tesk::capture::resolve_target("Call");
  if (!target) {
    state.SkipWithError("no target");
    return;
  }
  auto counts = std::make_shared<CountingSink::Counts>();
  auto handle = tesk::capture::start(*target, false, std::make_unique<CountingSink>(counts));
  if (!handle) {
    state.SkipWithError("the capture did not start");
    return;
  }
  for (int i = 0; i < 20000 && world->inventory().running_io_procs != 2; ++i) std::this_thread::sleep_for(1ms);
  std::uint64_t wanted = 0;
  for (auto _ : state) {
    wanted += 1600;  // 100 ms at 16 kHz on each channel
    world->pump(100ms);
    std::unique_lock lock(counts->mutex);
    if (!counts->cv.wait_for(lock, 10s, [&] { return counts->rep >= wanted && counts->counterpart >= wanted; })) {
      state.SkipWithError("the blocks were not delivered");
      break;
    }
  }
  handle->stop();
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(double(state.iterations()) * 0.1, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapturePath100ms)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
