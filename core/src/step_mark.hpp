// A mark that a step was done once, for the audio test and the one-time
// notices: the port, and its desktop implementation in a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tesk {

// A done mark kept in a file.
class StepMark {
 public:
  virtual ~StepMark() = default;
  virtual std::expected<bool, std::string> read() = 0;
  virtual std::expected<void, std::string> write_done() = 0;
};

// The mark in a file: "done" (surrounding whitespace allowed) means done; a
// missing file means not done. Written whole by replacement. Errors are the
// name of the I/O error's kind; no path gives "the app's local data folder is
// unknown".
class FileStepMark final : public StepMark {
 public:
  explicit FileStepMark(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  std::expected<bool, std::string> read() override;
  std::expected<void, std::string> write_done() override;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace tesk
