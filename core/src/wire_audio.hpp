// A turn's audio on the wire: the per-turn Opus encoder (`TurnEncoder`), which
// gathers 16 kHz mono samples into 100 ms frames and encodes each into one
// `Packet`, and `audio`, which wraps packets into the binary frames of the
// live connection (8-byte big-endian turn number, then the packet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct OpusEncoder;  // libopus

namespace tesk::wire_audio {

inline constexpr std::int32_t sample_rate = 16000;
inline constexpr std::size_t frame_samples = 1600;     // 100 ms
inline constexpr std::size_t flush_step = 320;         // a flushed tail is padded to 20 ms steps
inline constexpr std::size_t largest_packet = 4000;    // bytes
inline constexpr std::size_t frame_header = 8;         // turn number in an audio frame

// One Opus packet of a turn.
struct Packet {
  std::vector<std::uint8_t> bytes;  // 1 to 4000 bytes
  // 16 kHz samples the packet encodes: 1600 for a full frame, the padded
  // length (320, 640, 960, 1280 or 1600) for a flushed tail.
  std::uint16_t samples = 0;
  bool operator==(const Packet&) const = default;
};

// The codec's failure to open an encoder or to take one of its settings. It
// is an I/O-style error: its kind is always "Other"; it carries the step that
// failed and libopus's error code.
struct EncoderError {
  enum class Step { Create, Bitrate, Vbr, InbandFec, Dtx };
  Step step;
  int code;  // libopus error code (negative)
  std::string_view kind() const { return "Other"; }
  bool operator==(const EncoderError&) const = default;
};
inline std::string_view variant_name(const EncoderError& e) { return e.kind(); }

// The name of a libopus error code, as log lines show it ("BadArg",
// "BufferTooSmall", "InternalError", "InvalidPacket", "Unimplemented",
// "InvalidState", "AllocFail"; "Unknown" for any other value).
std::string_view codec_error_name(int code);

// The encoder of one turn. Movable, not copyable; the libopus encoder is
// released with it.
class TurnEncoder {
 public:
  // Opens a libopus encoder at 16 kHz mono, VoIP application (the general
  // audio application when `audio` is set), and applies in this order: the
  // bitrate in bits per second, variable bitrate on, in-band forward error
  // correction off, discontinuous transmission off. On any failure the
  // encoder is released and the codec's error is returned. The turn pipeline
  // opens every turn's encoder with (32000, false).
  static std::expected<TurnEncoder, EncoderError> for_the_bench(std::int32_t bitrate, bool audio);

  TurnEncoder(TurnEncoder&&) noexcept;
  TurnEncoder& operator=(TurnEncoder&&) noexcept;
  ~TurnEncoder();

  // Appends samples; every time 1600 are gathered they are encoded into one
  // packet. Returns this call's packets in order. A frame that does not encode
  // is logged as a warning and dropped.
  std::vector<Packet> push(std::span<const std::int16_t> samples);

  // Encodes what is pending, padded with zeros to the next multiple of 320,
  // as one frame; nothing when nothing is pending. The encoder then takes
  // more samples, and the next packet starts a new frame.
  std::optional<Packet> flush();

  // Samples gathered and not yet encoded (always fewer than 1600).
  std::size_t pending() const { return pending_.size(); }

  // The libopus encoder, for reading its settings back.
  OpusEncoder* codec() const { return codec_.get(); }

 private:
  struct Release {
    void operator()(OpusEncoder* encoder) const;
  };
  explicit TurnEncoder(std::unique_ptr<OpusEncoder, Release> codec);
  // Encodes `frame` (a valid Opus frame length) into a packet; nothing, after
  // the warning, when the codec fails.
  std::optional<Packet> encode(std::span<const std::int16_t> frame, std::size_t samples);

  std::unique_ptr<OpusEncoder, Release> codec_;
  std::vector<std::int16_t> pending_;  // capacity 1600, reused for the turn's life
  std::vector<std::uint8_t> out_;      // the codec's output, 4000 bytes, reused
};

// The binary messages of a turn's packets, in order: each the 8-byte
// big-endian turn number followed by the packet's bytes, built in one
// allocation of exactly 8 + n bytes.
std::vector<std::vector<std::uint8_t>> audio(std::uint64_t turn, std::span<const Packet> packets);

}  // namespace tesk::wire_audio
