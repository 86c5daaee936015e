// The application log: the file "tesk.log" in the log folder, rotated by size,
// fed by the log facade, plus the helpers the rest of the program uses around
// logging: the log folder, the short form of an error, source paths of fatal
// errors, the web content's error lines, the fatal-error (panic) hook and the
// end of the log that a support request carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "base/src/log.hpp"

namespace tesk::log_upload {
class LogQueue;
}

namespace tesk::app_log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view target = "tesk_lib::app_log";
inline constexpr std::string_view log_file_name = "tesk.log";
inline constexpr std::uint64_t max_file_size = 1'000'000;
inline constexpr std::size_t keep_rotated = 4;

// ---- Own targets and error values --------------------------------------

// True for tesk_lib, tesk_turn, tesk_capture (alone or followed by "::") and
// exactly tesk_window.
inline bool is_project_target(std::string_view t) { return tesk::log::is_project_target(t); }

// The only form in which an error value is logged: the leading identifier of
// its debug text (at most 64 characters), or "unknown".
template <class E>
std::string error_variant(const E& error) {
  return tesk::log::error_variant(error);
}

// The name of an I/O error's kind as the log lines write it: "NotFound",
// "PermissionDenied", "IsADirectory", ... ("Other" for the rest).
std::string io_error_kind(std::error_code error);

// Creates the folder with all missing parents, owner-only (0700): the log
// folder holds what is later sent under the user's account.
std::error_code create_folder(const std::filesystem::path& folder);

// ---- Line layout ---------------------------------------------------------

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without the line feed.
std::string format_line(const tesk::log::Record& record);

// The name of a rotated file for the moment of rotation:
// "tesk_YYYY-MM-DD_HH-MM-SS.log" in UTC.
std::string rotated_name(std::chrono::system_clock::time_point moment);
// Whether a file name has exactly that form.
bool is_rotated_name(std::string_view name);

// ---- Text helpers --------------------------------------------------------

// One character of UTF-8 text at `pos`: its code point and length in bytes.
// An invalid sequence gives U+FFFD with the length of the bytes it replaces
// (at least 1) and `valid` false.
struct Utf8Char {
  char32_t code;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);
// The text with U+FFFD for every invalid sequence.
std::string lossy_utf8(std::string_view bytes);
// White space at both ends removed (Unicode White_Space).
std::string_view trim(std::string_view text);

// The shortened source path of a fatal error's location.
std::string relative_source(std::string_view path);

// The line that the web content's error report becomes (logged at Error with
// the target tesk_window): "label: message", the message cleaned of control
// characters, at most 1,000 bytes, trimmed.
std::string window_error_line(std::string_view label, std::string_view message);

// ---- The log file --------------------------------------------------------

struct PluginConfig {
  std::filesystem::path folder;
  std::uint64_t max_file_size = app_log::max_file_size;
  std::size_t keep = keep_rotated;  // a count below 1 is raised to 1
  bool development = false;         // also standard output
  std::shared_ptr<log_upload::LogQueue> queue;  // none: the file only
  Clock clock;                                  // moment of rotation; system clock when empty
  // Moves the live file to its rotated name, never over an existing file;
  // 0 or an errno value. Empty: the file system's own. Tests inject failures.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> move_file;
};

// The log plug-in: one sink of the facade that writes each record's line to
// "tesk.log" (rotating it at the size limit), hands it to the upload queue
// (every target except exactly tesk_lib::log_upload) and, in a development
// build, to standard output.
class LogPlugin final : public tesk::log::Sink {
 public:
  // Fails when the folder or the file cannot be made.
  static std::expected<std::shared_ptr<LogPlugin>, std::error_code> build(PluginConfig config);
  ~LogPlugin() override;
  void write(const tesk::log::Record& record) override;

  const std::filesystem::path& file_path() const { return file_; }

 private:
  explicit LogPlugin(PluginConfig config);
  std::error_code open();
  void rotate(std::chrono::system_clock::time_point now);

  PluginConfig config_;
  // The second of the last rotation attempt: at most one attempt a second.
  std::optional<std::chrono::sys_seconds> last_attempt_;
  std::filesystem::path file_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool torn_ = false;  // the file ends in a fragment of a failed write
  std::shared_ptr<tesk::log::Sink> queue_target_;
};

struct InstallOptions {
  std::optional<std::filesystem::path> folder;  // the framework's log folder, if it has one
  bool development = false;
  std::string version;  // empty: the package version
  Clock clock;
};

// Installs the upload queue and the log plug-in for the folder, sets the level
// (Info; Debug in a development build) and writes the first line. Without a
// folder, or when the file cannot be made, the program runs without a log.
// Once per process; later calls do nothing.
void install(const InstallOptions& options);
// The log folder given to `install`, or nothing (before it, or without one).
std::optional<std::filesystem::path> folder();
// Thin form for the start-up: the folder the framework resolves, as given.
inline std::optional<std::filesystem::path> folder(std::optional<std::filesystem::path> resolved) {
  return resolved;
}

// ---- Fatal errors (panics) ----------------------------------------------

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
};
struct PanicInfo {
  std::optional<PanicLocation> location;
  std::string_view message;
};
using PanicHook = std::function<void(const PanicInfo&)>;

// The hook chain of fatal errors. The first hook writes the message to
// standard error.
void set_panic_hook(PanicHook hook);
PanicHook take_panic_hook();

// A fatal error of the program's own: runs the panic hook, then aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// "panic: " and the shortened location ("panic: unknown" without one).
std::string panic_line(const std::optional<PanicLocation>& location);

// Keeps the hook in place and installs one that logs the panic line (when the
// log is installed), hands the location to the diagnostics' panic report, and
// calls the kept hook last. Uncaught exceptions (std::terminate) take the same
// road with no location, then the terminate handler that was in place.
void install_panic_hook();

// Where the diagnostics plug their panic report in: called with the location
// of each panic after the panic line. It must never wait on a lock (the
// panicking thread may hold the diagnostics queue's); `Busy` says the report
// was dropped for that reason, and the hook then logs
// "diagnostic: a report was dropped: busy".
enum class PanicReportOutcome { Queued, Busy, NotQueued };
using PanicReport = std::function<PanicReportOutcome(const std::optional<PanicLocation>&)>;
void set_panic_report(PanicReport report);

// ---- The end of the log ---------------------------------------------------

struct FileTail {
  std::string bytes;
  bool cut = false;  // something before the bytes was left out
};
// The last `max` bytes of one file; nothing when it cannot be read.
std::optional<FileTail> file_tail(const std::filesystem::path& path, std::uint64_t max);

// The end of the log, at most `max` bytes of UTF-8 text beginning at a whole
// line: the current file's tail, preceded by the newest rotated file's end
// when the current file is shorter. Nothing when it is empty.
std::optional<std::string> support_tail(const std::filesystem::path& folder, std::uint64_t max);

}  // namespace tesk::app_log
