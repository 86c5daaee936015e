// Whole-file text in the application's local data folder: the saved shortcut
// combinations and the saved theme. A store may have no path (the folder did
// not resolve); it then reads and writes nothing and says so.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tesk {

class TextStore {
 public:
  virtual ~TextStore() = default;
  // The whole text; nothing when there is no file; an error text otherwise.
  virtual std::expected<std::optional<std::string>, std::string> read() = 0;
  // Replaces the whole text; an error text on failure.
  virtual std::expected<void, std::string> write(const std::string& text) = 0;
};

inline constexpr std::string_view no_local_data_folder = "the app's local data folder is unknown";

class FileTextStore final : public TextStore {
 public:
  explicit FileTextStore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  // Read failures give the error's kind name ("PermissionDenied"); text
  // that is not UTF-8 gives "InvalidData".
  std::expected<std::optional<std::string>, std::string> read() override;
  // Creates the missing parent folders (mode 0700), then replaces the file
  // whole through a side file: a failed write leaves the earlier text.
  std::expected<void, std::string> write(const std::string& text) override;
  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace tesk
