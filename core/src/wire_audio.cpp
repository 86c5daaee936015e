/*
 * Encodes one turn's 16 kHz mono samples into Opus packets and puts the turn number in front of
 * each packet for sending. for_the_bench creates and configures the codec, push cuts the samples
 * into full frames, and flush pads and encodes the rest; both go through encode, which writes into
 * a reused buffer and copies the result out. The codec carries state from frame to frame, so
 * samples must arrive in their spoken order. The buffers have no lock, so one encoder serves one
 * caller at a time.
 */
#include "core/src/wire_audio.hpp"

#include <opus.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/src/log.hpp"

namespace tesk::wire_audio {
namespace {

constexpr std::string_view log_target = "tesk_lib::wire_audio";

}  // namespace

// OPUS_OK is not listed, so it too gives "Unknown".
std::string_view codec_error_name(int code) {
  switch (code) {
    case OPUS_BAD_ARG: return "BadArg";
    case OPUS_BUFFER_TOO_SMALL: return "BufferTooSmall";
    case OPUS_INTERNAL_ERROR: return "InternalError";
    case OPUS_INVALID_PACKET: return "InvalidPacket";
    case OPUS_UNIMPLEMENTED: return "Unimplemented";
    case OPUS_INVALID_STATE: return "InvalidState";
    case OPUS_ALLOC_FAIL: return "AllocFail";
    default: return "Unknown";
  }
}

// unique_ptr calls this only for a non-null encoder, which also covers the early returns of
// for_the_bench.
void TurnEncoder::Release::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

// pending_ only needs capacity, but out_ needs its real size: encode writes through its data
// pointer and passes its size as the limit.
TurnEncoder::TurnEncoder(std::unique_ptr<OpusEncoder, Release> codec) : codec_(std::move(codec)) {
  pending_.reserve(frame_samples);
  out_.resize(largest_packet);
}

// A moved-from encoder has no codec left, so it may only be assigned to or destroyed.
TurnEncoder::TurnEncoder(TurnEncoder&&) noexcept = default;
TurnEncoder& TurnEncoder::operator=(TurnEncoder&&) noexcept = default;
TurnEncoder::~TurnEncoder() = default;

std::expected<TurnEncoder, EncoderError> TurnEncoder::for_the_bench(std::int32_t bitrate, bool audio) {
  int code = OPUS_OK;
  std::unique_ptr<OpusEncoder, Release> codec(
      opus_encoder_create(sample_rate, 1, audio ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &code));
  if (code != OPUS_OK || !codec) {
    // A null encoder reported with OPUS_OK becomes OPUS_ALLOC_FAIL, so the error never carries a
    // success code.
    return std::unexpected(EncoderError{EncoderError::Step::Create, code != OPUS_OK ? code : OPUS_ALLOC_FAIL});
  }
  // The order of the settings is part of the encoder's contract.
  if (int c = opus_encoder_ctl(codec.get(), OPUS_SET_BITRATE(bitrate)); c != OPUS_OK) {
    return std::unexpected(EncoderError{EncoderError::Step::Bitrate, c});
  }
  if (int c = opus_encoder_ctl(codec.get(), OPUS_SET_VBR(1)); c != OPUS_OK) {
    return std::unexpected(EncoderError{EncoderError::Step::Vbr, c});
  }
  if (int c = opus_encoder_ctl(codec.get(), OPUS_SET_INBAND_FEC(0)); c != OPUS_OK) {
    return std::unexpected(EncoderError{EncoderError::Step::InbandFec, c});
  }
  if (int c = opus_encoder_ctl(codec.get(), OPUS_SET_DTX(0)); c != OPUS_OK) {
    return std::unexpected(EncoderError{EncoderError::Step::Dtx, c});
  }
  return TurnEncoder(std::move(codec));
}

// The frame's length goes to the codec and must be one that Opus accepts; `samples` is only the
// count stored in the packet.
std::optional<Packet> TurnEncoder::encode(std::span<const std::int16_t> frame, std::size_t samples) {
  const opus_int32 n = opus_encode(codec_.get(), frame.data(), static_cast<int>(frame.size()), out_.data(),
                                   static_cast<opus_int32>(out_.size()));
  if (n <= 0) {
    // A zero-length result cannot stand for the frame either.
    const int code = n < 0 ? static_cast<int>(n) : OPUS_INTERNAL_ERROR;
    log::warn(log_target, "wire audio: a packet did not encode, code " + std::string(codec_error_name(code)));
    return std::nullopt;
  }
  Packet packet;
  // Copied out, because the next call overwrites out_.
  packet.bytes.assign(out_.begin(), out_.begin() + n);
  packet.samples = static_cast<std::uint16_t>(std::min<std::size_t>(samples, 65535));
  return packet;
}

// Example: with 1000 samples pending, a push of 2500 takes 600 to complete the first frame,
// encodes the next 1600 directly and leaves 300 pending, so it returns two packets.
std::vector<Packet> TurnEncoder::push(std::span<const std::int16_t> samples) {
  std::vector<Packet> packets;
  while (!samples.empty()) {
    // Only allowed while nothing is pending; otherwise these samples would overtake the older
    // ones.
    if (pending_.empty() && samples.size() >= frame_samples) {
      // A whole frame in the input is encoded where it lies.
      if (auto p = encode(samples.first(frame_samples), frame_samples)) packets.push_back(std::move(*p));
      samples = samples.subspan(frame_samples);
      continue;
    }
    const std::size_t take = std::min(frame_samples - pending_.size(), samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (pending_.size() == frame_samples) {
      auto p = encode(pending_, frame_samples);
      pending_.clear();  // a failed frame never blocks the next
      if (p) packets.push_back(std::move(*p));
    }
  }
  return packets;
}

std::optional<Packet> TurnEncoder::flush() {
  if (pending_.empty()) return std::nullopt;
  // Rounds up to a multiple of 320: 300 pending samples become 320, 321 become 640 and 1599 become
  // 1600.
  const std::size_t padded = (pending_.size() + flush_step - 1) / flush_step * flush_step;
  pending_.resize(padded, 0);  // within the reserved 1600
  auto packet = encode(pending_, padded);
  // Cleared also when the encoding failed, so the tail is dropped and not mixed into later
  // samples.
  pending_.clear();
  return packet;
}

std::vector<std::vector<std::uint8_t>> audio(std::uint64_t turn, std::span<const Packet> packets) {
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(packets.size());
  for (const Packet& packet : packets) {
    std::vector<std::uint8_t> frame(frame_header + packet.bytes.size());
    for (std::size_t i = 0; i < frame_header; ++i) {
      // Highest byte first, with shifts from 56 down to 0: turn 258 ends in the bytes 1 and 2
      // after six zeros.
      frame[i] = static_cast<std::uint8_t>(turn >> (8 * (frame_header - 1 - i)));
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!packet.bytes.empty()) std::memcpy(frame.data() + frame_header, packet.bytes.data(), packet.bytes.size());
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace tesk::wire_audio
