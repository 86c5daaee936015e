// A device stream: the IO procedure's bounded queue, reads that drain it,
// conversion to 16 kHz, and the failures of opening and converting.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "base/src/log.hpp"
#include "capture/src/blocks.hpp"
#include "capture/src/macos/conversion.hpp"
#include "capture/src/macos/properties.hpp"
#include "capture/src/macos/stream.hpp"
#include "fixture.hpp"

using namespace tesk::capture;
using tesk::sim::Call;
using tesk::sim::DeviceSpec;
using tesk::sim::ScopedWorld;
using std::chrono::milliseconds;

namespace {

// Interleaved 440 Hz sine. The parameter from is the frame's position in the whole signal, so
// packet i of 480 frames passes i * 480 and continues the wave without a jump. The first channel
// has amplitude 0.3 and the others -0.9, so a wrong or mixed channel shows in the level.
std::vector<float> tone_packet(std::size_t frames, std::uint32_t channels, std::size_t from, double rate) {
  std::vector<float> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c)
      v[f * channels + c] =
          (c == 0 ? 0.3f : -0.9f) * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(from + f) / rate));
  return v;
}

}  // namespace

// The queue holds 256 packets, so 300 deliveries without a read lose 300 - 256 = 44. The drops are
// counted on arrival and reported later, outside the IO procedure.
TEST(Stream, AnOverfullQueueDropsAndWarnsOnce) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "mic", .rate = 48000.0});
  auto stream = Stream::open(mic, 48000.0, milliseconds(10));
  ASSERT_TRUE(stream.has_value()) << stream.error();
  // Opening a stream only creates the IO procedure. The test starts the device itself and then
  // tells the stream, which has to know this to stop the device on release.
  ASSERT_EQ(tesk::coreaudio::AudioDeviceStart(mic, stream->io_proc_id()), 0);
  stream->mark_started();
  // 300 packets arrive between two reads.
  for (int i = 0; i < 300; ++i) world->deliver(mic, tone_packet(480, 1, std::size_t(i) * 480, 48000.0), 1);
  EXPECT_EQ(stream->dropped(), 44u);

  tesk::log::ScopedCapture logs;
  std::vector<std::int16_t> out;
  auto n = stream->read(out);
  ASSERT_TRUE(n.has_value());
  // One read empties the whole queue instead of taking a single packet.
  EXPECT_EQ(stream->packets_read(), 256u);
  EXPECT_EQ(*n, out.size());
  // report_dropped warns only when the count has grown past the value seen before, and its answer
  // becomes the next such value. The second call below gets 44 twice and stays silent.
  stream->dropped_seen = report_dropped(Channel::Rep, "tesk_capture::macos::microphone", stream->dropped(),
                                        stream->dropped_seen);
  out.clear();
  // An empty queue is no error: the read waits its 10 ms and answers zero samples.
  EXPECT_EQ(*stream->read(out), 0u);  // nothing more within the wait
  EXPECT_EQ(stream->packets_read(), 0u);
  stream->dropped_seen = report_dropped(Channel::Rep, "tesk_capture::macos::microphone", stream->dropped(),
                                        stream->dropped_seen);
  EXPECT_EQ(logs->messages(), std::vector<std::string>{"rep: 44 packets were dropped, the queue was full"});
}

TEST(Stream, TakesTheFirstChannelAndConvertsTo16kHz) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "mic", .rate = 48000.0, .channels = 2});
  auto stream = Stream::open(mic, 48000.0, milliseconds(10));
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(tesk::coreaudio::AudioDeviceStart(mic, stream->io_proc_id()), 0);
  stream->mark_started();
  world->deliver_no_buffers(mic);  // ignored
  std::vector<std::int16_t> out;
  for (int i = 0; i < 100; ++i) {
    // 100 packets of 480 frames are 48000 frames, one second at this rate. Each read appends to
    // out, so the bounds below apply to the sum of all reads.
    world->deliver(mic, tone_packet(480, 2, std::size_t(i) * 480, 48000.0), 2);
    ASSERT_TRUE(stream->read(out).has_value());
  }
  // One second in: 16000 samples less the converter's delay.
  EXPECT_GT(out.size(), 15500u);
  EXPECT_LE(out.size(), 16000u);
  // The first channel's amplitude (0.3), not the second's (0.9).
  std::int16_t peak = 0;
  // The first 1000 samples are skipped while the filter settles. The expected peak is 0.3 * 32767,
  // about 9830, with a margin of about 295; the second channel would give about 29490.
  for (std::size_t i = 1000; i < out.size(); ++i) peak = std::max<std::int16_t>(peak, std::int16_t(std::abs(out[i])));
  EXPECT_NEAR(peak, 0.3 * 32767, 0.3 * 32767 * 0.03);
}

// The rate is checked before anything is created, so a refusal leaves neither a converter nor an
// IO procedure behind.
TEST(Stream, ABadRateIsRefusedWithItsTextAndNoIoProc) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "mic"});
  struct Case {
    double rate;
    const char* text;
  };
  for (Case c : {Case{0.0, "AudioConverterNew: the rate 0 is no rate"},
                 Case{std::nan(""), "AudioConverterNew: the rate NaN is no rate"},
                 Case{-44100.0, "AudioConverterNew: the rate -44100 is no rate"},
                 Case{double(INFINITY), "AudioConverterNew: the rate inf is no rate"}}) {
    auto stream = Stream::open(mic, c.rate);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), c.text);
  }
  EXPECT_TRUE(tesk::capture::testing::nothing_left(*world));
  EXPECT_EQ(rate_text(44100.5), "44100.5");
  // Rates far outside any device's print whole, without an exponent.
  auto digits_only = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
  const std::string huge = rate_text(-1e300);
  EXPECT_EQ(huge.size(), 302u);  // "-" and the 301 digits of the number
  // Only the first 16 digits are compared, because 1e300 has no exact double and the later digits
  // depend on how it is printed.
  EXPECT_TRUE(huge.starts_with("-1000000000000000") && digits_only(huge.substr(1))) << huge;
  EXPECT_EQ(rate_text(1e300), huge.substr(1));
  EXPECT_EQ(rate_text(-1e15), "-1" + std::string(15, '0'));
  // The smallest positive double, printed with the one digit that is enough to read it back.
  EXPECT_EQ(rate_text(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(Stream, FailuresOfTheLayerAreReportedByName) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "mic"});
  // With times = 1 the fault hits a single call, so the later opens in this test meet a working
  // layer again.
  world->inject({.call = Call::CreateIOProcID, .status = -1, .times = 1});
  auto refused = Stream::open(mic, 48000.0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "AudioDeviceCreateIOProcID: -1");
  EXPECT_TRUE(tesk::capture::testing::nothing_left(*world)) << "the converter is released too";

  world->inject({.call = Call::ConverterNew, .status = 1718449215, .times = 1});
  EXPECT_EQ(Stream::open(mic, 48000.0).error(), "AudioConverterNew: 1718449215");

  auto stream = Stream::open(mic, 48000.0, milliseconds(10));
  ASSERT_TRUE(stream.has_value());
  ASSERT_EQ(tesk::coreaudio::AudioDeviceStart(mic, stream->io_proc_id()), 0);
  stream->mark_started();
  world->deliver(mic, tone_packet(480, 1, 0, 48000.0), 1);
  // The packet is already queued when the fault is set, so the read gets as far as the conversion
  // and has to pass its error on.
  world->inject({.call = Call::ConverterFill, .status = -66, .times = 1});
  std::vector<std::int16_t> out;
  auto read = stream->read(out);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "AudioConverterFillComplexBuffer: -66");

  // Releasing the stream stops the device and destroys the IO procedure.
  { Stream released = std::move(*stream); }
  EXPECT_TRUE(tesk::capture::testing::nothing_left(*world));
}

TEST(Properties, ListsUidsAndTheFailureText) {
  ScopedWorld world;
  auto mic = world->add_input_device(DeviceSpec{.uid = "mic-uid"});
  EXPECT_EQ(call_failed("kAudioDevicePropertyDeviceUID", -10851), "kAudioDevicePropertyDeviceUID: -10851");
  EXPECT_EQ(*property::uid_of(mic), "mic-uid");
  world->set_null_uid(mic, true);
  // In decimal this is 1853189228, the number that the text of a failed default device lookup
  // shows for the same null UID.
  EXPECT_EQ(property::uid_of(mic).error(), 0x6E756C6C);
  auto streams = property::get_list(mic, tesk::coreaudio::kAudioDevicePropertyStreams, tesk::coreaudio::kAudioObjectPropertyScopeInput);
  ASSERT_TRUE(streams.has_value());
  EXPECT_EQ(streams->size(), 1u);
  // A list without entries is a valid answer and not a failure.
  auto none = property::get_list(tesk::coreaudio::kAudioObjectSystemObject, tesk::coreaudio::kAudioHardwarePropertyProcessObjectList);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A list is read in two steps, first its size and then its data; this fault hits the first.
  world->inject({.call = Call::GetPropertyDataSize, .selector = tesk::coreaudio::kAudioDevicePropertyStreams, .status = -7});
  EXPECT_EQ(property::get_list(mic, tesk::coreaudio::kAudioDevicePropertyStreams).error(), -7);
  EXPECT_EQ(*property::translate_uid("mic-uid"), mic);
  // An unknown UID is no error either: it translates to object 0.
  EXPECT_EQ(*property::translate_uid("elsewhere"), 0u);
}

// Covers a whole ratio (48000 to 16000 is 1/3), a fractional one (44100) and upsampling (8000
// gives two samples per frame).
TEST(Converter, DeviceRatesGiveTheRightCountAndAContinuousSine) {
  for (double rate : {48000.0, 44100.0, 8000.0}) {
    SCOPED_TRACE(rate);
    auto converter = Converter::create(rate);
    ASSERT_TRUE(converter.has_value()) << converter.error();
    EXPECT_DOUBLE_EQ(converter->ratio(), 16000.0 / rate);
    // Packets of 10 ms: 480, 441 or 80 frames. 200 of them are two seconds, hence at most 32000
    // samples at 16 kHz.
    const std::size_t frames = std::size_t(rate / 100.0);
    std::vector<std::int16_t> out;
    for (std::size_t p = 0; p < 200; ++p) {
      auto packet = tone_packet(frames, 1, p * frames, rate);
      ASSERT_TRUE(converter->convert(packet, out).has_value());
    }
    // Two seconds in; the converter holds back only its filter's delay.
    EXPECT_LE(out.size(), 32000u);
    EXPECT_GT(out.size(), 32000u - 3200u);
    // No seam between packets: the second difference of a 440 Hz sine stays
    // within its bound everywhere after the filter settled.
    const double a = 0.3 * 32767.0;
    // The second difference of a * sin(w * n) is at most a * w * w. Here w is about 0.173 and a
    // about 9830, which gives about 294; with 10 percent and 4 for the rounding of the samples the
    // limit is about 327. A lost or repeated sample near a zero crossing jumps by about a * w =
    // 1700.
    const double w = 2.0 * std::numbers::pi * 440.0 / 16000.0;
    for (std::size_t i = 2000; i + 1 < out.size(); ++i) {
      double d2 = double(out[i + 1]) - 2.0 * double(out[i]) + double(out[i - 1]);
      ASSERT_LT(std::fabs(d2), a * w * w * 1.1 + 4.0) << "at " << i;
    }
  }
  std::vector<std::int16_t> none;
  EXPECT_TRUE(Converter::create(44100.0)->convert({}, none).has_value());  // an empty packet does nothing
  EXPECT_TRUE(none.empty());
}
