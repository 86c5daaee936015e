/*
 * Turns a CaptureError into text in three forms: the bare variant name, a display sentence and a
 * debug form. The debug form falls back on the bare name for kinds whose channel and detail carry
 * no meaning.
 */
#include "capture/src/errors.hpp"

namespace tesk::capture {

std::string variant_name(const CaptureError& error) {
  switch (error.kind) {
    case CaptureError::Kind::MicrophoneBlocked: return "MicrophoneBlocked";
    case CaptureError::Kind::NoMicrophone: return "NoMicrophone";
    case CaptureError::Kind::MicrophoneInUse: return "MicrophoneInUse";
    case CaptureError::Kind::AudioServiceStopped: return "AudioServiceStopped";
    case CaptureError::Kind::TargetLost: return "TargetLost";
    case CaptureError::Kind::FormatRefused: return "FormatRefused";
    case CaptureError::Kind::Device: return "Device";
    case CaptureError::Kind::Unsupported: return "Unsupported";
  }
  // Reached only when kind holds a value outside the enumerators. The switch has no default, so a
  // compiler can warn about an enumerator without a case.
  return "Device";
}

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::MicrophoneBlocked: return "the microphone privacy switch blocks the app";
    case Kind::NoMicrophone: return "no active capture device";
    case Kind::MicrophoneInUse: return "another program holds the microphone in exclusive mode";
    case Kind::AudioServiceStopped: return "the Windows audio service is not running";
    case Kind::TargetLost: return "the target ended before the capture started";
    case Kind::FormatRefused: return "the " + std::string(text_of(channel)) + " channel refused the fixed format";
    case Kind::Device: return "the " + std::string(text_of(channel)) + " channel did not open: " + detail;
    case Kind::Unsupported: return "the capture of the meeting app exists only on Windows, macOS and Linux";
  }
  return {};
}

namespace {
// Puts a backslash before each quote and backslash, so a"b comes out as "a\"b". Other characters,
// line breaks included, pass through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string CaptureError::debug() const {
  switch (kind) {
    case Kind::FormatRefused: return "FormatRefused { channel: " + std::string(debug_of(channel)) + " }";
    case Kind::Device:
      return "Device { channel: " + std::string(debug_of(channel)) + ", detail: " + quoted(detail) + " }";
    // A new kind that uses channel or detail needs its own case above, or debug() drops those
    // fields.
    default: return variant_name(*this);
  }
}

}  // namespace tesk::capture
