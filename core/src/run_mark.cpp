/*
 * Detects an unclean end of the previous run through a small file that holds a version. arm reads
 * the file that is there, turns it into an outcome and only then overwrites it with this run's
 * version; clear deletes it and rearm puts it back. A process-wide registry under its own mutex
 * keeps the mark and the outcome for later callers. File errors are logged as warnings and never
 * thrown from here, so a start or an exit goes on without the mark.
 */
#include "core/src/run_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/src/durable_file.hpp"
#include "base/src/log.hpp"
#include "core/src/app_log.hpp"
#include "core/src/lib.hpp"
#include "core/src/text_scan.hpp"

namespace tesk::run_mark {

namespace fs = std::filesystem;

namespace {

// Has to be called straight after the failing system call, since a later call may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

void warn(const std::string& message) { tesk::log::warn(target, message); }

bool is_version_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '+' ||
         c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string version_of(std::string_view text) {
  auto t = app_log::trim(text);
  if (t.empty() || t.size() > 64) return "unknown";
  for (char c : t)
    if (!is_version_char(c)) return "unknown";
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t start = pos;
    while (pos < t.size() && is_digit(t[pos])) ++pos;
    if (pos == start) return "unknown";
    if (part < 2) {
      if (pos >= t.size() || t[pos] != '.') return "unknown";
      ++pos;
    }
  }
  if (pos < t.size() && t[pos] != '+' && t[pos] != '-') return "unknown";
  return std::string(t);
}

FileRunMark::FileRunMark(std::string version, std::optional<fs::path> path)
    : version_(std::move(version)), path_(std::move(path)) {}

// The old mark must be read before write() replaces it, otherwise each start would find its own
// version and take it for a crash.
Outcome FileRunMark::arm() {
  if (!path_) {
    warn("app run: the run mark has no folder");
    return NoFolder{};
  }
  Outcome outcome = Clean{};
  int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file counts as a clean end; any other open error gives Unreadable.
  if (fd < 0 && errno == ENOENT) {
    outcome = Clean{};
  } else {
    std::error_code error;
    std::string bytes;
    if (fd < 0) {
      error = last_error();
    } else {
      // At most 65 bytes: enough to tell a version (64 at most) from anything longer.
      char buf[65];
      std::size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0) {
          // A signal interrupted the read before any data came, so the same read is tried again.
          if (errno == EINTR) continue;
          error = last_error();
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      bytes.assign(buf, got);
    }
    // A read that failed part way is judged by its error; the bytes already read are not used.
    if (error) {
      auto kind = app_log::io_error_kind(error);
      warn("app run: the run mark was not read: " + kind);
      outcome = Unreadable{kind};
    } else {
      // 65 bytes read means the text is longer than a version may be, so it becomes "unknown"
      // without being parsed.
      std::string version =
          bytes.size() <= 64 && text_scan::is_utf8(bytes) ? version_of(bytes) : std::string("unknown");
      warn("app run: the previous run did not end cleanly, version " + version);
      struct stat st {};
      // The time comes from the still open old file; once write() has run, the path names this
      // run's mark.
      if (::fstat(fd, &st) == 0) {
        auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        std::lock_guard lock(time_mutex_);
        mark_time_ = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
      } else {
        warn("app run: the time of the run mark was not read: " + app_log::io_error_kind(last_error()));
      }
      outcome = Crashed{version};
    }
  }
  if (fd >= 0) ::close(fd);
  write();
  return outcome;
}

void FileRunMark::write() {
  if (!path_) return;
  // Set before the first step that can fail, so that clear() also removes the path after a write
  // that did not succeed.
  touched_ = true;
  auto fail = [&](std::error_code ec) { warn("app run: the run mark was not written: " + app_log::io_error_kind(ec)); };
  if (auto ec = app_log::create_folder(path_->parent_path())) return fail(ec);
  if (auto written = replace_file_durably(*path_, version_); !written) {
    // A mark left from before (a crash this start has already judged) would
    // tell the next start of a crash that a clean exit here cannot undo.
    ::unlink(path_->c_str());
    return fail(written.error().code);
  }
  written_ = true;
}

void FileRunMark::clear() {
  if (!touched_ || !path_) return;
  if (::unlink(path_->c_str()) != 0 && errno != ENOENT)
    warn("app run: the run mark was not removed: " + app_log::io_error_kind(last_error()));
}

void FileRunMark::rearm() {
  // Does nothing unless an earlier write succeeded, so a run that never had a mark does not gain
  // one here.
  if (written_) write();
}

std::optional<std::chrono::system_clock::time_point> FileRunMark::mark_time() const {
  std::lock_guard lock(time_mutex_);
  return mark_time_;
}

namespace {

std::mutex registry_mutex;
std::shared_ptr<FileRunMark> registered_mark;
std::optional<Armed> registered_armed;

}  // namespace

Registered arm(std::optional<fs::path> log_folder, std::string version) {
  if (version.empty()) version = std::string(package_version);
  std::optional<fs::path> path;
  if (log_folder) path = *log_folder / file_name;
  auto mark = std::make_shared<FileRunMark>(std::move(version), std::move(path));
  // Braced initializers are evaluated from left to right, so arm() has stored the mark's time
  // before mark_time() reads it.
  Armed armed{mark->arm(), mark->mark_time()};
  {
    // Registered only after the judgement and under one lock, so armed() never gives an outcome
    // without its mark being registered too.
    std::lock_guard lock(registry_mutex);
    registered_mark = mark;
    registered_armed = armed;
  }
  return {mark, armed};
}

std::shared_ptr<FileRunMark> registered() {
  std::lock_guard lock(registry_mutex);
  return registered_mark;
}

std::shared_ptr<FileRunMark> of() {
  // The fallback mark has no path, so the caller can use it without a null check and its
  // operations leave the disk alone.
  if (auto mark = registered()) return mark;
  warn("app run: the run mark is not armed for the update");
  return std::make_shared<FileRunMark>(std::string(package_version), std::nullopt);
}

std::optional<Armed> armed() {
  std::lock_guard lock(registry_mutex);
  return registered_armed;
}

std::string_view outcome_name(const Outcome& outcome) {
  struct Name {
    std::string_view operator()(const Clean&) const { return "clean"; }
    std::string_view operator()(const Crashed&) const { return "crashed"; }
    std::string_view operator()(const Unreadable&) const { return "unreadable"; }
    std::string_view operator()(const NoFolder&) const { return "no folder"; }
  };
  return std::visit(Name{}, outcome);
}

}  // namespace tesk::run_mark
