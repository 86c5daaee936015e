// The run mark: "run-mark" in the log folder holds the version of the run that
// wrote it. A run writes it at its start and deletes it at a normal exit, so a
// mark found at start means the previous run ended without its exit (a crash,
// a kill, a power loss). The update flow clears it before an install and
// writes it again when the install fails.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tesk::run_mark {

inline constexpr std::string_view target = "tesk_lib::run_mark";
inline constexpr std::string_view file_name = "run-mark";

// How the previous run ended.
struct Clean {
  bool operator==(const Clean&) const = default;
};
struct Crashed {
  std::string version;  // read from the mark, or "unknown"
  bool operator==(const Crashed&) const = default;
};
struct Unreadable {
  std::string kind;  // the I/O error kind's name, e.g. "PermissionDenied"
  bool operator==(const Unreadable&) const = default;
};
struct NoFolder {
  bool operator==(const NoFolder&) const = default;
};
using Outcome = std::variant<Clean, Crashed, Unreadable, NoFolder>;

struct Armed {
  Outcome previous;
  std::optional<std::chrono::system_clock::time_point> mark_time;
};

// What the update controller holds.
class RunMark {
 public:
  virtual ~RunMark() = default;
  virtual void clear() = 0;
  virtual void rearm() = 0;
};

class FileRunMark final : public RunMark {
 public:
  // `path`: "run-mark" in the log folder; none without a log folder (then
  // every operation does nothing).
  FileRunMark(std::string version, std::optional<std::filesystem::path> path);

  // Judges the previous run from the mark found, then writes this run's mark.
  Outcome arm();
  // Writes this run's version, replacing what was there.
  void write();
  // Deletes the mark this run wrote (a missing file is fine).
  void clear() override;
  // Writes the mark again when this run wrote it before.
  void rearm() override;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The modification time of the mark found at start.
  std::optional<std::chrono::system_clock::time_point> mark_time() const;
  bool written() const { return written_.load(); }

 private:
  std::string version_;
  std::optional<std::filesystem::path> path_;
  mutable std::mutex time_mutex_;
  std::optional<std::chrono::system_clock::time_point> mark_time_;
  std::atomic<bool> written_{false};
  // This run tried to write its mark, whether or not the write went through:
  // whatever stands at the path since then is this run's to remove.
  std::atomic<bool> touched_{false};
};

// The version read from a mark: the trimmed text when it is a version
// (digits "." digits "." digits, then nothing or "+"/"-" and more of the
// letters, digits, ".", "+" and "-"; at most 64 characters), else "unknown".
std::string version_of(std::string_view text);

// Called once at start, after the log is installed: makes the mark for
// "run-mark" in the log folder, judges the previous run, writes this run's
// mark and registers both for `of` and `armed`.
struct Registered {
  std::shared_ptr<FileRunMark> mark;
  Armed armed;
};
Registered arm(std::optional<std::filesystem::path> log_folder, std::string version = {});

// The registered mark; when none is registered it logs a warning and gives a
// mark without a path, whose operations do nothing.
std::shared_ptr<FileRunMark> of();
// The registered mark, or nothing; for the exit, which clears it when present.
std::shared_ptr<FileRunMark> registered();
// The previous run's outcome as judged at start, when armed.
std::optional<Armed> armed();

// The outcome's wire-free name, for tests and lines: "clean", "crashed",
// "unreadable", "no folder".
std::string_view outcome_name(const Outcome& outcome);

}  // namespace tesk::run_mark
