// The log upload queue: every line of the program's own code that reaches the
// log file is also kept as one JSON line in "log-queue.jsonl" in the log
// folder, with the session mark of the moment, until the uploader has sent it.
// This module holds the line record, the queue file, the log target that feeds
// it, the session marks and the switch that keeps the upload's own lines out.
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/src/log.hpp"
#include "base/src/watch.hpp"
#include "core/src/contract.hpp"
#include "core/src/diagnostics.hpp"

namespace tesk::detail {
class WaitQueue;
}

namespace tesk::log_upload {

// The level of a queued line, by its wire name: "error", "warn", "info",
// "debug" (trace records are queued as "debug").
using AppLogLevel = tesk::contract::AppLogLevel;
std::string_view wire_name(AppLogLevel level);
std::optional<AppLogLevel> app_log_level_of(std::string_view wire);
AppLogLevel app_log_level(tesk::log::Level level);

// The organization and the session that were live when a line was logged.
struct SessionMark {
  std::string organization_id;
  std::string session_id;
  bool operator==(const SessionMark&) const = default;
};

// The one current session mark of the log upload.
class SessionMarks {
 public:
  // Replaces any earlier mark (waits for the lock).
  void began(std::string organization_id, std::string session_id);
  // Clears the mark when it belongs to this session (byte-wise); a mark of
  // another session stays.
  void ended(std::string_view session_id);
  // Never waits: while the mark is being replaced the answer is none, so that
  // logging never blocks on a session change.
  std::optional<SessionMark> current() const;

 protected:
  mutable std::shared_mutex mutex_;
  std::optional<SessionMark> mark_;
};

// The process-wide session marks; the session controller writes them.
extern SessionMarks SESSIONS_OF_THE_CORE;

// One line of the queue file: compact JSON with the keys "at_ms", "level",
// "target", "text", and "organization_id" and "session_id" when there is a
// session mark.
struct QueuedLine {
  std::uint64_t at_ms = 0;
  AppLogLevel level = AppLogLevel::Info;
  std::string target;
  std::string text;
  std::optional<std::string> organization_id;
  std::optional<std::string> session_id;

  // The line of one record: the text is what follows the layout's
  // "[target][LEVEL] " in the message, cleaned.
  static QueuedLine make(std::uint64_t at_ms, tesk::log::Level level, std::string_view target,
                         std::string_view message, const std::optional<SessionMark>& mark);
  // Compact JSON without the line feed; nothing when it cannot be written.
  std::optional<std::string> to_json() const;
  // "at_ms", "level", "target" and "text" are required; a missing (or null)
  // "organization_id" / "session_id" reads as none; other keys are ignored.
  static std::optional<QueuedLine> from_json(std::string_view line);

  bool operator==(const QueuedLine&) const = default;
};

// What follows the first "[" target "][" LEVEL "] " in the message, or the
// whole message when that does not occur.
std::string_view line_text(std::string_view message, std::string_view target, tesk::log::Level level);
// Control characters (U+0000-U+001F, U+007F-U+009F) and U+2028/U+2029 become
// spaces; the text stops before the first character that would pass `max`
// bytes (never half a character). Invalid UTF-8 reads as U+FFFD.
std::string plain(std::string_view text, std::size_t max);
// The web content's error lines ("label: message") keep at most 200 bytes of
// the message; every other line at most 2048 bytes.
std::string clean_text(std::string_view target, std::string_view text);

// A notifier that stores at most one permit: a signal with nobody waiting is
// kept for the next wait, signals while a permit is stored do not add up.
class OnePermit {
 public:
  OnePermit();
  ~OnePermit();
  OnePermit(const OnePermit&) = delete;
  OnePermit& operator=(const OnePermit&) = delete;

  // Wakes the longest waiter, or stores the permit when nobody waits.
  void notify();
  // Takes the stored permit, if there is one.
  bool try_take();
  // Completes when signalled (at once when a permit is stored). Cancellable:
  // a stopped task's wait throws operation_aborted and takes no permit.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<std::mutex> mutex_;
  bool permit_ = false;
  std::unique_ptr<tesk::detail::WaitQueue> waiters_;
};

struct QueueRead {
  std::vector<QueuedLine> lines;
  std::size_t out_of_shape = 0;
};

class LogQueue {
 public:
  static constexpr std::uint64_t default_cap = 2'097'152;  // 2 MiB: the file never grows past it
  static constexpr std::uint64_t default_notify_at = 200;
  static constexpr std::chrono::seconds max_age{604'800};  // 7 days, applied by the flush

  explicit LogQueue(std::filesystem::path path, std::uint64_t cap = default_cap,
                    std::uint64_t notify_at = default_notify_at);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t cap() const { return cap_; }

  // Appends one line. Nothing is logged here (a message from within the log
  // path would feed itself): the outcome shows only in the counters and the
  // notifier.
  void add(const QueuedLine& line);

  // Reads a queue file. A missing file gives no lines; a torn or foreign line
  // is counted as out of shape and left out.
  static std::expected<QueueRead, std::error_code> read(const std::filesystem::path& path);
  // `read` of this queue's file under the file lock.
  std::expected<QueueRead, std::error_code> read_locked();
  // Removes the first n readable lines, rewriting the file through a ".next"
  // side file and a rename, so that a crash at any moment leaves either the
  // old file or the new one whole. Out-of-shape lines disappear. Gives the
  // number of lines kept.
  std::expected<std::size_t, std::error_code> remove_first(std::size_t n);

  std::uint64_t dropped() const { return dropped_.load(); }
  std::uint64_t not_written() const { return not_written_.load(); }
  std::uint64_t take_dropped() { return dropped_.exchange(0); }
  std::uint64_t take_not_written() { return not_written_.exchange(0); }
  std::uint64_t pending() const { return pending_.load(); }
  void set_pending(std::uint64_t n) { pending_.store(n); }

  // Signalled once when the pending lines reach the wake-up count.
  OnePermit& full() { return full_; }
  // Completes when enough lines wait (at once when a permit is stored).
  boost::asio::awaitable<void> full_enough() { return full_.wait(); }

  // Test support: runs between writing the ".next" file and the rename.
  void set_before_rename_for_tests(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  std::filesystem::path path_;
  std::uint64_t cap_;
  std::uint64_t notify_at_;
  std::mutex file_lock_;
  bool tail_seen_ = false;  // under file_lock_: the file's end was looked at in this run
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> not_written_{0};
  std::atomic<std::uint64_t> pending_{0};
  OnePermit full_;
  std::function<void()> before_rename_;
};

// The process-wide queue for the log folder: the first call creates it for
// "log-queue.jsonl" in that folder; every call gives the one queue.
std::shared_ptr<LogQueue> install(const std::filesystem::path& folder);
// The installed queue, or nothing when there is none (no log folder).
std::shared_ptr<LogQueue> installed();

// Queues one record (the message as the log plug-in hands it, the whole
// formatted line) unless it was logged under suppression or by the upload's
// own target, `tesk_lib::log_upload`.
void accept(LogQueue& queue, const tesk::log::Record& record, const std::optional<SessionMark>& mark);

// The log target that feeds the queue with the current session mark.
std::shared_ptr<tesk::log::Sink> dispatch(std::shared_ptr<LogQueue> queue);

// While alive, lines logged on this thread are not queued. A coroutine (the
// uploader's flush) is wrapped whole in `tesk::log::with_upload_suppressed`
// (base/src/log_upload_flag.hpp), which sets the flag around every resumption,
// since a task may resume on another thread.
using Suppressed = tesk::log::SuppressUpload;

// Milliseconds since 1970-01-01 UTC; 0 before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

// ---- The uploader ----------------------------------------------------------

// One upload's body: {"app_version", "environment", "platform", "lines"},
// each line {"at_ms", "level", "target", "text"}.
struct AppLogBody {
  std::string app_version;
  tesk::contract::Environment environment = tesk::contract::Environment::Prd;
  tesk::contract::Platform platform = tesk::contract::Platform::Macos;
  std::vector<QueuedLine> lines;  // their session marks are not written

  nlohmann::ordered_json to_json() const;
};

struct LogBatch {
  AppLogBody body;
  std::optional<SessionMark> mark;
};

class LogDestination {
 public:
  virtual ~LogDestination() = default;
  virtual boost::asio::awaitable<tesk::diagnostics::Delivery> send(const LogBatch& batch) = 0;
};

// While nobody is signed in: every batch waits (Later), so a flush only lets
// old lines expire.
class Holding final : public LogDestination {
 public:
  boost::asio::awaitable<tesk::diagnostics::Delivery> send(const LogBatch&) override;
};

// The service: POST organizations/{org}/sessions/{session}/app-logs with a
// session mark, organizations/{org}/app-logs with the chosen organization
// otherwise (none chosen: Later).
class ServiceLogs final : public LogDestination {
 public:
  explicit ServiceLogs(tesk::OrganizationController organization) : organization_(std::move(organization)) {}
  boost::asio::awaitable<tesk::diagnostics::Delivery> send(const LogBatch& batch) override;

 private:
  tesk::OrganizationController organization_;
};

// What one flush did.
struct FlushTally {
  std::size_t batches = 0;
  std::size_t delivered = 0;
  std::size_t discarded = 0;
  std::size_t expired = 0;
  std::size_t out_of_shape = 0;
  std::optional<std::string> read_error;
  std::optional<std::string> rewrite_error;
  bool held = false;  // a batch answered Later
};

inline constexpr std::size_t batches_per_flush = 10;
inline constexpr std::size_t lines_per_batch = 200;
inline constexpr std::size_t bytes_per_batch = 61'440;
inline constexpr std::uint64_t line_max_age_ms = 604'800'000;

// One pass over the queue at `now_ms`: at most ten batches of lines of one
// session mark, at most 200 lines and 61,440 bytes of body each (a line
// larger than that goes alone); lines older than seven days expire. Logs its
// warnings and the queue's counters.
boost::asio::awaitable<FlushTally> flush_at(LogQueue& queue, LogDestination& destination,
                                            const tesk::diagnostics::Build& build, std::uint64_t now_ms);

class LogUpload {
 public:
  static constexpr std::chrono::seconds default_period{60};

  LogUpload() = default;
  LogUpload(tesk::diagnostics::Build build, std::shared_ptr<LogQueue> queue,
            std::shared_ptr<LogDestination> destination,
            std::chrono::steady_clock::duration period = default_period)
      : build_(std::move(build)), queue_(std::move(queue)), destination_(std::move(destination)), period_(period) {}

  // The loop: a flush every period, when 200 lines wait and at each step into
  // signed in; only expiry while signed out. Runs until the task is stopped.
  boost::asio::awaitable<void> run(tesk::WatchReceiver<tesk::SignInState> sign_in) const;
  // One flush towards the service.
  boost::asio::awaitable<FlushTally> upload() const;
  // One flush towards `destination`, with the flush's own lines kept out of
  // the queue.
  boost::asio::awaitable<FlushTally> flush_to(std::shared_ptr<LogDestination> destination) const;
  // Logs and resets the queue's dropped and not-written counters.
  void report_counts() const;

  const std::shared_ptr<LogQueue>& queue() const { return queue_; }
  std::chrono::steady_clock::duration period() const { return period_; }

 private:
  tesk::diagnostics::Build build_;
  std::shared_ptr<LogQueue> queue_;
  std::shared_ptr<LogDestination> destination_;
  std::chrono::steady_clock::duration period_ = default_period;
};

}  // namespace tesk::log_upload
