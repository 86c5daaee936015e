// The converter from a device's float samples at its own rate to 16 kHz mono
// signed 16-bit. It keeps its state from packet to packet and is never reset,
// so resampling runs on without a break.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/src/audio_converter.hpp"

namespace tesk::capture {

namespace ca = tesk::coreaudio;

// The rate as the failure text writes it ("48000", "44100.5", "0", "NaN", "inf").
std::string rate_text(double rate);

class Converter {
 public:
  // A finite rate above zero; otherwise "AudioConverterNew: the rate <rate> is no rate".
  static std::expected<Converter, std::string> create(double rate);
  // A converter that holds nothing (what a released stream keeps).
  static Converter empty() { return Converter(nullptr, 0.0); }
  Converter(Converter&& other) noexcept;
  Converter& operator=(Converter&& other) noexcept;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter();

  // Converts one packet and appends the samples to `out`.
  std::expected<void, std::string> convert(std::span<const float> packet, std::vector<std::int16_t>& out);
  double ratio() const { return ratio_; }

 private:
  Converter(coreaudio::AudioConverterRef converter, double ratio) : converter_(converter), ratio_(ratio) {}
  coreaudio::AudioConverterRef converter_ = nullptr;
  double ratio_ = 0.0;
};

}  // namespace tesk::capture
