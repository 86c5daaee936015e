// Why a capture did not start.
#pragma once

#include <string>

#include "capture/src/channel.hpp"

namespace tesk::capture {

struct CaptureError {
  // In tag order. Some kinds belong to other systems and are never produced here.
  enum class Kind {
    MicrophoneBlocked,
    NoMicrophone,
    MicrophoneInUse,
    AudioServiceStopped,
    TargetLost,
    FormatRefused,
    Device,
    Unsupported,
  };

  Kind kind;
  Channel channel = Channel::Rep;  // FormatRefused and Device only
  std::string detail;              // Device only

  static CaptureError of(Kind kind) { return CaptureError{kind, Channel::Rep, {}}; }
  static CaptureError format_refused(Channel channel) { return CaptureError{Kind::FormatRefused, channel, {}}; }
  static CaptureError device(Channel channel, std::string detail) {
    return CaptureError{Kind::Device, channel, std::move(detail)};
  }

  // The fixed display text.
  std::string text() const;
  // The variant's name with its fields: `Device { channel: Rep, detail: "…" }`.
  std::string debug() const;
  bool operator==(const CaptureError&) const = default;
};

// The variant's name alone, for the log facade's error_variant.
std::string variant_name(const CaptureError& error);

}  // namespace tesk::capture
