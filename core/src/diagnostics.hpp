// Diagnostic reports: small records, free of personal data, that tell the
// service something went wrong (a panic, a window's script error, a
// terminated web-content process, a native crash of the previous run, and
// how the previous run ended). Every text a report carries is fixed by the
// program or a plain token. Reports wait in "diagnostic-queue.jsonl" in the
// log folder until the flusher delivers them, one request each, while the
// person is signed in.
//
//   diagnostics::install({.version = TESK_VERSION, .log_folder = ..., .armed = run_mark::armed()});
//   diagnostics::report_window_error("TypeError", "assets/index.js", 12);
//   DiagnosticFlush flush(diagnostics::installed()->queue, destination);
//   spawn(executor, flush.run(sign_in.watch()));
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/app_log.hpp"
#include "core/src/contract.hpp"
#include "core/src/organization.hpp"
#include "core/src/run_mark.hpp"
#include "core/src/sign_in.hpp"

namespace tesk::log_upload {
class OnePermit;
}

namespace tesk::diagnostics {

inline constexpr std::string_view target = "tesk_lib::diagnostics";
inline constexpr std::string_view queue_file_name = "diagnostic-queue.jsonl";

// 1 to 64 bytes; the first an ASCII letter or digit, the others ASCII
// letters, digits or one of `extra`.
bool is_plain_token(std::string_view text, std::string_view extra);
inline constexpr std::string_view version_extra = "._+-";
inline constexpr std::string_view module_extra = "_.+-";
inline constexpr std::string_view code_extra = "_.-";

// Where in the program's own code: (code_file, code_line), or nothing when
// the file could name something of the person's (a home folder, an absolute
// path, a drive) or the line is outside 1..10,000,000.
struct Place {
  std::string file;
  std::uint32_t line = 0;
};
std::optional<Place> place(std::string_view file, std::uint64_t line);

// "EXC_" and 1 to 28 of A-Z, 0-9, "_" (5 to 32 characters in all).
bool is_exception_type(std::string_view text);
// "SIG" and 1 to 29 of A-Z, 0-9 (4 to 32 characters in all).
bool is_exception_signal(std::string_view text);
// "0x" and 1 to 16 lower-case hexadecimal digits without a leading zero
// ("0x0" alone may start with one).
bool is_module_offset(std::string_view text);

// What a native crash report yields (see native_crash.hpp).
struct CrashSummary {
  std::string module_name;
  std::string module_offset;
  std::optional<std::string> exception_code;  // never set on this platform
  std::optional<std::string> exception_type;
  std::optional<std::string> exception_signal;
  std::optional<std::string> module_version;  // never set on this platform
  std::optional<std::string> crashed_app_version;
};

struct DiagnosticReport {
  contract::DiagnosticReportType report_type = contract::DiagnosticReportType::AppOpened;
  std::string app_version;
  contract::Environment environment = contract::Environment::Prd;
  contract::Platform platform = contract::Platform::Macos;
  std::optional<std::string> code;
  std::optional<std::string> code_file;
  std::optional<std::uint32_t> code_line;
  std::optional<std::int32_t> webview2_kind;
  std::optional<std::int32_t> webview2_reason;
  std::optional<std::int32_t> exit_code;
  std::optional<contract::PreviousRun> previous_run;
  std::optional<std::string> previous_run_version;
  std::optional<std::string> exception_code;
  std::optional<std::string> exception_type;
  std::optional<std::string> exception_signal;
  std::optional<std::string> module_name;
  std::optional<std::string> module_offset;
  std::optional<std::string> module_version;
  std::optional<std::string> crashed_app_version;

  // The keys in field order; absent fields are left out.
  nlohmann::ordered_json to_json() const;
  // Unknown keys are ignored; a missing common key, a wrong type or an
  // unknown enum value gives nothing.
  static std::optional<DiagnosticReport> from_json(const nlohmann::json& value);

  bool operator==(const DiagnosticReport&) const = default;
};

struct ReportHash {
  std::size_t operator()(const DiagnosticReport& report) const;
};

// The facts of the running build that every report carries.
struct Build {
  std::string app_version;
  contract::Environment environment = contract::Environment::Prd;
  contract::Platform platform = contract::Platform::Macos;

  // Nothing when the version is not a plain token with "._+-".
  static std::optional<Build> current(std::string_view version);

  DiagnosticReport app_opened(const run_mark::Outcome& previous) const;
  DiagnosticReport window_error(std::string_view code, std::optional<std::string_view> file,
                                std::optional<std::uint64_t> line) const;
  // Nothing without a location, or when the place is refused.
  std::optional<DiagnosticReport> panic(const std::optional<app_log::PanicLocation>& location) const;
  DiagnosticReport web_content_process_terminated() const;
  // Nothing when the summary is not one this platform reports.
  std::optional<DiagnosticReport> native_crash(const CrashSummary& summary) const;

 private:
  DiagnosticReport base(contract::DiagnosticReportType type) const;
};

// One line of the queue file: {"queued_at_ms": ..., "report": {...}}.
struct Entry {
  std::uint64_t queued_at_ms = 0;
  DiagnosticReport report;

  std::optional<std::string> to_line() const;  // compact JSON, no line feed
  static std::optional<Entry> from_line(std::string_view line);
  bool operator==(const Entry&) const = default;
};

struct QueueFile {
  std::vector<Entry> entries;
  bool torn = false;  // not empty and its last byte is not a line feed
};

enum class EnqueueOutcome { Queued, Seen, Full, NoFile, NotWritten, Busy };
std::string_view variant_name(EnqueueOutcome outcome);

// A destination's answer to one report (and to one log batch).
enum class Delivery { Delivered, Rejected, Later };
std::string_view variant_name(Delivery delivery);

class DiagnosticDestination {
 public:
  virtual ~DiagnosticDestination() = default;
  virtual Async<Delivery> send(const DiagnosticReport& report) = 0;
};

// Milliseconds since the epoch (0 before it, saturated above).
std::uint64_t now_ms();

// A mutex that knows its owner, so that a try by the owning thread itself
// fails instead of deadlocking (a panic may come while the queue is held).
class OwnedMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

class DiagnosticQueue {
 public:
  static constexpr std::size_t default_max_entries = 50;
  static constexpr std::uint64_t default_max_age_ms = 604'800'000;  // 7 days

  explicit DiagnosticQueue(std::optional<std::filesystem::path> path, std::size_t max_entries = default_max_entries,
                           std::uint64_t max_age_ms = default_max_age_ms);
  ~DiagnosticQueue();
  DiagnosticQueue(const DiagnosticQueue&) = delete;
  DiagnosticQueue& operator=(const DiagnosticQueue&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Waits for both locks (the seen set's, then the file's), then adds.
  EnqueueOutcome enqueue_at(const DiagnosticReport& report, std::uint64_t queued_at_ms);
  // At "now"; never waits: when either lock is held, also by this thread,
  // the report is dropped as Busy.
  EnqueueOutcome try_enqueue(const DiagnosticReport& report);

  // A missing file reads as empty; lines out of shape are counted (one
  // warning) and left out; any other read error is logged and returned.
  static std::expected<QueueFile, std::error_code> read(const std::filesystem::path& path);

  // Completes once per appended report (one stored permit).
  Async<void> queued();

  // One pass: expired entries go unsent, the rest are sent in file order
  // until one answers Later; the handled ones leave the file.
  Async<void> flush(std::shared_ptr<DiagnosticDestination> destination);
  Async<void> flush_at(std::shared_ptr<DiagnosticDestination> destination, std::uint64_t now);
  // Removes the first n readable entries through a ".next" side file and a
  // rename, so that a crash leaves one whole file or the other; deletes the
  // file when none remain.
  void remove_first(std::size_t n);

  // Test support: runs between writing the side file and the rename.
  void set_before_rename_for_tests(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  EnqueueOutcome add(const DiagnosticReport& report, std::uint64_t queued_at_ms);

  std::optional<std::filesystem::path> path_;
  std::size_t max_entries_;
  std::uint64_t max_age_ms_;
  OwnedMutex seen_lock_;
  std::unordered_set<DiagnosticReport, ReportHash> seen_;
  OwnedMutex file_lock_;
  std::unique_ptr<log_upload::OnePermit> appended_;
  std::function<void()> before_rename_;
};

struct Installed {
  Build build;
  std::shared_ptr<DiagnosticQueue> queue;
};

struct InstallOptions {
  std::string version;
  std::optional<std::filesystem::path> log_folder;
  std::optional<run_mark::Armed> armed;       // nothing: no app_opened report, no crash search
  std::optional<std::filesystem::path> home;  // the person's home folder
  // Where the app_opened report and the crash search run; nothing: the
  // process's blocking pool.
  std::function<void(std::move_only_function<void()>)> run_blocking;
};

// Once per process, at the set-up, after the log and the run mark.
void install(InstallOptions options);
// The installed state, or nothing when diagnostics are off for this run.
std::shared_ptr<const Installed> installed();
// Test support: forgets the installed state.
void uninstall_for_tests();

// The entry points; each does nothing while diagnostics are not installed.
void report_window_error(std::string_view code, std::optional<std::string_view> file,
                         std::optional<std::uint64_t> line);
void report_web_content_process_terminated();

// The service as the diagnostics' destination: POST "diagnostic-reports".
class ServiceDiagnostics final : public DiagnosticDestination {
 public:
  explicit ServiceDiagnostics(OrganizationController organization) : organization_(std::move(organization)) {}
  Async<Delivery> send(const DiagnosticReport& report) override;

 private:
  OrganizationController organization_;
};

// The flusher: a pass when the person becomes signed in and after each newly
// queued report while signed in.
class DiagnosticFlush {
 public:
  DiagnosticFlush() = default;
  DiagnosticFlush(std::shared_ptr<DiagnosticQueue> queue, std::shared_ptr<DiagnosticDestination> destination)
      : queue_(std::move(queue)), destination_(std::move(destination)) {}

  // Runs until the task is stopped.
  Async<void> run(WatchReceiver<SignInState> sign_in) const;

  const std::shared_ptr<DiagnosticQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<DiagnosticQueue> queue_;
  std::shared_ptr<DiagnosticDestination> destination_;
};

}  // namespace tesk::diagnostics
