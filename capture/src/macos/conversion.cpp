/*
 * Resamples float packets through an AudioConverter that pulls its input from feed. Each convert
 * call offers its packet once, collects output until the converter asks for more input or stops
 * filling the buffer, and leaves the converter alive for the next packet. A Converter owns its
 * handle alone, and a moved-from one holds null.
 */
#include "capture/src/macos/conversion.hpp"

#include <charconv>
#include <cmath>

#include "capture/src/macos/properties.hpp"

namespace tesk::capture {
namespace {

// The input procedure's private end-of-input status; the audio layer never
// answers it itself.
constexpr ca::OSStatus packet_used_up = ca::OSStatus(ca::four_cc("tkEI"));

// Lives on the stack of one convert call and only points into the caller's packet; remaining drops
// to zero once the packet is handed over.
struct FeedState {
  const float* data;
  std::size_t remaining;
};

// Hands over the whole packet on the first call, however many packets were asked for; a later call
// finds nothing left.
ca::OSStatus feed(ca::AudioConverterRef, std::uint32_t* packets, ca::AudioBufferList* data,
                  ca::AudioStreamPacketDescription**, void* user) {
  auto* state = static_cast<FeedState*>(user);
  if (state->remaining == 0) {
    *packets = 0;
    data->mBuffers[0].mDataByteSize = 0;
    // Zero packets with status 0 would tell the converter that the stream has ended for good. A
    // status of its own says only that there is no more input for now.
    return packet_used_up;
  }
  data->mNumberBuffers = 1;
  data->mBuffers[0].mNumberChannels = 1;
  data->mBuffers[0].mDataByteSize = std::uint32_t(state->remaining * 4);
  data->mBuffers[0].mData = const_cast<float*>(state->data);
  *packets = std::uint32_t(state->remaining);
  state->remaining = 0;
  return 0;
}

}  // namespace

std::string rate_text(double rate) {
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate > 0 ? "inf" : "-inf";
  // The bound keeps the cast within long long. The cast loses the sign of a negative zero, which
  // is put back below.
  if (rate == std::trunc(rate) && std::fabs(rate) < 1e15) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(rate));
    if (ec != std::errc()) return "unknown";
    std::string text(buffer, end);
    if (rate == 0 && std::signbit(rate)) text = "-0";
    return text;
  }
  // Without an exponent, the shortest text that reads back: the widest double
  // (a subnormal, or one near the largest) takes a little over 320 characters.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rate, std::chars_format::fixed);
  if (ec != std::errc()) return "unknown";
  return std::string(buffer, end);
}

std::expected<Converter, std::string> Converter::create(double rate) {
  if (!std::isfinite(rate) || rate <= 0.0)
    return std::unexpected("AudioConverterNew: the rate " + rate_text(rate) + " is no rate");
  // Mono, so one frame is one packet: 4 bytes of 32-bit float going in, 2 bytes of 16-bit integer
  // coming out.
  ca::AudioStreamBasicDescription in{rate, ca::kAudioFormatLinearPCM,
                                     ca::kAudioFormatFlagIsFloat | ca::kAudioFormatFlagIsPacked,
                                     4, 1, 4, 1, 32, 0};
  ca::AudioStreamBasicDescription out{16000.0, ca::kAudioFormatLinearPCM,
                                      ca::kAudioFormatFlagIsSignedInteger | ca::kAudioFormatFlagIsPacked,
                                      2, 1, 2, 1, 16, 0};
  ca::AudioConverterRef converter = nullptr;
  ca::OSStatus status = ca::AudioConverterNew(&in, &out, &converter);
  if (status != 0 || converter == nullptr) {
    if (converter != nullptr) ca::AudioConverterDispose(converter);
    return std::unexpected(call_failed("AudioConverterNew", status));
  }
  // Output samples per input sample: 48000 gives one third, 8000 gives 2.
  return Converter(converter, 16000.0 / rate);
}

Converter::Converter(Converter&& other) noexcept : converter_(other.converter_), ratio_(other.ratio_) {
  other.converter_ = nullptr;
}

Converter& Converter::operator=(Converter&& other) noexcept {
  if (this != &other) {
    if (converter_ != nullptr) ca::AudioConverterDispose(converter_);
    converter_ = other.converter_;
    ratio_ = other.ratio_;
    other.converter_ = nullptr;
  }
  return *this;
}

Converter::~Converter() {
  if (converter_ != nullptr) ca::AudioConverterDispose(converter_);
}

std::expected<void, std::string> Converter::convert(std::span<const float> packet, std::vector<std::int16_t>& out) {
  if (packet.empty()) return {};
  // 480 samples at 48000 give 160 + 64 = 224. The extra 64 leave room for output beyond the plain
  // ratio.
  const std::size_t capacity = std::size_t(std::ceil(ratio_ * double(packet.size()))) + 64;
  std::vector<std::int16_t> buffer(capacity, 0);
  FeedState state{packet.data(), packet.size()};
  for (;;) {
    // Holds the room on the way in and the samples made on the way out, so it is set anew each
    // round.
    std::uint32_t io_packets = std::uint32_t(capacity);
    ca::AudioBufferList list{};
    list.mNumberBuffers = 1;
    list.mBuffers[0] = ca::AudioBuffer{1, std::uint32_t(capacity * 2), buffer.data()};
    ca::OSStatus status = ca::AudioConverterFillComplexBuffer(converter_, &feed, &state, &io_packets, &list, nullptr);
    std::size_t made = std::min<std::size_t>(capacity, io_packets);
    // Appended before the status is looked at, because the round that ends with packet_used_up can
    // still have made samples.
    out.insert(out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(made));
    if (status == packet_used_up) return {};
    if (status != 0) return std::unexpected(call_failed("AudioConverterFillComplexBuffer", status));
    if (io_packets < capacity) return {};
    // The buffer was full; more output may wait.
  }
}

}  // namespace tesk::capture
