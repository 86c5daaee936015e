/*
 * Turns log records into JSON lines in a queue file and sends them to the service in batches. A
 * record passes from the log target through `accept` and `QueuedLine::make` to `LogQueue::add`,
 * which appends it under the file lock. `run_uploader` waits for a sign-in change, a timer or
 * enough waiting lines, and starts a flush that reads the file, sends batches without holding the
 * lock and then removes the settled lines from the front. New lines go only to the end, so the
 * flush's count from the front stays right while logging continues; two flushes of one queue must
 * therefore not overlap.
 */
#include "core/src/log_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/src/json.hpp"
#include "base/src/line_file.hpp"
#include "base/src/log_upload_flag.hpp"
#include "base/src/wait_queue.hpp"
#include "core/src/app_log.hpp"
#include "core/src/organization.hpp"
#include "core/src/sign_in.hpp"

namespace tesk::log_upload {

namespace fs = std::filesystem;

SessionMarks SESSIONS_OF_THE_CORE;

namespace {

using line_file::Fd;
using line_file::last_error;
using line_file::read_whole;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

// ---- Levels -------------------------------------------------------------

std::string_view wire_name(AppLogLevel level) { return tesk::contract::to_text(level); }

std::optional<AppLogLevel> app_log_level_of(std::string_view wire) {
  auto level = tesk::contract::from_text<AppLogLevel>(wire);
  if (!level) return std::nullopt;
  return *level;
}

AppLogLevel app_log_level(tesk::log::Level level) {
  switch (level) {
    case tesk::log::Level::Error: return AppLogLevel::Error;
    case tesk::log::Level::Warn: return AppLogLevel::Warn;
    case tesk::log::Level::Info: return AppLogLevel::Info;
    case tesk::log::Level::Debug:
    case tesk::log::Level::Trace: return AppLogLevel::Debug;
  }
  // Reached only by a value that no case above names.
  return AppLogLevel::Info;
}

// ---- Session marks ------------------------------------------------------

void SessionMarks::began(std::string organization_id, std::string session_id) {
  std::unique_lock lock(mutex_);
  mark_ = SessionMark{std::move(organization_id), std::move(session_id)};
}

void SessionMarks::ended(std::string_view session_id) {
  std::unique_lock lock(mutex_);
  // The comparison protects a newer session: after `began` for session B, a late `ended("A")`
  // leaves B's mark in place.
  if (mark_ && mark_->session_id == session_id) mark_.reset();
}

std::optional<SessionMark> SessionMarks::current() const {
  // The shared try-lock may also fail when nobody is writing, so none does not prove that no
  // session is live. A line logged at such a moment is queued without a mark.
  std::shared_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return mark_;
}

// ---- Text ---------------------------------------------------------------

std::string_view line_text(std::string_view message, std::string_view target, tesk::log::Level level) {
  std::string needle;
  // The 12 spare bytes cover the five fixed characters, "[", "][" and "] ", and a level name of up
  // to seven.
  needle.reserve(target.size() + 12);
  needle += '[';
  needle += target;
  needle += "][";
  needle += tesk::log::level_name(level);
  needle += "] ";
  auto at = message.find(needle);
  if (at == std::string_view::npos) return message;
  // The result is a view into `message`, so it must not outlive the caller's string. For target
  // "a" and level name "WARN", "x [a][WARN] full" gives "full".
  return message.substr(at + needle.size());
}

std::string plain(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (std::size_t pos = 0; pos < text.size();) {
    auto ch = app_log::decode_utf8_at(text, pos);
    std::string_view chunk;
    // Line feeds and tabs are control characters too, so a message of several lines becomes one
    // line with spaces.
    if (is_control(ch.code)) {
      chunk = " ";
    } else if (!ch.valid) {
      chunk = "\xEF\xBF\xBD";
    } else {
      chunk = text.substr(pos, ch.length);
    }
    // The limit counts bytes of output, where a replacement character takes three. With max 2, "a"
    // followed by a two-byte character gives just "a", since 1 + 2 is over. The loop stops here
    // rather than trying shorter characters further on, so the result is always a prefix.
    if (out.size() + chunk.size() > max) break;
    out += chunk;
    pos += ch.length;
  }
  return out;
}

std::string clean_text(std::string_view target, std::string_view text) {
  if (target == "tesk_window") {
    auto at = text.find(": ");
    if (at == std::string_view::npos) return plain(text, 200);
    std::string joined(text.substr(0, at));
    joined += ": ";
    joined += plain(text.substr(at + 2), 200);
    // The second pass cleans the label, which was copied as it came, and bounds the whole. The
    // label is not counted in the 200 bytes: a 10-byte label with a 300-byte ASCII message gives
    // 10 + 2 + 200 = 212 bytes.
    return plain(joined, 2048);
  }
  return plain(text, 2048);
}

// ---- Queued lines -------------------------------------------------------

QueuedLine QueuedLine::make(std::uint64_t at_ms, tesk::log::Level level, std::string_view target,
                            std::string_view message, const std::optional<SessionMark>& mark) {
  QueuedLine line;
  line.at_ms = at_ms;
  line.level = app_log_level(level);
  line.target = std::string(target);
  // The layout's prefix goes first, so that it neither uses up the byte limit nor is mistaken for
  // the label before ": ".
  line.text = clean_text(target, line_text(message, target, level));
  if (mark) {
    line.organization_id = mark->organization_id;
    line.session_id = mark->session_id;
  }
  return line;
}

std::optional<std::string> QueuedLine::to_json() const {
  // Only the text has been through `plain`; the target is stored as given. If the JSON library
  // throws, the caller gets no line and counts it, and the exception does not reach the code that
  // was logging.
  try {
    nlohmann::ordered_json j;
    j["at_ms"] = at_ms;
    j["level"] = wire_name(level);
    j["target"] = target;
    j["text"] = text;
    if (organization_id) j["organization_id"] = *organization_id;
    if (session_id) j["session_id"] = *session_id;
    return tesk::json::dump_compact(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<QueuedLine> QueuedLine::from_json(std::string_view text) {
  auto parsed = tesk::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  auto at = j.find("at_ms");
  auto level = j.find("level");
  auto target = j.find("target");
  auto message = j.find("text");
  // A negative or fractional time is refused, because the field is unsigned.
  if (at == j.end() || !at->is_number_unsigned()) return std::nullopt;
  if (level == j.end() || !level->is_string()) return std::nullopt;
  if (target == j.end() || !target->is_string()) return std::nullopt;
  if (message == j.end() || !message->is_string()) return std::nullopt;
  auto lvl = app_log_level_of(level->get_ref<const std::string&>());
  if (!lvl) return std::nullopt;
  QueuedLine line;
  line.at_ms = at->get<std::uint64_t>();
  line.level = *lvl;
  line.target = target->get<std::string>();
  line.text = message->get<std::string>();
  for (auto [key, slot] : {std::pair{"organization_id", &line.organization_id}, std::pair{"session_id", &line.session_id}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    // A missing or null mark is accepted, but one of another type makes the whole line out of
    // shape.
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return line;
}

// ---- The notifier -------------------------------------------------------

OnePermit::OnePermit()
    : mutex_(std::make_shared<std::mutex>()), waiters_(std::make_unique<tesk::detail::WaitQueue>(mutex_)) {}

OnePermit::~OnePermit() = default;

void OnePermit::notify() {
  tesk::detail::WaitQueue::Taken woken;  // woken after the lock is released
  std::lock_guard lock(*mutex_);
  // A woken waiter takes the signal itself; only an unheard one is kept.
  woken = waiters_->take_one();
  if (woken.empty()) permit_ = true;
}

bool OnePermit::try_take() {
  std::lock_guard lock(*mutex_);
  return std::exchange(permit_, false);
}

boost::asio::awaitable<void> OnePermit::wait() {
  // Named first: g++ 12 destroys a capturing closure made inside a co_await
  // expression twice (harmless for a pointer, but kept to the one rule).
  auto take = [this] { return std::exchange(permit_, false); };
  co_await waiters_->async_wait(std::move(take));
}

// ---- The queue ----------------------------------------------------------

LogQueue::LogQueue(fs::path path, std::uint64_t cap, std::uint64_t notify_at)
    : path_(std::move(path)), cap_(cap), notify_at_(notify_at) {}

// Each outcome ends in one place: a line that could not be written raises `not_written_`, one that
// does not fit raises `dropped_`, and a line written whole raises `pending_` and may signal the
// uploader.
void LogQueue::add(const QueuedLine& line) {
  auto json = line.to_json();
  if (!json) {
    ++not_written_;
    return;
  }
  {
    std::unique_lock lock(file_lock_);
    if (!tail_seen_) {
      // A true result means the folder could not be made. It is tried until a first line has been
      // written whole, then no longer for each line.
      if (app_log::create_folder(path_.parent_path())) {
        ++not_written_;
        return;
      }
    }
    // Opened anew for each line, because `remove_first` may have unlinked the file or renamed
    // another into its place; a descriptor kept open would go on writing to the old file.
    Fd f(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
      ++not_written_;
      return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    bool lead_feed = false;
    if (size > 0 && !tail_seen_) {
      // A last line without its line feed was cut short by an earlier run: end
      // it, so that the fragment stays a line of its own.
      Fd r(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      // `f` is open for writing only, so the last byte is read through a second descriptor.
      char last = 0;
      if (r.fd < 0 || ::pread(r.fd, &last, 1, static_cast<off_t>(size - 1)) != 1) {
        ++not_written_;
        return;
      }
      lead_feed = last != '\n';
    }
    std::string text;
    text.reserve(json->size() + 2);
    if (lead_feed) text += '\n';
    text += *json;
    text += '\n';
    // The line feeds count towards the cap, and the newest line is the one given up. With a cap of
    // 100 and 60 bytes in the file, 39 bytes of JSON and a feed just fit; 40 bytes would make 101
    // and are dropped.
    if (size + text.size() > cap_) {
      ++dropped_;
      return;
    }
    switch (line_file::append_whole(f.fd, text, size)) {
      case line_file::Appended::Whole: break;
      case line_file::Appended::Nothing:
        ++not_written_;
        return;
      case line_file::Appended::Torn:
        // The fragment stays: the next line looks at the file's end again.
        ++not_written_;
        tail_seen_ = false;
        return;
    }
    // The file now ends in a line feed, so later calls skip the look at its end. `remove_first`
    // keeps this true: it leaves either no file or one whose lines all end in a feed.
    tail_seen_ = true;
  }
  // Outside the file lock. With a threshold of 200 the 200th line signals, and so does each later
  // one until a flush lowers the count; `OnePermit` keeps unheard signals from adding up. Lines
  // left by an earlier run are not in the count until a flush has set it.
  if (pending_.fetch_add(1) + 1 >= notify_at_) full_.notify();
}

std::expected<QueueRead, std::error_code> LogQueue::read(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return QueueRead{};
    return std::unexpected(bytes.error());
  }
  // Damaged bytes are replaced before the split, so they affect only the line they stand in.
  std::string text = app_log::lossy_utf8(*bytes);
  QueueRead out;
  line_file::each_line(text, [&](std::string_view line) {
    // Blank lines are passed over without being counted as out of shape.
    if (app_log::trim(line).empty()) return;
    if (auto parsed = QueuedLine::from_json(line)) {
      out.lines.push_back(std::move(*parsed));
    } else {
      ++out.out_of_shape;
    }
  });
  return out;
}

std::expected<QueueRead, std::error_code> LogQueue::read_locked() {
  std::lock_guard lock(file_lock_);
  return read(path_);
}

std::expected<std::size_t, std::error_code> LogQueue::remove_first(std::size_t n) {
  std::lock_guard lock(file_lock_);
  // `read` takes no lock itself. `read_locked` would lock `file_lock_` a second time on this
  // thread, which std::mutex does not allow.
  auto current = read(path_);
  if (!current) return std::unexpected(current.error());
  std::string kept;
  std::size_t count = 0;
  // The file was read again, so lines added since the flush took its copy are kept: of 5 lines
  // read, 3 settled and 2 added meanwhile, 7 are found and 4 stay. An n beyond the end keeps none.
  for (std::size_t i = n; i < current->lines.size(); ++i) {
    auto json = current->lines[i].to_json();
    if (!json) continue;
    kept += *json;
    kept += '\n';
    ++count;
  }
  if (count == 0) {
    // An empty queue is no file at all; that it was already missing counts as success. The next
    // `add` creates it again.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return 0;
  }
  if (auto replaced = line_file::replace_through_side_file(path_, kept, before_rename_); !replaced) {
    return std::unexpected(replaced.error());
  }
  return count;
}

// ---- Installation and the log target ------------------------------------

namespace {

// Guards `installed_queue`, so that two first calls cannot create two queues, each with its own
// file lock, for one file.
std::mutex install_mutex;
std::shared_ptr<LogQueue> installed_queue;

class DispatchTarget final : public tesk::log::Sink {
 public:
  explicit DispatchTarget(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
  void write(const tesk::log::Record& record) override { accept(*queue_, record, SESSIONS_OF_THE_CORE.current()); }

 private:
  std::shared_ptr<LogQueue> queue_;
};

}  // namespace

std::shared_ptr<LogQueue> install(const fs::path& folder) {
  std::lock_guard lock(install_mutex);
  // The folder matters only on the call that creates the queue; a later call with another folder
  // gets the existing one.
  if (!installed_queue) installed_queue = std::make_shared<LogQueue>(folder / "log-queue.jsonl");
  return installed_queue;
}

std::shared_ptr<LogQueue> installed() {
  std::lock_guard lock(install_mutex);
  return installed_queue;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Without this a time of -1 would wrap to the largest 64-bit value, and such a line would never
  // count as expired.
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

void accept(LogQueue& queue, const tesk::log::Record& record, const std::optional<SessionMark>& mark) {
  // Two separate marks: one carried by the record, the other read from the thread this runs on.
  // Either keeps the line out.
  if (record.upload_suppressed || tesk::log::upload_suppressed()) return;
  // Checked whether or not suppression is on: if the uploader's own warnings were queued, a
  // failing upload would keep producing new lines to upload.
  if (record.target == "tesk_lib::log_upload") return;
  queue.add(QueuedLine::make(unix_ms(record.time), record.level, record.target, record.message, mark));
}

std::shared_ptr<tesk::log::Sink> dispatch(std::shared_ptr<LogQueue> queue) {
  return std::make_shared<DispatchTarget>(std::move(queue));
}

// ---- The uploader ----------------------------------------------------------

namespace {

using tesk::diagnostics::Delivery;
namespace asio = boost::asio;
constexpr std::string_view upload_target = "tesk_lib::log_upload";

// Leaves out the session mark, which `ServiceLogs::send` puts into the route and which is the same
// for a whole batch.
nlohmann::ordered_json line_json(const QueuedLine& line) {
  nlohmann::ordered_json j;
  j["at_ms"] = line.at_ms;
  j["level"] = wire_name(line.level);
  j["target"] = line.target;
  j["text"] = line.text;
  return j;
}

// The bytes of a JSON value as it is sent; nothing when it cannot be written.
std::optional<std::size_t> size_of(const nlohmann::ordered_json& value) {
  try {
    // Written compactly, as the length is meant to match the body sent. The strict handler throws
    // on invalid UTF-8, which becomes nothing below.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict).size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<SessionMark> mark_of(const QueuedLine& line) {
  // A line with only one of the two ids counts as unmarked.
  if (!line.organization_id || !line.session_id) return std::nullopt;
  return SessionMark{*line.organization_id, *line.session_id};
}

std::string io_kind(std::error_code error) { return tesk::app_log::io_error_kind(error); }

}  // namespace

nlohmann::ordered_json AppLogBody::to_json() const {
  nlohmann::ordered_json j;
  j["app_version"] = app_version;
  j["environment"] = tesk::contract::to_text(environment);
  j["platform"] = tesk::contract::to_text(platform);
  // Set explicitly so that a body without lines has "lines": [] instead of lacking the key;
  // `flush_at` measures such a body as its base size.
  j["lines"] = nlohmann::ordered_json::array();
  for (const auto& line : lines) j["lines"].push_back(line_json(line));
  return j;
}

asio::awaitable<Delivery> Holding::send(const LogBatch&) { co_return Delivery::Later; }

asio::awaitable<Delivery> ServiceLogs::send(const LogBatch& batch) {
  std::optional<nlohmann::json> body;
  try {
    body = nlohmann::json::parse(batch.body.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
  } catch (const std::exception&) {
    body.reset();
  }
  // The same lines would fail in the same way at each flush, so the batch is given up instead of
  // holding back everything behind it.
  if (!body) co_return Delivery::Rejected;
  tesk::rest::Segments route;
  if (batch.mark) {
    route = {"organizations", batch.mark->organization_id, "sessions", batch.mark->session_id, "app-logs"};
  } else {
    auto organization = organization_.organization_id();
    if (!organization) co_return Delivery::Later;
    route = {"organizations", *organization, "app-logs"};
  }
  auto sending = organization_.send("POST", std::move(route), std::move(*body));
  auto answer = co_await std::move(sending);
  if (!answer) {
    using Kind = tesk::RequestError::Kind;
    const Kind kind = answer.error().kind;
    // Later keeps the batch in the queue, Rejected removes it. Only these two kinds of failure are
    // waited out.
    co_return (kind == Kind::Unreachable || kind == Kind::Revoked) ? Delivery::Later : Delivery::Rejected;
  }
  const unsigned status = answer->status;
  if (status >= 200 && status <= 299) co_return Delivery::Delivered;
  // Must come before the 4xx test, which would discard these two. So 204 is delivered, 429 waits,
  // 404 is discarded, and 503 falls through to Later, as does a redirect.
  if (status == 401 || status == 429) co_return Delivery::Later;
  if (status >= 400 && status <= 499) co_return Delivery::Rejected;
  co_return Delivery::Later;
}

// Works on a copy of the queue with `p` as the first line not yet settled; whatever lies before
// `p` at the end is removed in a single rewrite. The queue and the destination are taken by
// reference and must live until the coroutine ends, which `flush_and_report` ensures by holding
// both.
asio::awaitable<FlushTally> flush_at(LogQueue& queue, LogDestination& destination,
                                     const tesk::diagnostics::Build& build, std::uint64_t now) {
  FlushTally tally;
  auto read = queue.read_locked();
  std::size_t left = 0;
  if (!read) {
    tally.read_error = io_kind(read.error());
  } else {
    const std::vector<QueuedLine>& lines = read->lines;
    tally.out_of_shape = read->out_of_shape;
    AppLogBody empty{build.app_version, build.environment, build.platform, {}};
    const std::size_t base = size_of(empty.to_json()).value_or(0);
    auto expired = [now](const QueuedLine& line) {
      // A line stamped later than `now`, as after a clock change, has age 0; the plain subtraction
      // would wrap and expire it at once. An age of exactly 604,800,000 ms is still kept.
      const std::uint64_t age = now > line.at_ms ? now - line.at_ms : 0;
      return age > line_max_age_ms;
    };
    std::size_t p = 0;
    while (tally.batches < batches_per_flush) {
      while (p < lines.size() && expired(lines[p])) {
        ++tally.expired;
        ++p;
      }
      if (p >= lines.size()) break;
      // Expired lines at the front are already behind this point, so they are removed even when
      // the batch is held.
      const std::size_t first = p;
      const std::optional<SessionMark> mark = mark_of(lines[p]);
      LogBatch batch{AppLogBody{build.app_version, build.environment, build.platform, {}}, mark};
      // The first line is taken without a size test. A line over the byte limit therefore goes
      // alone; otherwise it would block the queue for good.
      std::size_t size = base + size_of(line_json(lines[p])).value_or(0);
      // Counted apart from the tally, because a held batch returns to `first` and its expired
      // lines are met again in the next flush.
      std::size_t expired_inside = 0;
      batch.body.lines.push_back(lines[p++]);
      while (p < lines.size()) {
        const QueuedLine& line = lines[p];
        if (expired(line)) {
          ++expired_inside;
          ++p;
          continue;
        }
        // A batch ends where the mark changes, so lines leave in the order they were logged: marks
        // A, A, B, A make three batches.
        if (mark_of(line) != mark || batch.body.lines.size() >= lines_per_batch) break;
        // The 1 is the comma between array items. With a base of 60 bytes and two lines of 100,
        // the size is 160 and then 261.
        const std::size_t grown = size + size_of(line_json(line)).value_or(0) + 1;
        if (grown > bytes_per_batch) break;
        size = grown;
        batch.body.lines.push_back(line);
        ++p;
      }
      ++tally.batches;
      auto sending = destination.send(batch);
      const Delivery answer = co_await std::move(sending);
      if (answer == Delivery::Later) {
        // This batch and every line after it wait for the next flush.
        tally.held = true;
        p = first;
        break;
      }
      tally.expired += expired_inside;
      (answer == Delivery::Delivered ? tally.delivered : tally.discarded) += batch.body.lines.size();
    }
    left = lines.size();
    // Unreadable lines alone are reason enough to rewrite, since only a rewrite gets them out of
    // the file.
    if (p > 0 || tally.out_of_shape > 0) {
      auto kept = queue.remove_first(p);
      if (kept) {
        left = *kept;
      } else {
        tally.rewrite_error = io_kind(kept.error());
      }
    }
  }
  // Counting towards the next signal starts from what is left, or from 0 when the queue could not
  // be read.
  queue.set_pending(left);
  auto warn = [](const std::string& message) { tesk::log::warn(upload_target, message); };
  if (tally.discarded > 0) warn("log upload: lines discarded: " + std::to_string(tally.discarded));
  if (tally.expired > 0) warn("log upload: lines expired: " + std::to_string(tally.expired));
  if (tally.read_error) warn("log upload: the queue was not read: " + *tally.read_error);
  if (tally.out_of_shape > 0) {
    warn("log upload: the queue had lines out of shape, left out: " + std::to_string(tally.out_of_shape));
  }
  if (tally.rewrite_error) warn("log upload: the queue was not emptied: " + *tally.rewrite_error);
  co_return tally;
}

void LogUpload::report_counts() const {
  // Taking a counter also sets it to 0, so each loss is reported once.
  const auto dropped = queue_->take_dropped();
  const auto not_written = queue_->take_not_written();
  if (dropped > 0) tesk::log::warn(upload_target, "log upload: lines dropped: " + std::to_string(dropped));
  if (not_written > 0) tesk::log::warn(upload_target, "log upload: lines not written: " + std::to_string(not_written));
}

namespace {

asio::awaitable<FlushTally> flush_and_report(LogUpload upload, std::shared_ptr<LogQueue> queue,
                                             std::shared_ptr<LogDestination> destination,
                                             tesk::diagnostics::Build build) {
  // `flush_at` receives references into this coroutine's own parameters, which keep the queue and
  // the destination alive until it has finished.
  auto flushing = flush_at(*queue, *destination, build, unix_ms(std::chrono::system_clock::now()));
  FlushTally tally = co_await std::move(flushing);
  upload.report_counts();
  co_return tally;
}

}  // namespace

asio::awaitable<FlushTally> LogUpload::flush_to(std::shared_ptr<LogDestination> destination) const {
  // Every step of the flush, on whichever thread it resumes, keeps its own
  // lines (and the service client's) out of the queue. Built from copies:
  // this handle may be gone before the flush's first step.
  return tesk::log::with_upload_suppressed(flush_and_report(*this, queue_, std::move(destination), build_));
}

asio::awaitable<FlushTally> LogUpload::upload() const { return flush_to(destination_); }

namespace {

struct Woken {
  std::optional<bool> changed;  // the watch's answer, when it came
  bool ticked = false;
  bool full = false;
};

// Waits for the first of a sign-in change (while following), the timer and
// enough waiting lines; the others are cancelled. Each that completed is
// told, so that no notification is lost when two come together.
asio::awaitable<Woken> next_wake(tesk::WatchReceiver<tesk::SignInState>& sign_in, bool following,
                                 asio::steady_timer& timer, LogQueue& queue) {
  Woken out;
  auto ex = co_await asio::this_coro::executor;
  // Deferred operations do not start here; the group below starts them together.
  auto tick = timer.async_wait(asio::deferred);
  auto full = asio::co_spawn(ex, queue.full_enough(), asio::deferred);
  std::exception_ptr failure;
  if (following) {
    auto change = asio::co_spawn(ex, sign_in.changed(), asio::deferred);
    // The group cancels the others after the first completion but finishes only when all have
    // ended, so nothing still uses the timer, the watch or the queue once this returns.
    auto group = asio::experimental::make_parallel_group(std::move(change), std::move(tick), std::move(full));
    auto [order, change_error, changed, tick_error, full_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (!change_error) out.changed = changed;
    // A cancelled timer completes with an error, so no error means that the time was really
    // reached.
    out.ticked = !tick_error;
    out.full = !full_error;
    failure = change_error ? change_error : full_error;
  } else {
    auto group = asio::experimental::make_parallel_group(std::move(tick), std::move(full));
    auto [order, tick_error, full_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    out.ticked = !tick_error;
    out.full = !full_error;
    failure = full_error;
  }
  // Stopped from outside: nothing came.
  if (!out.changed && !out.ticked && !out.full) {
    // The exception leaves `run_uploader`'s loop, which has no other exit; this is how stopping
    // the task ends it.
    if (failure) std::rethrow_exception(failure);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return out;
}

// A free function taking the uploader by value: the handle `run` was
// called on may be gone before the task's first step.
asio::awaitable<void> run_uploader(LogUpload self, tesk::WatchReceiver<tesk::SignInState> sign_in) {
  const std::shared_ptr<LogQueue> queue = self.queue();
  const auto period = self.period();
  bool signed_in = false, following = true, held = false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // A fixed point in time, not a delay from each wake: if enough lines wait after 45 s of a 60 s
  // period, the tick still comes at 60 s.
  auto next_tick = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (following) {
      const bool now = sign_in.borrow_and_update().kind() == tesk::SignInState::Kind::SignedIn;
      // Only the step into signed in uploads at once; a change that leaves the user signed in does
      // not.
      if (now && !signed_in) {
        auto uploading = self.upload();
        held = (co_await std::move(uploading)).held;
      }
      signed_in = now;
    }
    timer.expires_at(next_tick);
    auto waking = next_wake(sign_in, following, timer, *queue);
    const Woken woken = co_await std::move(waking);
    if (woken.ticked) {
      const auto now = std::chrono::steady_clock::now();
      next_tick += period;
      // With a period of 60 s, a tick due at 60 and handled at 190 would next fall at 120, already
      // past, so it moves to 250.
      if (next_tick <= now) next_tick = now + period;  // no catching up on missed ticks
      if (signed_in) {
        auto uploading = self.upload();
        held = (co_await std::move(uploading)).held;
      } else {
        // `Holding` answers Later to the first batch, so this flush removes only expired lines at
        // the front and unreadable ones.
        auto expiring = self.flush_to(std::make_shared<Holding>());
        (void)co_await std::move(expiring);
      }
    }
    // While the last upload was held, the signal for waiting lines is ignored. Otherwise each new
    // line past the threshold could start another attempt at a service that is not accepting them;
    // the next tick or sign-in tries again.
    if (woken.full && signed_in && !held) {
      auto uploading = self.upload();
      held = (co_await std::move(uploading)).held;
    }
    // A false answer ends the following of sign-in: the loop goes on with the timer and the queue,
    // and counts as signed out from then on.
    if (woken.changed && !*woken.changed) {
      following = false;
      signed_in = false;
    }
  }
}

}  // namespace

asio::awaitable<void> LogUpload::run(tesk::WatchReceiver<tesk::SignInState> sign_in) const {
  return run_uploader(*this, std::move(sign_in));
}

}  // namespace tesk::log_upload
