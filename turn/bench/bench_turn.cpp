// Speed of the turn pipeline: ten minutes of two-channel 16 kHz speech-like
// audio through segmenter and turn encoder (and the audio frames of the live
// link), block by block as the turn task feeds them, beside libopus encoding
// the same audio alone. All figures of one run come from the same iteration,
// so the pipeline's cost over the codec is a ratio measured on one machine
// state.
//
// Counters (per channel: rep, counterpart):
//   *_rtf            seconds of audio handled per second of processing, pipeline
//   *_opus_rtf       the same for libopus alone over the whole ten minutes
//   *_segmenter_rtf  the segmenter alone
//   over_opus        pipeline time / libopus-alone time (both channels)
//   over_opus_turns  pipeline time / libopus alone on just the turn audio
//   speech_share     share of the audio the pipeline encoded
//   allocs_per_block heap allocations per 100 ms block in the pipeline
//   segmenter_allocs_per_block  the same for the segmenter alone
#include <benchmark/benchmark.h>
#include <opus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/src/wire_audio.hpp"
#include "turn/bench/speech_like.hpp"
#include "turn/src/segmenter.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tesk;
using Clock = std::chrono::steady_clock;

constexpr double minutes = 10;
constexpr double seconds = minutes * 60;
constexpr std::size_t block = 1600;  // the capture's 100 ms blocks

const bench::Conversation& conversation() {
  static const bench::Conversation c = bench::speech_like(seconds);
  return c;
}

struct Run {
  double seconds = 0;
  std::size_t allocations = 0;
  std::size_t encoded = 0;  // samples pushed into encoders
  std::size_t turns = 0;
  std::size_t bytes = 0;    // audio frame bytes
};

template <class F>
Run timed(F&& f) {
  const std::size_t a0 = allocations.load(std::memory_order_relaxed);
  const auto t0 = Clock::now();
  Run r = f();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.allocations = allocations.load(std::memory_order_relaxed) - a0;
  return r;
}

// One channel as the turn task drives it: an encoder per turn, flushed at a
// pause and at the end, every packet wrapped into its audio frame.
Run pipeline(std::span<const std::int16_t> channel) {
  Run r;
  turn::Segmenter seg;
  std::optional<wire_audio::TurnEncoder> encoder;
  std::uint64_t number = 0;
  const auto send = [&](const std::vector<wire_audio::Packet>& packets) {
    for (const auto& frame : wire_audio::audio(number, packets)) r.bytes += frame.size();
  };
  const auto flush = [&] {
    if (!encoder) return;
    if (auto p = encoder->flush()) send({std::move(*p)});
  };
  const auto handle = [&](std::vector<turn::Segment>& segments) {
    for (auto& s : segments) {
      if (auto* b = std::get_if<turn::segment::Begin>(&s)) {
        ++number;
        ++r.turns;
        auto e = wire_audio::TurnEncoder::for_the_bench(32000, false);
        if (!e) throw std::runtime_error("the encoder did not open");
        encoder.emplace(std::move(*e));
        r.encoded += b->audio.size();
        send(encoder->push(b->audio));
      } else if (auto* m = std::get_if<turn::segment::Samples>(&s)) {
        if (!encoder) continue;
        r.encoded += m->audio.size();
        send(encoder->push(m->audio));
      } else if (std::holds_alternative<turn::segment::Pause>(s)) {
        flush();
      } else if (std::holds_alternative<turn::segment::End>(s)) {
        flush();
        encoder.reset();
      }
    }
  };
  for (std::size_t at = 0; at + block <= channel.size(); at += block) {
    auto segments = seg.push(channel.subspan(at, block));
    handle(segments);
  }
  auto last = seg.finish();
  handle(last);
  return r;
}

Run segmenter_alone(std::span<const std::int16_t> channel) {
  Run r;
  turn::Segmenter seg;
  for (std::size_t at = 0; at + block <= channel.size(); at += block) {
    for (auto& s : seg.push(channel.subspan(at, block))) {
      if (auto* b = std::get_if<turn::segment::Begin>(&s)) r.encoded += b->audio.size();
      if (auto* m = std::get_if<turn::segment::Samples>(&s)) r.encoded += m->audio.size();
    }
  }
  benchmark::DoNotOptimize(r.encoded);
  return r;
}

// libopus by itself, same settings as a turn's encoder, one 100 ms frame at a
// time.
Run opus_alone(std::span<const std::int16_t> audio) {
  Run r;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) throw std::runtime_error("libopus did not open");
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  unsigned char out[4000];
  for (std::size_t at = 0; at + block <= audio.size(); at += block) {
    const int n = opus_encode(enc, audio.data() + at, static_cast<int>(block), out, sizeof out);
    if (n > 0) r.bytes += static_cast<std::size_t>(n);
  }
  opus_encoder_destroy(enc);
  return r;
}

// The samples the segmenter hands out, end to end, for libopus on turn audio
// only.
std::vector<std::int16_t> turn_audio(std::span<const std::int16_t> channel) {
  std::vector<std::int16_t> all;
  turn::Segmenter seg;
  for (std::size_t at = 0; at + block <= channel.size(); at += block) {
    for (auto& s : seg.push(channel.subspan(at, block))) {
      if (auto* b = std::get_if<turn::segment::Begin>(&s)) all.insert(all.end(), b->audio.begin(), b->audio.end());
      if (auto* m = std::get_if<turn::segment::Samples>(&s)) all.insert(all.end(), m->audio.begin(), m->audio.end());
    }
  }
  return all;
}

void BM_TurnPipelineTenMinutesTwoChannels(benchmark::State& state) {
  const auto& c = conversation();
  const std::span<const std::int16_t> channels[2] = {c.rep, c.counterpart};
  const char* names[2] = {"rep", "counterpart"};
  const std::vector<std::int16_t> turns[2] = {turn_audio(c.rep), turn_audio(c.counterpart)};

  Run piped[2], alone[2], on_turns[2], seg[2];
  for (auto _ : state) {
    for (int ch = 0; ch < 2; ++ch) {
      piped[ch] = timed([&] { return pipeline(channels[ch]); });
      alone[ch] = timed([&] { return opus_alone(channels[ch]); });
      on_turns[ch] = timed([&] { return opus_alone(turns[ch]); });
      seg[ch] = timed([&] { return segmenter_alone(channels[ch]); });
    }
  }

  double piped_s = 0, alone_s = 0, turns_s = 0;
  std::size_t encoded = 0, all = 0, allocs = 0, seg_allocs = 0, blocks = 0;
  for (int ch = 0; ch < 2; ++ch) {
    const double audio_s = static_cast<double>(channels[ch].size()) / 16000.0;
    const std::string n = names[ch];
    state.counters[n + "_rtf"] = audio_s / piped[ch].seconds;
    state.counters[n + "_opus_rtf"] = audio_s / alone[ch].seconds;
    state.counters[n + "_segmenter_rtf"] = audio_s / seg[ch].seconds;
    state.counters[n + "_turns"] = static_cast<double>(piped[ch].turns);
    piped_s += piped[ch].seconds;
    alone_s += alone[ch].seconds;
    turns_s += on_turns[ch].seconds;
    encoded += piped[ch].encoded;
    all += channels[ch].size();
    allocs += piped[ch].allocations;
    seg_allocs += seg[ch].allocations;
    blocks += channels[ch].size() / block;
  }
  state.counters["over_opus"] = piped_s / alone_s;
  state.counters["over_opus_turns"] = piped_s / turns_s;
  state.counters["speech_share"] = static_cast<double>(encoded) / static_cast<double>(all);
  state.counters["allocs_per_block"] = static_cast<double>(allocs) / static_cast<double>(blocks);
  state.counters["segmenter_allocs_per_block"] = static_cast<double>(seg_allocs) / static_cast<double>(blocks);
}
BENCHMARK(BM_TurnPipelineTenMinutesTwoChannels)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
