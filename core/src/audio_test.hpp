// The audio test's vocabulary shared with the session: the headset signal as
// the core shows it ("core:device-change" and the audio test's answer).
#pragma once

#include <string_view>

#include "capture/src/headset.hpp"

namespace tesk::audio_test {

enum class HeadsetSignal { Confirmed, Absent, Uncertain };

// "confirmed", "absent", "uncertain".
constexpr std::string_view wire_text(HeadsetSignal signal) {
  switch (signal) {
    case HeadsetSignal::Confirmed: return "confirmed";
    case HeadsetSignal::Absent: return "absent";
    case HeadsetSignal::Uncertain: break;
  }
  return "uncertain";
}

// "Confirmed", "Absent", "Uncertain".
constexpr std::string_view debug_name(HeadsetSignal signal) {
  switch (signal) {
    case HeadsetSignal::Confirmed: return "Confirmed";
    case HeadsetSignal::Absent: return "Absent";
    case HeadsetSignal::Uncertain: break;
  }
  return "Uncertain";
}

// The capture library's signal, value for value.
constexpr HeadsetSignal headset_of(capture::HeadsetSignal signal) {
  switch (signal) {
    case capture::HeadsetSignal::Confirmed: return HeadsetSignal::Confirmed;
    case capture::HeadsetSignal::Absent: return HeadsetSignal::Absent;
    case capture::HeadsetSignal::Uncertain: break;
  }
  return HeadsetSignal::Uncertain;
}

}  // namespace tesk::audio_test
