/*
 * Writes log records to a live file, turns that file over by size into time-stamped files, reads
 * back the end of the log, and logs the place of fatal errors. A record is laid out as one line,
 * appended under the sink's lock, then handed on to the upload queue and, in development, to
 * standard output. Installing the log has to come before fatal errors can reach it: the
 * fatal-error hook looks at a flag that is set only once the sink is in place. That hook also
 * looks at a per-thread counter kept during writes, so an error inside the log path stays out of
 * the log.
 */
#include "core/src/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/src/durable_file.hpp"
#include "base/src/line_file.hpp"
#include "core/src/lib.hpp"
#include "core/src/log_upload.hpp"

namespace tesk::app_log {

namespace fs = std::filesystem;

namespace {

using line_file::last_error;

// Takes decoded code points, not bytes. U+FFFD is not in the set, so trim keeps malformed bytes as
// text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Set while this thread writes a log record, so that a fatal error inside the
// log path does not try to log again.
thread_local int writing_record = 0;

// Counts instead of setting a flag, so that leaving an inner scope on the same thread does not
// clear the mark of an outer one.
struct WritingRecord {
  WritingRecord() { ++writing_record; }
  ~WritingRecord() { --writing_record; }
};

}  // namespace

// ---- Errors ------------------------------------------------------------

std::string io_error_kind(std::error_code error) {
  // Error numbers of other categories can coincide with errno values, so they must not reach the
  // switch.
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return "Other";
  switch (error.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ESPIPE: return "NotSeekable";
    case ENOMEM: return "OutOfMemory";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ESTALE: return "StaleNetworkFileHandle";
    case ENOSYS: return "Unsupported";
    default: return "Other";
  }
}

std::error_code create_folder(const fs::path& folder) { return make_private_folders(folder); }

// ---- Line layout ---------------------------------------------------------

std::string format_line(const tesk::log::Record& record) {
  using namespace std::chrono;
  // The clock's time is split without a time zone, so the stamp is in UTC. floor rounds towards
  // the past, which keeps the time of day non-negative even before 1970.
  auto day = floor<days>(record.time);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(record.time - day)};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02u-%02u][%02d:%02d:%02d]", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string line;
  auto level = tesk::log::level_name(record.level);
  // The 32 covers everything but the three texts: 22 bytes of stamp and 5 of brackets and space.
  // The line feed is left to write.
  line.reserve(32 + record.target.size() + level.size() + record.message.size());
  line += stamp;
  line += '[';
  line += record.target;
  line += "][";
  line += level;
  line += "] ";
  line += record.message;
  return line;
}

// Every field is zero-padded from year down to second, so for four-digit years the byte order of
// names is their order in time. rotate and newest_rotated rely on that. Two moments in the same
// second give the same name.
std::string rotated_name(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  auto day = floor<days>(moment);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<seconds>(moment - day)};
  char name[48];
  std::snprintf(name, sizeof name, "tesk_%04d-%02u-%02u_%02d-%02d-%02d.log", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return name;
}

bool is_rotated_name(std::string_view name) {
  constexpr std::string_view prefix = "tesk_";
  constexpr std::string_view shape = "0000-00-00_00-00-00";
  // 23 is the 19 bytes of the stamp plus 4 of ".log"; the length check also keeps the substr calls
  // below in range.
  if (name.size() != prefix.size() + 23) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - 4) != ".log") return false;
  auto stamp = name.substr(prefix.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A '0' in the shape stands for any digit and other characters must match exactly. Ranges are
    // not checked: a month of 99 passes.
    if (shape[i] == '0' ? !is_digit(stamp[i]) : stamp[i] != shape[i]) return false;
  }
  return true;
}

// ---- Text helpers --------------------------------------------------------

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  // pos must be below text.size(). The returned length is at least 1 even for malformed input, so
  // loops that step by it always end.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t code;
  // Bounds for the second byte only. The lead bytes below narrow them to shut out overlong forms
  // (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A broken sequence spans only the bytes accepted so far, so the offending byte is decoded
    // afresh. E2 82 41 gives a malformed part of length 2, then 'A'.
    if (pos + i >= text.size()) return {0xFFFD, i, false};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, i, false};
    // Each following byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1, true};
}

// Each malformed part becomes one U+FFFD of three bytes, so the result can be longer than the
// input; a lone FF grows from 1 byte to 3. support_tail checks its limit again for this reason.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto ch = decode_utf8_at(bytes, pos);
    if (ch.valid) {
      out += bytes.substr(pos, ch.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += ch.length;
  }
  return out;
}

// Returns a view into text, which must outlive it. One forward pass moves end past each character
// that is not white space: "  a b " gives first 2 and end 5, so "a b". first equal to text.size()
// means none was found.
std::string_view trim(std::string_view text) {
  std::size_t first = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    auto ch = decode_utf8_at(text, pos);
    if (!is_white_space(ch.code)) {
      if (first == text.size()) first = pos;
      end = pos + ch.length;
    }
    pos += ch.length;
  }
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

namespace {

// The root under which the toolchain records the sources of its own library
// in the locations it reports.
constexpr std::string_view toolchain_source_root = "tools";

// begin is the offset in the whole path, so that a caller can cut the path from this segment to
// its end.
struct Segment {
  std::size_t begin;
  std::string_view text;
};

std::vector<Segment> segments_of(std::string_view path) {
  std::vector<Segment> out;
  std::size_t start = 0;
  // Running to i == size closes the last segment, so even an empty path yields one (empty) segment
  // and segs.back() is valid. A leading slash yields an empty first segment.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      out.push_back({start, path.substr(start, i - start)});
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// Shortens a source path so that the log does not show the folders of the machine it was built on.
// What matches no known layout is cut down to its last segment.
std::string relative_source(std::string_view path) {
  auto segs = segments_of(path);
  std::string last(segs.back().text);
  // A colon in second place marks a drive letter, so such paths count as absolute on this platform
  // too.
  bool absolute = (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() >= 2 && path[1] == ':');
  if (!absolute) {
    for (auto& s : segs)
      if (s.text == "..") return last;
    return std::string(path);
  }
  // Keeps what follows the folder below registry/src: "/x/registry/src/idx/pkg/a.cpp" becomes
  // "pkg/a.cpp". Only the first match is tried; if it is too short, the rules below decide.
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    if (segs[i].text == "registry" && segs[i + 1].text == "src") {
      if (segs.size() >= i + 4 && !segs[i + 3].text.empty()) return std::string(path.substr(segs[i + 3].begin));
      break;
    }
  }
  // "/tools/x/lib/a.cpp" splits into "", "tools", "x", "lib", "a.cpp" and becomes "lib/a.cpp".
  if (segs.size() > 3 && segs[0].text.empty() && segs[1].text == toolchain_source_root && !segs[3].text.empty())
    return std::string(path.substr(segs[3].begin));
  return last;
}

std::string window_error_line(std::string_view label, std::string_view message) {
  // Needs a name of its own: trim returns a view into it that is read below.
  auto cleaned = log_upload::plain(message, 1000);
  std::string line(label);
  line += ": ";
  line += trim(cleaned);
  return line;
}

// ---- The log file --------------------------------------------------------

LogPlugin::LogPlugin(PluginConfig config) : config_(std::move(config)) {
  // With 0, keep - 1 in rotate would wrap to a huge count and no old file would ever be removed.
  if (config_.keep < 1) config_.keep = 1;
  if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
  // The function returns 0 or an errno value; rotate treats ENOENT apart from the other failures.
  if (!config_.move_file) {
    // The name cannot be taken between the look and the move: renameat2
    // refuses an existing target; a file system without it gets the plain
    // rename after the look.
    config_.move_file = [](const fs::path& from, const fs::path& to) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
      if (errno != EINVAL && errno != ENOSYS) return errno;
      return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
  }
  file_ = config_.folder / log_file_name;
  if (config_.queue) queue_target_ = log_upload::dispatch(config_.queue);
}

LogPlugin::~LogPlugin() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<LogPlugin>, std::error_code> LogPlugin::build(PluginConfig config) {
  std::shared_ptr<LogPlugin> plugin(new LogPlugin(std::move(config)));
  if (auto ec = create_folder(plugin->config_.folder)) return std::unexpected(ec);
  if (auto ec = plugin->open()) return std::unexpected(ec);
  return plugin;
}

// Sets fd_, size_ and torn_ only on success, so a caller can put the old descriptor back after a
// failure. It does not close an earlier fd_: that must be taken out first.
std::error_code LogPlugin::open() {
  int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before the close, which may change errno.
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  fd_ = fd;
  // Starts from the length already on disk, so a file continued after a restart still rotates at
  // the same limit.
  size_ = static_cast<std::uint64_t>(st.st_size);
  torn_ = false;
  return {};
}

// Runs with mutex_ held by write.
void LogPlugin::rotate(std::chrono::system_clock::time_point now) {
  // A rotated file is never overwritten: when this second's name is taken the
  // live file keeps growing and rotates in a later second. A rename that
  // fails leaves the live file in place; either way the next try waits for
  // another second, so a failing folder costs one attempt a second, not one
  // per line.
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  if (last_attempt_ && *last_attempt_ == second) return;
  // Noted before anything is tried, so that every early return below counts as this second's
  // attempt.
  last_attempt_ = second;
  const auto target = config_.folder / rotated_name(now);
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as a taken name. Only ENOENT lets
  // the rotation go on.
  if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) return;
  // Keep count - 1 old files, so that the one moved now makes the count.
  std::vector<std::string> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(config_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code sec;
    if (is_rotated_name(name) && it->symlink_status(sec).type() == fs::file_type::regular) rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  std::size_t keep_old = config_.keep - 1;
  // Oldest names go first. With keep 3 and four old files, keep_old is 2, so two are removed and
  // the file moved next makes three. The difference stops at 0, so it cannot wrap.
  for (std::size_t i = 0; rotated.size() - i > keep_old; ++i) ::unlink((config_.folder / rotated[i]).c_str());
  const int moved = config_.move_file(file_, target);
  // If the open in this branch fails, fd_ stays -1 and the next write tries to open again.
  if (moved == ENOENT) {
    // The live file was taken away under us: start a new one.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    (void)open();
    return;
  }
  if (moved != 0) return;
  // A rename does not disturb an open descriptor, so old now writes to the moved file. It is
  // closed only once the new live file is open.
  const int old = std::exchange(fd_, -1);
  if (open()) {
    fd_ = old;  // no new file: the moved one takes the lines until a later try
    return;
  }
  ::close(old);
}

void LogPlugin::write(const tesk::log::Record& record) {
  if (!is_project_target(record.target)) return;
  // Held to the end of the method, so it also covers the queue and the standard output below.
  WritingRecord writing;
  auto line = format_line(record);
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) open();
    // Checked before the append, so a file may pass the limit by its last line: at limit 1000 and
    // size 999 a line still goes in, and the next one rotates first.
    if (fd_ >= 0 && size_ >= config_.max_file_size) rotate(config_.clock());
    if (fd_ >= 0) {
      std::string text;
      text.reserve(line.size() + 2);
      // A fragment that a failed write could not take back ends here, so
      // that this line stays a line of its own.
      if (torn_) text += '\n';
      text += line;
      text += '\n';
      // A failed write has nowhere to be reported: the log is the report.
      switch (line_file::append_whole(fd_, text, size_)) {
        case line_file::Appended::Whole:
          size_ += text.size();
          torn_ = false;
          break;
        // torn_ stays as it was: an earlier fragment still waits for its line feed.
        case line_file::Appended::Nothing: break;
        case line_file::Appended::Torn: torn_ = true; break;
      }
    }
  }
  // Records of the upload itself stay in the file but do not go back into its queue. The queue is
  // written after mutex_ is released and gets the whole formatted line as its message.
  if (queue_target_ && record.target != "tesk_lib::log_upload") {
    tesk::log::Record handed = record;
    handed.message = line;
    queue_target_->write(handed);
  }
  if (config_.development) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
}

namespace {

std::mutex install_mutex;
bool installed = false;
std::optional<fs::path> installed_folder;
std::atomic<bool> logging_on{false};

}  // namespace

// The first call decides for the life of the process: later calls return at once, even if the
// first had no folder or could not build the log.
void install(const InstallOptions& options) {
  {
    std::lock_guard lock(install_mutex);
    if (installed) return;
    installed = true;
    installed_folder = options.folder;
  }
  if (!options.folder) return;
  auto queue = log_upload::install(*options.folder);
  auto plugin = LogPlugin::build(PluginConfig{
      .folder = *options.folder,
      .max_file_size = max_file_size,
      .keep = keep_rotated,
      .development = options.development,
      .queue = queue,
      .clock = options.clock,
  });
  // logging_on stays false here, so the fatal-error hook skips the log, while folder() still
  // returns the path.
  if (!plugin) return;
  tesk::log::set_level(options.development ? tesk::log::Level::Debug : tesk::log::Level::Info);
  // The sink goes in before the version line below, or that line would miss the file.
  tesk::log::add_sink(*plugin);
  logging_on = true;
  std::string version = options.version.empty() ? std::string(package_version) : options.version;
  tesk::log::info(target, "app log: version " + version + ", " + (options.development ? "development" : "published") +
                              " build");
}

std::optional<fs::path> folder() {
  std::lock_guard lock(install_mutex);
  return installed_folder;
}

// ---- Fatal errors ----------------------------------------------------------

namespace {

// Guards the hook, the report function and the previous terminate handler.
std::mutex hook_mutex;
PanicHook current_hook;
PanicReport current_report;
std::terminate_handler previous_terminate = nullptr;
// Never cleared: a second fatal error on this thread, such as one raised by the hook, skips the
// hook and goes on to end the process.
thread_local bool panicking = false;

void first_hook(const PanicInfo& info) {
  std::string text = "tesk: fatal error";
  if (info.location) text += " at " + info.location->file + ":" + std::to_string(info.location->line);
  if (!info.message.empty()) {
    text += ": ";
    text += info.message;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The hook is copied under the lock and run after it is released. The hook set by
// install_panic_hook takes hook_mutex itself and would otherwise deadlock.
void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = current_hook;
  }
  if (hook) {
    hook(info);
  } else {
    first_hook(info);
  }
}

[[noreturn]] void on_terminate() {
  if (!panicking) {
    panicking = true;
    std::string message;
    // Null when terminate was called without an exception in flight; the message then stays empty.
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
        message = "an exception of an unknown type";
      }
    }
    run_panic_hook(PanicInfo{std::nullopt, message});
  }
  std::terminate_handler previous;
  {
    std::lock_guard lock(hook_mutex);
    previous = previous_terminate;
  }
  // A terminate handler should not return; if this one does, the abort below still ends the
  // process.
  if (previous) previous();
  std::abort();
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  current_hook = std::move(hook);
}

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex);
  PanicHook hook = std::move(current_hook);
  // A moved-from callable may still test as set, so it is emptied explicitly. From here
  // run_panic_hook falls back to first_hook.
  current_hook = nullptr;
  if (!hook) hook = first_hook;
  return hook;
}

// Ends in abort directly, so unlike an uncaught exception it does not pass through on_terminate or
// the handler before it.
void panic(std::string_view message, std::source_location where) {
  if (!panicking) {
    panicking = true;
    run_panic_hook(PanicInfo{PanicLocation{where.file_name(), static_cast<std::uint32_t>(where.line())}, message});
  }
  std::abort();
}

std::string panic_line(const std::optional<PanicLocation>& location) {
  if (!location) return "panic: unknown";
  return "panic: " + relative_source(location->file) + ":" + std::to_string(location->line);
}

void set_panic_report(PanicReport report) {
  std::lock_guard lock(hook_mutex);
  current_report = std::move(report);
}

// Wraps the hook in force at the time of the call and runs it last. Each further call would wrap
// again and log the place once more, so call it once, after any hook that should be kept.
void install_panic_hook() {
  auto previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    // Only the place is logged, never the message: it may carry the user's data.
    if (logging_on && writing_record == 0) tesk::log::error(target, panic_line(info.location));
    PanicReport report;
    {
      std::lock_guard lock(hook_mutex);
      report = current_report;
    }
    if (report && report(info.location) == PanicReportOutcome::Busy && logging_on && writing_record == 0)
      tesk::log::warn("tesk_lib::diagnostics", "diagnostic: a report was dropped: busy");
    previous(info);
  });
  auto before = std::set_terminate(on_terminate);
  // Storing on_terminate as its own predecessor would make it call itself without end.
  if (before != on_terminate) {
    std::lock_guard lock(hook_mutex);
    previous_terminate = before;
  }
}

// ---- The end of the log ---------------------------------------------------

std::optional<FileTail> file_tail(const fs::path& path, std::uint64_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto length = static_cast<std::uint64_t>(st.st_size);
  // A file of 100 bytes with max 30 is read from offset 70 and marked as cut. The start rests on
  // the length at this moment; a file that grows during the read can yield more than max bytes.
  std::uint64_t start = length > max ? length - max : 0;
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  FileTail tail;
  tail.cut = length > max;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    tail.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return tail;
}

namespace {

// For bytes that begin at an arbitrary offset: the first line may be partial, so it goes. Without
// a line feed there is no line known to be whole, and nothing is left.
void drop_through_first_feed(std::string& bytes) {
  auto lf = bytes.find('\n');
  if (lf == std::string::npos) {
    bytes.clear();
  } else {
    bytes.erase(0, lf + 1);
  }
}

std::optional<fs::path> newest_rotated(const fs::path& folder) {
  std::optional<std::string> newest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!is_rotated_name(name)) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    // The greatest name is the latest moment, thanks to the fixed-width stamp.
    if (!newest || name > *newest) newest = name;
  }
  if (!newest) return std::nullopt;
  return folder / *newest;
}

}  // namespace

// A cut live file supplies the text alone, less its first line. One shorter than max is topped up
// from the newest rotated file only; one that fills max exactly is taken as it is. A live file
// that cannot be read counts as empty.
std::optional<std::string> support_tail(const fs::path& folder, std::uint64_t max) {
  FileTail current = file_tail(folder / log_file_name, max).value_or(FileTail{});
  std::string bytes;
  if (current.cut) {
    bytes = std::move(current.bytes);
    drop_through_first_feed(bytes);
  } else if (current.bytes.size() < max) {
    bytes = std::move(current.bytes);
    if (auto rotated = newest_rotated(folder)) {
      // Asks only for the room left: with max 100 and 40 live bytes, at most the last 60 of the
      // older file.
      if (auto older = file_tail(*rotated, max - bytes.size())) {
        std::string joined = std::move(older->bytes);
        // Keeps an unfinished last line of the older file from running into the first live line.
        if (!joined.empty() && joined.back() != '\n') joined += '\n';
        joined += bytes;
        if (older->cut) drop_through_first_feed(joined);
        bytes = std::move(joined);
      }
    }
  } else {
    bytes = std::move(current.bytes);
  }
  std::string text = lossy_utf8(bytes);
  // The added line feed, replacement characters or growth during the read can pass the limit. With
  // 105 bytes and max 100 the search starts at 4; a feed there leaves exactly 100.
  if (text.size() > max) {
    // The earliest start right after a line feed that leaves at most max bytes.
    auto lf = text.find('\n', text.size() - max - 1);
    if (lf == std::string::npos) {
      text.clear();
    } else {
      text.erase(0, lf + 1);
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tesk::app_log
