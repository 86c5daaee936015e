// The audio test's vocabulary shared with the session: the headset signal as
// the core shows it ("core:device-change" and the audio test's answer); and
// the step mark: whether a step the person finished once is done, kept as a
// small text file in the application's local data folder (the one-time
// notices keep their small-screen mark the same way).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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

namespace tesk {

class StepMark {
 public:
  virtual ~StepMark() = default;
  // Whether the mark says done; an error text when it cannot be read.
  virtual std::expected<bool, std::string> read() const = 0;
  virtual std::expected<void, std::string> write_done() const = 0;
};

// A mark on an optional file: its text, trimmed, is "done" once the step is
// done; a missing file is not done. Without a path every operation fails
// with "the app's local data folder is unknown"; other failures give the
// name of the I/O error's kind ("PermissionDenied", "InvalidData" for text
// that is not UTF-8, ...).
class FileStepMark final : public StepMark {
 public:
  explicit FileStepMark(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  std::expected<bool, std::string> read() const override;
  // Makes the folder and its missing parents, then writes exactly "done".
  std::expected<void, std::string> write_done() const override;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace tesk
