// The converter's real-time factor: seconds of 48 kHz stereo float input
// (first channel taken, as the IO procedure does) converted to 16 kHz mono
// signed 16-bit per second of processing.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "capture/src/blocks.hpp"
#include "capture/src/macos/conversion.hpp"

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

}  // namespace

BENCHMARK_MAIN();
