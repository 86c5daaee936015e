// The converter is real: rates, sample counts, a sine that stays continuous
// across packets, and state that runs on from call to call.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/src/audio_converter.hpp"

namespace ca = tesk::coreaudio;

namespace {

ca::AudioStreamBasicDescription float_mono(double rate) {
  return {rate, ca::kAudioFormatLinearPCM, ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
}
ca::AudioStreamBasicDescription s16_mono(double rate) {
  return {rate, ca::kAudioFormatLinearPCM, ca::kAudioFormatFlagIsSignedInteger | ca::kAudioFormatFlagIsPacked,
          2, 1, 2, 1, 16, 0};
}

constexpr ca::OSStatus used_up = 0x75736564;  // the input procedure's own end status

struct Feed {
  const float* data;
  std::size_t remaining;
};

ca::OSStatus feed(ca::AudioConverterRef, std::uint32_t* packets, ca::AudioBufferList* list,
                  ca::AudioStreamPacketDescription**, void* user) {
  auto* f = static_cast<Feed*>(user);
  if (f->remaining == 0) {
    *packets = 0;
    return used_up;
  }
  list->mBuffers[0] = ca::AudioBuffer{1, std::uint32_t(f->remaining * 4), const_cast<float*>(f->data)};
  *packets = std::uint32_t(f->remaining);
  f->remaining = 0;
  return 0;
}

// Converts one packet the way the capture does: fill until the input is used up.
void convert(ca::AudioConverterRef c, const std::vector<float>& packet, std::vector<std::int16_t>& out,
             std::size_t capacity) {
  Feed f{packet.data(), packet.size()};
  std::vector<std::int16_t> buffer(capacity);
  for (;;) {
    std::uint32_t io = std::uint32_t(capacity);
    ca::AudioBufferList list{1, {{1, std::uint32_t(capacity * 2), buffer.data()}}};
    ca::OSStatus s = ca::AudioConverterFillComplexBuffer(c, &feed, &f, &io, &list, nullptr);
    out.insert(out.end(), buffer.begin(), buffer.begin() + io);
    if (s == used_up) return;
    ASSERT_EQ(s, 0);
    if (io < capacity) return;
  }
}

std::vector<float> sine(double rate, double frequency, float amplitude, std::size_t from, std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i)
    v[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(from + i) / rate));
  return v;
}

std::vector<std::int16_t> run_packets(double rate, std::size_t packet_frames, std::size_t packets,
                                      std::size_t capacity_extra = 64, std::vector<std::size_t>* counts = nullptr) {
  ca::AudioConverterRef c = nullptr;
  auto in = float_mono(rate);
  auto out_format = s16_mono(16000.0);
  EXPECT_EQ(ca::AudioConverterNew(&in, &out_format, &c), 0);
  std::vector<std::int16_t> out;
  for (std::size_t p = 0; p < packets; ++p) {
    auto packet = sine(rate, 440.0, 0.5f, p * packet_frames, packet_frames);
    std::size_t capacity = std::size_t(std::ceil(16000.0 / rate * double(packet_frames))) + capacity_extra;
    convert(c, packet, out, capacity);
    if (counts != nullptr) counts->push_back(out.size());
  }
  ca::AudioConverterDispose(c);
  return out;
}

}  // namespace

TEST(Converter, RatesGiveTheRightCountAndAContinuousSine) {
  struct Case {
    double rate;
    std::size_t packet_frames;
  };
  for (Case k : {Case{48000.0, 480}, Case{44100.0, 441}, Case{8000.0, 80}, Case{48000.0, 512}}) {
    SCOPED_TRACE(k.rate);
    const std::size_t packets = 300;  // 3 s or so
    std::vector<std::size_t> counts;
    auto out = run_packets(k.rate, k.packet_frames, packets, 64, &counts);
    // The resampler holds back its filter's delay and no more than two blocks,
    // however long the stream runs: nothing is lost from packet to packet.
    auto shortfall = [&](std::size_t after_packets) {
      double expected = double(after_packets * k.packet_frames) / k.rate * 16000.0;
      return expected - double(counts[after_packets - 1]);
    };
    // (It comes out in the resampler's own bursts, so the shortfall moves
    // within that bound from packet to packet; it never grows.)
    for (std::size_t p = 50; p <= packets; ++p) {
      ASSERT_GE(shortfall(p), -1.0) << p;
      ASSERT_LT(shortfall(p), 3200.0) << p;
    }

    // After the filter has settled: the amplitude is the input's, and no
    // sample jumps (a lost or repeated piece at a packet seam would).
    const double a = 0.5 * 32767.0;
    const double w = 2.0 * std::numbers::pi * 440.0 / 16000.0;
    double max_second_difference = 0.0;
    double sum_squares = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 400; i + 1 < out.size(); ++i) {
      double d2 = double(out[i + 1]) - 2.0 * double(out[i]) + double(out[i - 1]);
      max_second_difference = std::max(max_second_difference, std::fabs(d2));
      sum_squares += double(out[i]) * double(out[i]);
      ++n;
    }
    EXPECT_LT(max_second_difference, a * w * w * 1.1 + 4.0);
    double rms = std::sqrt(sum_squares / double(n));
    EXPECT_NEAR(rms, a / std::sqrt(2.0), a * 0.02);
  }
}

TEST(Converter, StateRunsOnAcrossCallsAsInOneGo) {
  // 10 ms packets and one long packet give the same samples: nothing is reset
  // or flushed between calls.
  auto chunked = run_packets(48000.0, 480, 100);
  auto whole = run_packets(48000.0, 48000, 1, 64);
  ASSERT_FALSE(chunked.empty());
  std::size_t common = std::min(chunked.size(), whole.size());
  EXPECT_GE(common, 15000u);
  for (std::size_t i = 0; i < common; ++i) ASSERT_EQ(chunked[i], whole[i]) << "at " << i;
}

TEST(Converter, AFullBufferKeepsTheRestForTheNextCall) {
  // A tiny output buffer forces many fill calls per packet; the total is the
  // same as with room to spare.
  auto roomy = run_packets(48000.0, 480, 50, 64);
  ca::AudioConverterRef c = nullptr;
  auto in = float_mono(48000.0);
  auto out_format = s16_mono(16000.0);
  ASSERT_EQ(ca::AudioConverterNew(&in, &out_format, &c), 0);
  std::vector<std::int16_t> out;
  for (std::size_t p = 0; p < 50; ++p) convert(c, sine(48000.0, 440.0, 0.5f, p * 480, 480), out, 7);
  ca::AudioConverterDispose(c);
  EXPECT_EQ(out, roomy);
}

TEST(Converter, RefusesRatesAndFormatsItCannotServe) {
  ca::AudioConverterRef c = nullptr;
  auto out_format = s16_mono(16000.0);
  for (double rate : {0.0, -8000.0, std::nan(""), double(INFINITY)}) {
    auto in = float_mono(rate);
    EXPECT_NE(ca::AudioConverterNew(&in, &out_format, &c), 0) << rate;
    EXPECT_EQ(c, nullptr);
  }
  auto stereo = float_mono(48000.0);
  stereo.mChannelsPerFrame = 2;
  stereo.mBytesPerFrame = stereo.mBytesPerPacket = 8;
  EXPECT_EQ(ca::AudioConverterNew(&stereo, &out_format, &c), ca::kAudioConverterErr_FormatNotSupported);
  EXPECT_EQ(ca::live_converters(), 0);
}
