/*
 * Makes diagnostic reports about this app, keeps them in a file of JSON lines and sends them to
 * the service while a person is signed in. A report is built from checked tokens, added to the
 * file under two locks and announced to the flusher, which sends entries from the front and
 * removes the handled ones. Installation happens once per process: it publishes the build and the
 * queue, then sets the hooks for panics and ended web content processes. Equal reports are queued
 * once per run, and reports that must wait stay in the file for a later pass.
 */
#include "core/src/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/src/json.hpp"
#include "base/src/line_file.hpp"
#include "base/src/log.hpp"
#include "core/src/log_upload.hpp"
#include "core/src/native_crash.hpp"
#include "core/src/process_failure.hpp"

namespace tesk::diagnostics {

namespace fs = std::filesystem;
using contract::DiagnosticReportType;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Compares ranges instead of calling std::isalnum, so the locale plays no part and a byte above
// 127 is simply refused.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using line_file::Fd;
using line_file::last_error;
using line_file::read_whole;
using line_file::write_all;

void warn(const std::string& message) { log::warn(target, message); }

// Optional members: an absent key or null reads as absent; any other value
// must have the right type.
template <class T>
bool read_optional(const json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The JSON library tells signed from unsigned integers; a signed one is taken when it is not
    // negative. The range is checked before the cast, so 4294967296 is refused and does not become
    // 0.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->template get<std::int64_t>() >= 0)) return false;
    const auto v = it->template get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (!it->is_number_integer()) return false;
    // Unsigned values are compared as uint64 first: read as int64, a huge one could turn negative
    // and slip into the range. So -1 and 2147483647 are taken, 2147483648 is not.
    if (it->is_number_unsigned()) {
      const auto v = it->template get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
      out = static_cast<std::int32_t>(v);
    } else {
      const auto v = it->template get<std::int64_t>();
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
      out = static_cast<std::int32_t>(v);
    }
  } else {
    // The remaining types are left to contract::read; a value it does not know fails the whole
    // report.
    auto v = contract::read<T>(*it);
    if (!v) return false;
    out = *v;
  }
  return true;
}

template <class E>
bool read_required(const json& object, const char* key, E& out) {
  auto it = object.find(key);
  // Unlike in read_optional, an absent key is a failure here, and null gets no special treatment.
  if (it == object.end()) return false;
  auto v = contract::read<E>(*it);
  if (!v) return false;
  out = *v;
  return true;
}

std::string type_text(DiagnosticReportType type) { return std::string(contract::to_text(type)); }

}  // namespace

// ---- Plain tokens and places ---------------------------------------------

bool is_plain_token(std::string_view text, std::string_view extra) {
  // One to 64 characters. The characters in extra are allowed from the second position on, so with
  // "." as extra "1.2" passes and ".12" does not.
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_alnum(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<Place> place(std::string_view file, std::uint64_t line) {
  std::string path(file);
  // Backslashes are turned first, so both path styles go through the same segment checks and the
  // result has forward slashes.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.size() > 256) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // An empty segment refuses absolute paths, doubled slashes and a trailing slash: "/a/b.cpp"
    // starts with one, "a/" ends with one. Refusing dots as segments keeps out relative steps.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (char c : segment) {
      if (!is_ascii_alnum(c) && std::string_view("_.+-").find(c) == std::string_view::npos) return std::nullopt;
    }
    // Keeps paths through a home folder, which would carry an account name, out of the reports.
    // "Users/x/a.cpp" is refused at its first segment, in upper or lower case.
    if (equals_ignoring_case(segment, "home") || equals_ignoring_case(segment, "users")) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (line < 1 || line > 10'000'000) return std::nullopt;
  return Place{path, static_cast<std::uint32_t>(line)};
}

bool is_exception_type(std::string_view text) {
  // The lower bound of 5 asks for at least one character after the prefix: "EXC_BAD_ACCESS"
  // passes, "EXC_" alone does not.
  if (text.size() < 5 || text.size() > 32 || !text.starts_with("EXC_")) return false;
  for (char c : text.substr(4)) {
    if (!is_upper_or_digit(c) && c != '_') return false;
  }
  return true;
}

bool is_exception_signal(std::string_view text) {
  // Same pattern as the exception type, but without underscores: "SIGSEGV" passes.
  if (text.size() < 4 || text.size() > 32 || !text.starts_with("SIG")) return false;
  for (char c : text.substr(3)) {
    if (!is_upper_or_digit(c)) return false;
  }
  return true;
}

bool is_module_offset(std::string_view text) {
  if (!text.starts_with("0x")) return false;
  // At most 16 lowercase hex digits, the width of a 64-bit offset. The last check refuses leading
  // zeros, so each offset has one spelling: "0x0" and "0x1a2f" pass, "0x01a2" and "0x1A" do not.
  const std::string_view digits = text.substr(2);
  if (digits.empty() || digits.size() > 16) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return digits == "0" || digits[0] != '0';
}

// ---- The report ------------------------------------------------------------

ordered_json DiagnosticReport::to_json() const {
  // The members go out in a fixed order and absent ones are left out, not written as null.
  // ReportHash depends on this: equal reports must give equal text.
  ordered_json out;
  out["report_type"] = contract::to_text(report_type);
  out["app_version"] = app_version;
  out["environment"] = contract::to_text(environment);
  out["platform"] = contract::to_text(platform);
  auto put = [&out](const char* key, const auto& value) {
    if (value) out[key] = *value;
  };
  put("code", code);
  put("code_file", code_file);
  put("code_line", code_line);
  put("webview2_kind", webview2_kind);
  put("webview2_reason", webview2_reason);
  put("exit_code", exit_code);
  if (previous_run) out["previous_run"] = contract::to_text(*previous_run);
  put("previous_run_version", previous_run_version);
  put("exception_code", exception_code);
  put("exception_type", exception_type);
  put("exception_signal", exception_signal);
  put("module_name", module_name);
  put("module_offset", module_offset);
  put("module_version", module_version);
  put("crashed_app_version", crashed_app_version);
  return out;
}

// Checks presence and type, not the token rules the Build methods apply. Unknown keys are passed
// over, but one known member of the wrong type refuses the whole report.
std::optional<DiagnosticReport> DiagnosticReport::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  DiagnosticReport r;
  if (!read_required(value, "report_type", r.report_type)) return std::nullopt;
  auto version = value.find("app_version");
  if (version == value.end() || !version->is_string()) return std::nullopt;
  r.app_version = version->get<std::string>();
  if (!read_required(value, "environment", r.environment)) return std::nullopt;
  if (!read_required(value, "platform", r.platform)) return std::nullopt;
  const bool ok = read_optional(value, "code", r.code) && read_optional(value, "code_file", r.code_file) &&
                  read_optional(value, "code_line", r.code_line) &&
                  read_optional(value, "webview2_kind", r.webview2_kind) &&
                  read_optional(value, "webview2_reason", r.webview2_reason) &&
                  read_optional(value, "exit_code", r.exit_code) &&
                  read_optional(value, "previous_run", r.previous_run) &&
                  read_optional(value, "previous_run_version", r.previous_run_version) &&
                  read_optional(value, "exception_code", r.exception_code) &&
                  read_optional(value, "exception_type", r.exception_type) &&
                  read_optional(value, "exception_signal", r.exception_signal) &&
                  read_optional(value, "module_name", r.module_name) &&
                  read_optional(value, "module_offset", r.module_offset) &&
                  read_optional(value, "module_version", r.module_version) &&
                  read_optional(value, "crashed_app_version", r.crashed_app_version);
  if (!ok) return std::nullopt;
  return r;
}

std::size_t ReportHash::operator()(const DiagnosticReport& report) const {
  // Hashes the compact JSON text, so a new member of the report counts in the hash once to_json
  // writes it.
  return std::hash<std::string>{}(tesk::json::dump_compact(report.to_json()));
}

// ---- The build -------------------------------------------------------------

std::optional<Build> Build::current(std::string_view version) {
  // The version goes into each report, so without a plain one there is no Build, and install then
  // sets nothing up.
  if (!is_plain_token(version, version_extra)) return std::nullopt;
  return Build{std::string(version), contract::Environment::Prd, contract::Platform::Macos};
}

DiagnosticReport Build::base(DiagnosticReportType type) const {
  DiagnosticReport r;
  r.report_type = type;
  r.app_version = app_version;
  r.environment = environment;
  r.platform = platform;
  return r;
}

DiagnosticReport Build::app_opened(const run_mark::Outcome& previous) const {
  DiagnosticReport r = base(DiagnosticReportType::AppOpened);
  if (std::holds_alternative<run_mark::Clean>(previous)) {
    r.previous_run = contract::PreviousRun::Clean;
  } else if (const auto* crashed = std::get_if<run_mark::Crashed>(&previous)) {
    r.previous_run = contract::PreviousRun::Crashed;
    const std::string version = run_mark::version_of(crashed->version);
    // The crash is reported even when its version is not usable; just the version is left out
    // then.
    if (version != "unknown" && is_plain_token(version, version_extra)) r.previous_run_version = version;
  } else {
    r.previous_run = contract::PreviousRun::Unknown;
  }
  return r;
}

DiagnosticReport Build::window_error(std::string_view code, std::optional<std::string_view> file,
                                     std::optional<std::uint64_t> line) const {
  DiagnosticReport r = base(DiagnosticReportType::WindowError);
  // A window error is reported in any case: a code that is not a plain token becomes "unknown",
  // and a place that does not pass is dropped, file and line together.
  r.code = is_plain_token(code, code_extra) ? std::string(code) : std::string("unknown");
  if (file && line) {
    if (auto p = place(*file, *line)) {
      r.code_file = std::move(p->file);
      r.code_line = p->line;
    }
  }
  return r;
}

// The place is all that a panic report tells beyond the base members, so without a valid one no
// report is made, unlike for a window error.
std::optional<DiagnosticReport> Build::panic(const std::optional<app_log::PanicLocation>& location) const {
  if (!location) return std::nullopt;
  auto p = place(app_log::relative_source(location->file), location->line);
  if (!p) return std::nullopt;
  DiagnosticReport r = base(DiagnosticReportType::Panic);
  r.code_file = std::move(p->file);
  r.code_line = p->line;
  return r;
}

DiagnosticReport Build::web_content_process_terminated() const {
  return base(DiagnosticReportType::WebContentProcessTerminated);
}

std::optional<DiagnosticReport> Build::native_crash(const CrashSummary& s) const {
  // A crash needs a well-formed exception type and module offset, and must carry no exception
  // code. The members after these two checks are optional: a bad one is dropped, or becomes
  // "unknown" for the module name, and the report is still made.
  if (!s.exception_type || !is_exception_type(*s.exception_type) || s.exception_code) return std::nullopt;
  if (!is_module_offset(s.module_offset)) return std::nullopt;
  DiagnosticReport r = base(DiagnosticReportType::NativeCrash);
  r.exception_type = s.exception_type;
  if (s.exception_signal && is_exception_signal(*s.exception_signal)) r.exception_signal = s.exception_signal;
  r.module_name = is_plain_token(s.module_name, module_extra) ? s.module_name : std::string("unknown");
  r.module_offset = s.module_offset;
  if (s.module_version && is_plain_token(*s.module_version, version_extra)) r.module_version = s.module_version;
  if (s.crashed_app_version && is_plain_token(*s.crashed_app_version, version_extra)) {
    r.crashed_app_version = s.crashed_app_version;
  }
  return r;
}

// ---- Entries ---------------------------------------------------------------

std::optional<std::string> Entry::to_line() const {
  try {
    ordered_json out;
    out["queued_at_ms"] = queued_at_ms;
    out["report"] = report.to_json();
    // Without an indent the dump has no line breaks, and a line break inside a text is escaped, so
    // an entry stays on one line of the file.
    return out.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
}

std::optional<Entry> Entry::from_line(std::string_view line) {
  auto parsed = tesk::json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto at = parsed->find("queued_at_ms");
  // The parser stores non-negative integers as unsigned, so this refuses negative times, fractions
  // and texts.
  if (at == parsed->end() || !at->is_number_unsigned()) return std::nullopt;
  auto body = parsed->find("report");
  if (body == parsed->end()) return std::nullopt;
  auto report = DiagnosticReport::from_json(*body);
  if (!report) return std::nullopt;
  return Entry{at->get<std::uint64_t>(), std::move(*report)};
}

std::string_view variant_name(EnqueueOutcome outcome) {
  switch (outcome) {
    case EnqueueOutcome::Queued: return "Queued";
    case EnqueueOutcome::Seen: return "Seen";
    case EnqueueOutcome::Full: return "Full";
    case EnqueueOutcome::NoFile: return "NoFile";
    case EnqueueOutcome::NotWritten: return "NotWritten";
    case EnqueueOutcome::Busy: return "Busy";
  }
  return "NotWritten";
}

std::string_view variant_name(Delivery delivery) {
  switch (delivery) {
    case Delivery::Delivered: return "Delivered";
    case Delivery::Rejected: return "Rejected";
    case Delivery::Later: return "Later";
  }
  return "Later";
}

std::uint64_t now_ms() { return log_upload::unix_ms(std::chrono::system_clock::now()); }

// ---- The owned mutex -------------------------------------------------------

void OwnedMutex::lock() {
  // The owner is stored once the mutex is held, so the field names the holder. A thread that
  // already holds the lock must not call this; try_lock is the call that copes with that.
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

bool OwnedMutex::try_lock() {
  // Calling try_lock on a std::mutex its own thread holds is undefined behaviour, so the owner is
  // compared first. Another thread's id may change during the check, but this thread's own id
  // stands there just while it holds the lock.
  if (owner_.load() == std::this_thread::get_id()) return false;
  if (!mutex_.try_lock()) return false;
  owner_.store(std::this_thread::get_id());
  return true;
}

void OwnedMutex::unlock() {
  // The owner is cleared before the release. Done after it, the clear could wipe the id of a
  // thread that took the lock in between.
  owner_.store(std::thread::id{});
  mutex_.unlock();
}

// ---- The queue -------------------------------------------------------------

DiagnosticQueue::DiagnosticQueue(std::optional<fs::path> path, std::size_t max_entries, std::uint64_t max_age_ms)
    : path_(std::move(path)),
      max_entries_(max_entries),
      max_age_ms_(max_age_ms),
      appended_(std::make_unique<log_upload::OnePermit>()) {}

DiagnosticQueue::~DiagnosticQueue() = default;

Async<void> DiagnosticQueue::queued() { return appended_->wait(); }

std::expected<QueueFile, std::error_code> DiagnosticQueue::read(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) {
    // No file means an empty queue: add can create it, and remove_first deletes it when nothing is
    // left.
    if (bytes.error() == std::errc::no_such_file_or_directory) return QueueFile{};
    warn("diagnostic: the queue was not read: " + app_log::io_error_kind(bytes.error()));
    return std::unexpected(bytes.error());
  }
  QueueFile out;
  // A last line without its newline makes add start with one. If the file ends in a half line X,
  // adding A writes "\nA\n", and just X is out of shape, not A.
  out.torn = !bytes->empty() && bytes->back() != '\n';
  const std::string text = app_log::lossy_utf8(*bytes);
  std::size_t out_of_shape = 0;
  line_file::each_line(text, [&](std::string_view line) {
    // Blank lines are passed over without counting as out of shape.
    if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
    if (auto entry = Entry::from_line(line)) {
      out.entries.push_back(std::move(*entry));
    } else {
      ++out_of_shape;
    }
  });
  if (out_of_shape > 0) warn("diagnostic: the queue had lines out of shape, left out: " + std::to_string(out_of_shape));
  return out;
}

// The caller must hold seen_lock_ and file_lock_, in that order, as enqueue_at and try_enqueue do.
// Past the duplicate check, a failure to read or write forgets the report again, so that an equal
// one can be tried later in the run.
EnqueueOutcome DiagnosticQueue::add(const DiagnosticReport& report, std::uint64_t queued_at_ms) {
  if (!path_) return EnqueueOutcome::NoFile;
  // The insert is the duplicate check and the record in one step. Sending does not undo it: a
  // delivered report is not queued again in this run.
  if (!seen_.insert(report).second) return EnqueueOutcome::Seen;
  auto forget = [&] { seen_.erase(report); };
  auto current = read(*path_);
  if (!current) {
    forget();
    return EnqueueOutcome::NotWritten;
  }
  // Counts readable entries, not lines: with a limit of 3, a file of 3 entries is full, while one
  // of 2 entries and a broken line still takes one more.
  if (current->entries.size() >= max_entries_) {
    // It stays seen: an equal report later in the run is dropped silently.
    warn("diagnostic: the queue is full, a report was dropped: " + type_text(report.report_type));
    return EnqueueOutcome::Full;
  }
  auto line = Entry{queued_at_ms, report}.to_line();
  if (!line) {
    warn("diagnostic: a report was not written: serialization");
    forget();
    return EnqueueOutcome::NotWritten;
  }
  // A torn last line (a write cut short) stays a line of its own.
  std::string text = current->torn ? "\n" : "";
  text += *line;
  text += '\n';
  auto fail = [&](std::error_code error) {
    warn("diagnostic: a report was not written: " + app_log::io_error_kind(error));
    forget();
    return EnqueueOutcome::NotWritten;
  };
  if (auto error = app_log::create_folder(path_->parent_path())) return fail(error);
  // Created if absent, readable and writable by the owner alone.
  Fd f(::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  struct stat st {};
  // The size before the write is handed to append_whole as the length to go back to.
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return fail(last_error());
  // A line is in the file whole or not at all: a write cut short is taken back.
  if (line_file::append_whole(f.fd, text, static_cast<std::uint64_t>(st.st_size)) != line_file::Appended::Whole)
    return fail(last_error());
  // Told after the whole line is written, so a pass woken by it finds the entry in the file.
  appended_->notify();
  return EnqueueOutcome::Queued;
}

EnqueueOutcome DiagnosticQueue::enqueue_at(const DiagnosticReport& report, std::uint64_t queued_at_ms) {
  // Both enqueue paths take the seen lock before the file lock. A different order in one of them
  // could deadlock with the other; the flush side takes just the file lock.
  std::lock_guard seen(seen_lock_);
  std::lock_guard file(file_lock_);
  return add(report, queued_at_ms);
}

EnqueueOutcome DiagnosticQueue::try_enqueue(const DiagnosticReport& report) {
  // Never waits for either lock, and answers Busy even when the calling thread itself holds one.
  // The panic hook depends on this, as a panic can come in the middle of an enqueue.
  std::unique_lock seen(seen_lock_, std::try_to_lock);
  if (!seen.owns_lock()) return EnqueueOutcome::Busy;
  std::unique_lock file(file_lock_, std::try_to_lock);
  if (!file.owns_lock()) return EnqueueOutcome::Busy;
  return add(report, now_ms());
}

// Drops the first n readable entries and keeps what was appended since they were read. If a pass
// read 3 entries, handled 2 and one more came in meanwhile, the file now holds 4 and the last 2
// are kept. Out-of-shape lines are not in n and go with the rewrite.
void DiagnosticQueue::remove_first(std::size_t n) {
  if (!path_) return;
  std::lock_guard lock(file_lock_);
  auto current = read(*path_);
  if (!current) return;  // kept as it is
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = n; i < current->entries.size(); ++i) {
    auto line = current->entries[i].to_line();
    if (!line) continue;
    kept += *line;
    kept += '\n';
    ++count;
  }
  auto fail = [](std::error_code error) {
    warn("diagnostic: the queue was not emptied: " + app_log::io_error_kind(error));
  };
  // With nothing to keep the file is deleted, not emptied; a file already gone is no error.
  if (count == 0) {
    if (::unlink(path_->c_str()) != 0 && errno != ENOENT) return fail(last_error());
    fs::path next = *path_;
    next += ".next";
    (void)::unlink(next.c_str());  // a side file left by a rewrite that was cut short
    return;
  }
  if (auto replaced = line_file::replace_through_side_file(*path_, kept, before_rename_); !replaced) {
    fail(replaced.error());
  }
}

namespace {

// The entries of one pass, read under the file lock (a failed read is an
// empty queue).
std::vector<Entry> entries_of(const fs::path& path, OwnedMutex& lock) {
  std::lock_guard guard(lock);
  // The guard ends with this function, so the file lock is not held while reports are sent and new
  // ones can be appended meanwhile.
  auto file = DiagnosticQueue::read(path);
  if (!file) return {};
  return std::move(file->entries);
}

}  // namespace

Async<void> DiagnosticQueue::flush(std::shared_ptr<DiagnosticDestination> destination) {
  return flush_at(std::move(destination), now_ms());
}

Async<void> DiagnosticQueue::flush_at(std::shared_ptr<DiagnosticDestination> destination, std::uint64_t now) {
  if (!path_) co_return;
  // Works on a copy of the entries. Appends land behind them, so the count handed to remove_first
  // still fits the front of the file. Passes must not overlap, since each removes from the front;
  // run_flusher awaits one before it starts another.
  const std::vector<Entry> entries = entries_of(*path_, file_lock_);
  std::size_t handled = 0;
  for (const Entry& entry : entries) {
    // A clock set back gives age 0 instead of wrapping to a huge number, which would expire the
    // entry. An age equal to the limit is still sent.
    const std::uint64_t age = now > entry.queued_at_ms ? now - entry.queued_at_ms : 0;
    if (age > max_age_ms_) {
      ++handled;  // expired, never sent
      continue;
    }
    auto sending = destination->send(entry.report);
    const Delivery answer = co_await std::move(sending);
    // Stopping at the first Later keeps the handled entries one unbroken run at the front, which
    // is all remove_first can cut. With the answers Delivered, Rejected, Later, two entries go and
    // the third starts the next pass.
    if (answer == Delivery::Later) break;  // this one and every one after it stay
    ++handled;
  }
  if (handled > 0) remove_first(handled);
}

// ---- Installation and entry points -----------------------------------------

namespace {

std::mutex installed_mutex;
std::shared_ptr<const Installed> installed_state;

app_log::PanicReportOutcome panic_report(const std::optional<app_log::PanicLocation>& location) {
  // Until install has run there is no build or queue, and the answer is NotQueued.
  auto state = installed();
  if (!state) return app_log::PanicReportOutcome::NotQueued;
  auto report = state->build.panic(location);
  if (!report) return app_log::PanicReportOutcome::NotQueued;
  switch (state->queue->try_enqueue(*report)) {
    case EnqueueOutcome::Queued:
    case EnqueueOutcome::Seen: return app_log::PanicReportOutcome::Queued;
    case EnqueueOutcome::Busy: return app_log::PanicReportOutcome::Busy;
    default: return app_log::PanicReportOutcome::NotQueued;
  }
}

}  // namespace

void install(InstallOptions options) {
  auto build = Build::current(options.version);
  if (!build) {
    warn("diagnostic: this build makes no report");
    return;
  }
  std::optional<fs::path> path;
  // Without a log folder the queue has no path: adding answers NoFile and a pass ends at once.
  if (options.log_folder) path = *options.log_folder / queue_file_name;
  auto queue = std::make_shared<DiagnosticQueue>(std::move(path));
  std::optional<DiagnosticReport> opened;
  bool crashed = false;
  std::optional<std::chrono::system_clock::time_point> mark_time;
  if (options.armed) {
    opened = build->app_opened(options.armed->previous);
    crashed = std::holds_alternative<run_mark::Crashed>(options.armed->previous);
    mark_time = options.armed->mark_time;
  }
  {
    std::lock_guard lock(installed_mutex);
    if (installed_state) return;  // once per process: what was made here is dropped
    installed_state = std::make_shared<const Installed>(Installed{*build, queue});
  }
  // The hooks are set after the state is published, because they look it up through installed()
  // and do nothing without it.
  app_log::set_panic_report(panic_report);
  process_failure::set_termination_report([] { report_web_content_process_terminated(); });

  // Captures by value, as the work may run after install has returned and its options are gone.
  auto work = [queue, build = *build, opened, crashed, mark_time, folder = options.log_folder,
               home = options.home]() {
    // The opening report is queued before the crash of the previous run is looked up, so it stands
    // first in the file.
    if (opened) (void)queue->enqueue_at(*opened, now_ms());
    if (opened && crashed) (void)native_crash::report_previous_crash(*queue, build, mark_time, folder, home);
  };
  if (options.run_blocking) {
    options.run_blocking(std::move(work));
  } else {
    BlockingPool::shared().submit(std::move(work));
  }
}

std::shared_ptr<const Installed> installed() {
  // Hands out a shared_ptr copy, so a caller can go on using the build and the queue after
  // uninstall_for_tests.
  std::lock_guard lock(installed_mutex);
  return installed_state;
}

void uninstall_for_tests() {
  // The hooks stay set, but find no state and do nothing; install can then run again.
  std::lock_guard lock(installed_mutex);
  installed_state.reset();
}

void report_window_error(std::string_view code, std::optional<std::string_view> file,
                         std::optional<std::uint64_t> line) {
  // Goes through enqueue_at, so the calling thread waits for the queue's locks and the file write,
  // unlike the panic hook.
  auto state = installed();
  if (!state) return;
  (void)state->queue->enqueue_at(state->build.window_error(code, file, line), now_ms());
}

void report_web_content_process_terminated() {
  auto state = installed();
  if (!state) return;
  (void)state->queue->enqueue_at(state->build.web_content_process_terminated(), now_ms());
}

// ---- The service as destination ----------------------------------------------

Async<Delivery> ServiceDiagnostics::send(const DiagnosticReport& report) {
  std::optional<json> body;
  try {
    // Dumped and parsed again to turn the ordered JSON into the plain type that send takes. A text
    // that is not UTF-8 throws here and counts as Rejected, because sending it later would fail
    // the same way and hold up the entries behind it.
    body = json::parse(report.to_json().dump(-1, ' ', false, ordered_json::error_handler_t::strict));
  } catch (const std::exception&) {
    body.reset();
  }
  if (!body) co_return Delivery::Rejected;
  auto sending = organization_.send("POST", {"diagnostic-reports"}, std::move(*body));
  auto answer = co_await std::move(sending);
  // Later ends the pass and keeps the entry; Delivered and Rejected both remove it. So 204, 400
  // and 429 take the entry out of the queue, while no answer, 401 or 500 leave it for another
  // pass.
  if (!answer) co_return Delivery::Later;
  const unsigned status = answer->status;
  if (status >= 200 && status <= 299) co_return Delivery::Delivered;
  if (status == 400 || status == 404 || status == 413 || status == 429) co_return Delivery::Rejected;
  co_return Delivery::Later;
}

// ---- The flusher -------------------------------------------------------------

namespace {

struct Woken {
  // Empty when the watch did not complete; false when it completed because the sign-in is gone.
  std::optional<bool> changed;  // the watch's answer, when it came
  bool queued = false;
};

// Waits for the first of a sign-in change (while the watch is open) and an
// appended report; the other wait is cancelled. Both may have come at once:
// each that completed is told, so that no notification is lost.
Async<Woken> next_wake(WatchReceiver<SignInState>& sign_in, bool watch_open, DiagnosticQueue& queue) {
  namespace asio = boost::asio;
  Woken out;
  // With the watch closed just an append can wake the flusher, and changed stays empty.
  if (!watch_open) {
    auto waiting = queue.queued();
    co_await std::move(waiting);
    out.queued = true;
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  // Both waits are deferred: they start with the group, not here. They refer to the caller's
  // receiver and queue, which the caller must keep alive; the group completes after the cancelled
  // wait has ended too, so neither is used after the return.
  auto change = asio::co_spawn(ex, sign_in.changed(), asio::deferred);
  auto append = asio::co_spawn(ex, queue.queued(), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(change), std::move(append));
  auto [order, change_error, changed, append_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // A set error means that this wait was cancelled or failed, so its value must not be read.
  if (!change_error) out.changed = changed;
  if (!append_error) out.queued = true;
  // Stopped from outside: neither came.
  if (!out.changed && !out.queued) std::rethrow_exception(change_error ? change_error : append_error);
  co_return out;
}

bool is_signed_in(const SignInState& state) { return state.kind() == SignInState::Kind::SignedIn; }

// A free function taking everything by value: the flusher's handle may be
// gone before the task's first step runs.
Async<void> run_flusher(std::shared_ptr<DiagnosticQueue> queue, std::shared_ptr<DiagnosticDestination> destination,
                        WatchReceiver<SignInState> sign_in) {
  // Starts as signed out, so a person already signed in at the start counts as a step into signed
  // in, and the first turn sends what earlier runs left in the file.
  bool signed_in = false;
  bool watch_open = true;
  for (;;) {
    if (watch_open) {
      const bool now = is_signed_in(sign_in.borrow_and_update());
      // Only a step into signed in runs a pass.
      if (now && !signed_in) {
        auto pass = queue->flush(destination);
        co_await std::move(pass);
      }
      signed_in = now;
    }
    auto waking = next_wake(sign_in, watch_open, *queue);
    const Woken woken = co_await std::move(waking);
    // A report appended while signed out triggers no pass; it waits in the file for the one at the
    // next sign-in. If both wake reasons come at once while signed out, this is skipped and the
    // next turn's state check starts the pass.
    if (woken.queued && signed_in) {
      auto pass = queue->flush(destination);
      co_await std::move(pass);
    }
    if (woken.changed && !*woken.changed) {
      // The sign-in is gone for good: no pass runs any more.
      watch_open = false;
      // Needed because the state is no longer read once the watch is closed: left true, each later
      // append would still start a pass.
      signed_in = false;
    }
  }
}

}  // namespace

Async<void> DiagnosticFlush::run(WatchReceiver<SignInState> sign_in) const {
  return run_flusher(queue_, destination_, std::move(sign_in));
}

}  // namespace tesk::diagnostics
