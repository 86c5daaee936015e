/*
 * Checks how 16 kHz mono speech becomes Opus packets and how those packets are framed for sending.
 * Samples pushed into the encoder gather until 1600 of them, 100 ms, make a packet; a flush pads
 * what is left to a multiple of 20 ms and leaves nothing pending. Synthetic voice is the input,
 * and libopus itself is asked to confirm the sample counts and decode the result. The raw codec
 * handle lets the tests read settings and provoke failures. Framing then puts the turn number, in
 * eight bytes, before each packet.
 */
#include "core/src/wire_audio.hpp"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "base/src/log.hpp"

namespace tesk::wire_audio {
namespace {

using Audio = std::vector<std::int16_t>;

// A voice-like test signal: a few harmonics of a gliding pitch.
Audio voice(std::size_t n, std::size_t start = 0) {
  Audio a(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / sample_rate;
    const double f0 = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
    // The harmonics add up to at most 1 + 1/2 + 1/3 + 1/4 + 1/5, about 2.28, so the peak stays
    // below 9134 and the conversion to 16 bits cannot overflow.
    a[i] = static_cast<std::int16_t>(4000.0 * v);
  }
  return a;
}

// EXPECT is used because ASSERT does not compile in a function that returns a value.
TurnEncoder open() {
  auto e = TurnEncoder::for_the_bench(32000, false);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

opus_int32 get(OpusEncoder* codec, int request) {
  // A start value that no checked setting has, so a request that wrote nothing would be noticed.
  opus_int32 value = -12345;
  EXPECT_EQ(opus_encoder_ctl(codec, request, &value), OPUS_OK) << request;
  return value;
}

TEST(TurnEncoder, OpensWithTheFixedSettings) {
  for (const bool audio : {false, true}) {
    auto e = TurnEncoder::for_the_bench(32000, audio);
    ASSERT_TRUE(e.has_value());
    OpusEncoder* codec = e->codec();
    EXPECT_EQ(get(codec, OPUS_GET_APPLICATION_REQUEST), audio ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP);
    EXPECT_EQ(get(codec, OPUS_GET_SAMPLE_RATE_REQUEST), 16000);
    EXPECT_EQ(get(codec, OPUS_GET_BITRATE_REQUEST), 32000);
    EXPECT_EQ(get(codec, OPUS_GET_VBR_REQUEST), 1);
    EXPECT_EQ(get(codec, OPUS_GET_INBAND_FEC_REQUEST), 0);
    EXPECT_EQ(get(codec, OPUS_GET_DTX_REQUEST), 0);
    EXPECT_EQ(e->pending(), 0u);
  }
}

TEST(TurnEncoder, RefusedSettingIsAnError) {
  // libopus refuses a bitrate of zero or below (other than its two specials).
  for (const std::int32_t bitrate : {0, -5}) {
    auto e = TurnEncoder::for_the_bench(bitrate, false);
    ASSERT_FALSE(e.has_value());
    // The error names the step that failed and keeps the code from libopus.
    EXPECT_EQ(e.error(), (EncoderError{EncoderError::Step::Bitrate, OPUS_BAD_ARG}));
    EXPECT_EQ(e.error().kind(), "Other");
    EXPECT_EQ(log::error_variant(e.error()), "Other");
  }
  EXPECT_EQ(codec_error_name(OPUS_BAD_ARG), "BadArg");
  EXPECT_EQ(codec_error_name(OPUS_ALLOC_FAIL), "AllocFail");
  EXPECT_EQ(codec_error_name(-99), "Unknown");
}

TEST(TurnEncoder, PushEncodesEveryHundredMilliseconds) {
  TurnEncoder e = open();
  const Audio a = voice(8000);
  // One sample short of a packet, so the single sample pushed next has to complete it.
  EXPECT_TRUE(e.push(std::span(a).first(1599)).empty());
  EXPECT_EQ(e.pending(), 1599u);
  auto one = e.push(std::span(a).subspan(1599, 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].samples, 1600);
  EXPECT_EQ(e.pending(), 0u);

  // 4000 samples are two packets of 1600 and a rest of 800.
  auto two = e.push(std::span(a).subspan(1600, 4000));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].samples, 1600);
  EXPECT_EQ(two[1].samples, 1600);
  EXPECT_EQ(e.pending(), 800u);
  auto tail = e.flush();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->samples, 960);  // 800 padded with 160 zeros
  EXPECT_EQ(e.pending(), 0u);
  EXPECT_FALSE(e.flush().has_value());

  // After a flush the next packet starts a new frame.
  EXPECT_TRUE(e.push(std::span(a).subspan(5600, 1000)).empty());
  auto next = e.push(std::span(a).subspan(6600, 600));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].samples, 1600);

  // A long slice gives one packet per whole frame, pending or not.
  auto many = e.push(voice(16500));
  EXPECT_EQ(many.size(), 10u);
  EXPECT_EQ(e.pending(), 500u);
}

// The rest is rounded up to the next multiple of 320 samples, so 321 becomes 640 and 1281 becomes
// 1600. Opus has no 30 ms packet, for example, so an unpadded rest would often not encode.
TEST(TurnEncoder, FlushPadsToTwentyMilliseconds) {
  struct Case {
    std::size_t pending;
    int samples;  // 0: nothing
  };
  for (const Case c : {Case{0, 0}, Case{1, 320}, Case{319, 320}, Case{320, 320}, Case{321, 640}, Case{641, 960},
                       Case{1280, 1280}, Case{1281, 1600}, Case{1599, 1600}}) {
    TurnEncoder e = open();
    EXPECT_TRUE(e.push(voice(c.pending)).empty());
    auto p = e.flush();
    if (c.samples == 0) {
      EXPECT_FALSE(p.has_value());
    } else {
      ASSERT_TRUE(p.has_value()) << c.pending;
      EXPECT_EQ(p->samples, c.samples) << c.pending;
      // Reads the duration from the packet itself, independently of the count that the encoder
      // states.
      EXPECT_EQ(opus_packet_get_nb_samples(p->bytes.data(), static_cast<opus_int32>(p->bytes.size()), sample_rate),
                c.samples)
          << c.pending;
    }
    EXPECT_EQ(e.pending(), 0u);
  }
}

// Every packet of a turn decodes to the samples it states, and the decoded
// sound keeps the loudness of what went in.
TEST(TurnEncoder, PacketsDecodeToTheirSampleCounts) {
  for (const bool app_audio : {false, true}) {
    auto e = TurnEncoder::for_the_bench(32000, app_audio);
    ASSERT_TRUE(e.has_value());
    const Audio in = voice(16000 * 3 + 700);
    std::vector<Packet> packets;
    // Slices of 1234 do not line up with the frames of 1600, so most packets are put together
    // across two pushes.
    for (std::size_t at = 0; at < in.size(); at += 1234) {
      auto got = e->push(std::span(in).subspan(at, std::min<std::size_t>(1234, in.size() - at)));
      packets.insert(packets.end(), got.begin(), got.end());
      // By now 13574 samples are in and 774 are pending, padded to 960. The last flush finds 1526
      // and pads them to 1600, so the turn states 48700 + 186 + 74 = 48960 samples.
      if (at == 1234 * 10) {  // a pause inside the turn
        if (auto p = e->flush()) packets.push_back(*p);
      }
    }
    if (auto p = e->flush()) packets.push_back(*p);

    int err = 0;
    OpusDecoder* dec = opus_decoder_create(sample_rate, 1, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<opus_int16> out(5760);
    std::size_t stated = 0, decoded = 0;
    double in_energy = 0, out_energy = 0;
    for (const Packet& p : packets) {
      ASSERT_GE(p.bytes.size(), 1u);
      ASSERT_LE(p.bytes.size(), largest_packet);
      const auto n = static_cast<opus_int32>(p.bytes.size());
      EXPECT_EQ(opus_packet_get_nb_samples(p.bytes.data(), n, sample_rate), p.samples);
      // One decoder takes the packets in order, since Opus carries state from each packet to the
      // next.
      const int got = opus_decode(dec, p.bytes.data(), n, out.data(), static_cast<int>(out.size()), 0);
      EXPECT_EQ(got, p.samples);
      for (int i = 0; i < got; ++i) out_energy += double(out[i]) * out[i];
      stated += p.samples;
      // A decoding error is negative and would turn into a huge number as std::size_t.
      decoded += static_cast<std::size_t>(std::max(got, 0));
    }
    opus_decoder_destroy(dec);
    for (const auto s : in) in_energy += double(s) * s;
    EXPECT_EQ(decoded, stated);
    EXPECT_GE(stated, in.size());
    EXPECT_LT(stated, in.size() + 2 * 320);  // two flushes, each padded by less than 20 ms
    // Opus is lossy, so the energies are compared and not the samples; the bounds catch silence or
    // a wrong gain.
    const double ratio = out_energy / in_energy;
    EXPECT_GT(ratio, 0.5) << app_audio;
    EXPECT_LT(ratio, 2.0) << app_audio;
  }
}

TEST(TurnEncoder, FrameThatDoesNotEncodeIsDroppedWithAWarning) {
  log::ScopedCapture capture;
  TurnEncoder e = open();
  // Restricting the codec to 120 ms frames makes every frame we hand it fail.
  ASSERT_EQ(opus_encoder_ctl(e.codec(), OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_120_MS)), OPUS_OK);
  const Audio a = voice(4000);
  // Two frames of 1600 fail here and the padded rest fails in the flush, which makes the three
  // warnings counted below.
  EXPECT_TRUE(e.push(a).empty());
  EXPECT_EQ(e.pending(), 800u);  // the failed frames are gone, the rest waits
  EXPECT_FALSE(e.flush().has_value());
  EXPECT_EQ(e.pending(), 0u);

  const auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::Warn);
    EXPECT_EQ(line.target, "tesk_lib::wire_audio");
    EXPECT_EQ(line.message, "wire audio: a packet did not encode, code BadArg");
  }

  // A failed frame never blocks the next one.
  ASSERT_EQ(opus_encoder_ctl(e.codec(), OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_ARG)), OPUS_OK);
  auto p = e.push(voice(1600));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].samples, 1600);
}

TEST(TurnEncoder, MovedEncoderKeepsItsState) {
  TurnEncoder a = open();
  a.push(voice(1000));
  TurnEncoder b = std::move(a);
  // The 1000 pending samples move along, so 600 more complete a packet.
  EXPECT_EQ(b.pending(), 1000u);
  EXPECT_EQ(b.push(voice(600)).size(), 1u);
}

TEST(AudioFrames, TurnNumberBigEndianThenThePacket) {
  const std::vector<Packet> packets{{{0xAA, 0xBB, 0xCC}, 1600}, {{0x01}, 320}};
  // 258 is 1 * 256 + 2, hence the last two header bytes 0x01 and 0x02.
  const auto frames = audio(258, packets);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x01, 0x02, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(frames[1], (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x01}));
  // Equal capacity and size mean that each frame was allocated at its exact length.
  for (const auto& f : frames) EXPECT_EQ(f.capacity(), f.size());

  // Eight different bytes, so any swap in the header would show.
  const auto big = audio(0x0102030405060708ull, std::span(packets).first(1));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0], (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(audio(1, {}).empty());

  // A real packet keeps its bytes unchanged behind the header.
  TurnEncoder e = open();
  auto real = e.push(voice(1600));
  ASSERT_EQ(real.size(), 1u);
  const auto f = audio(~0ull, real);
  ASSERT_EQ(f[0].size(), 8 + real[0].bytes.size());
  EXPECT_TRUE(std::all_of(f[0].begin(), f[0].begin() + 8, [](auto b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(real[0].bytes.begin(), real[0].bytes.end(), f[0].begin() + 8));
}

}  // namespace
}  // namespace tesk::wire_audio
