// A temporary folder of a test's own, removed with everything in it when the
// guard goes away. Each one is new and unique, so suites running side by side
// never share files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tesk::testkit {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) as "tesk-<prefix>-XXXXXX".
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, nothing created.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the folder (parents made) and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view contents) const;
  // The whole contents of a file below the folder.
  std::string read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tesk::testkit
