/*
 * Deletes the session folders under the buffer root that the server no longer accepts or whose
 * deadline has passed without a clear answer. A sweep lists the folders, skips those held by an
 * ActiveSession, reads each record, asks the server and turns the answer into keeping or deleting.
 * run sweeps once and then again after a wake-up, a deadline or a new sign-in. Holds and the
 * pending wake-up live in one Shared object, each under its own mutex, and dropping a hold can
 * wake the sweep. remove_all stands apart: it asks nobody and ignores holds.
 */
#include "core/src/buffer_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"

namespace tesk::buffer {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view log_target = "tesk_lib::buffer";

// Has to come right after the failed call, before anything else can change errno.
IoError last_errno() { return system_error_of_errno(errno); }

// Empties the folder open at `dir` (owned here) and everything below it.
// Entries are unlinked relative to their parent; a sub-folder is opened with
// O_NOFOLLOW, so a link put in its place is never walked through.
IoResult<void> empty_folder(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    // Read before close, which may set errno itself. The descriptor is closed by hand here because
    // only a successful fdopendir takes it over.
    IoError e = last_errno();
    ::close(dir);
    return std::unexpected(e);
  }
  // Keeps the first error while the loops go on, so one stubborn entry does not stop the rest from
  // being deleted.
  std::optional<IoError> first;
  std::vector<std::string> folders;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0 && !first) first = last_errno();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Unlinks without asking for the kind first: files and links go at once, and a folder shows
    // itself by the error. An entry already gone counts as deleted.
    if (::unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR || errno == EPERM) {
      folders.emplace_back(name);  // a folder (Linux answers EISDIR for those)
      continue;
    }
    if (!first) first = last_errno();
  }
  for (const auto& name : folders) {
    // EPERM can also come from a file that may not be deleted. O_DIRECTORY refuses to open it, and
    // that error is then recorded.
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      if (!first) first = last_errno();
      continue;
    }
    auto emptied = empty_folder(sub);
    if (!emptied && !first) first = emptied.error();
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = last_errno();
  }
  ::closedir(stream);
  if (first) return std::unexpected(*first);
  return {};
}

bool held_in(const std::map<std::string, std::size_t, std::less<>>& holds, std::string_view id) {
  return holds.find(id) != holds.end();
}

}  // namespace

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Keep: return "Keep";
    case Outcome::Delete: return "Delete";
    case Outcome::KeepUntilDeadline: break;
  }
  return "KeepUntilDeadline";
}

// Exactly one key with a boolean value is accepted. {"accepts_buffer":false} gives false, while
// the value 0 or a second key gives nothing, which outcome_of treats as no clear answer.
std::optional<bool> accepts_buffer(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return std::nullopt;
  auto it = parsed->find("accepts_buffer");
  if (it == parsed->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Deletion needs a definite answer: a refusal, a 404 or a readable "false". Anything unclear, such
// as no connection, a 500 or a body that does not parse, keeps the folder until its deadline.
Outcome outcome_of(const rest::Sent& answer) {
  if (!answer) {
    switch (answer.error().kind) {
      case RequestError::Kind::Unreachable:
      case RequestError::Kind::Failed:
      case RequestError::Kind::Revoked: return Outcome::KeepUntilDeadline;
      case RequestError::Kind::AccessRemoved:
      case RequestError::Kind::Refused:
      case RequestError::Kind::Forbidden: return Outcome::Delete;
    }
    return Outcome::KeepUntilDeadline;
  }
  if (answer->status == 404) return Outcome::Delete;
  if (answer->status != 200) return Outcome::KeepUntilDeadline;
  // A body that broke off is not read whole.
  if (answer->broke_off) return Outcome::KeepUntilDeadline;
  auto accepts = accepts_buffer(answer->body);
  if (!accepts) return Outcome::KeepUntilDeadline;
  return *accepts ? Outcome::Keep : Outcome::Delete;
}

IoResult<void> delete_tree(const fs::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so a link is unlinked and its target stays untouched.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_errno());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_errno());
    return {};
  }
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    // Replaced by a link or a file meanwhile: remove that as it is.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(last_errno());
      return {};
    }
    return std::unexpected(last_errno());
  }
  auto emptied = empty_folder(dir);
  // The folder's own removal decides. If it fails, the error from emptying is returned in
  // preference, since rmdir would mostly just say that the folder is not empty.
  if (::rmdir(path.c_str()) != 0) {
    if (!emptied) return emptied;
    return std::unexpected(last_errno());
  }
  return {};
}

std::uint64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as 0, so every deadline above 0 still counts as ahead.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// ---------------------------------------------------------------- shared state

struct ActiveSession::Shared {
  Shared(fs::path r, OrganizationController o)
      : root(std::move(r)), organizations(std::move(o)), wake_mutex(std::make_shared<std::mutex>()),
        wake_queue(wake_mutex) {}
  fs::path root;
  OrganizationController organizations;
  // The wake-up: one stored pending wake-up at most.
  std::shared_ptr<std::mutex> wake_mutex;
  // Built from wake_mutex and therefore declared after it, as members are initialized in
  // declaration order.
  detail::WaitQueue wake_queue;
  bool wake_pending = false;
  // The holds.
  mutable std::mutex holds_mutex;
  // Holds per session id. An entry exists only while its count is at least 1, so held_in can test
  // for presence alone.
  std::map<std::string, std::size_t, std::less<>> holds;

  // Several calls before a sweep collapse into one pending flag and so cause one sweep.
  void wake() {
    detail::WaitQueue::Taken woken;  // woken after the lock is released
    std::lock_guard lock(*wake_mutex);
    wake_pending = true;
    woken = wake_queue.take_all();
  }
  bool take_wake() {
    std::lock_guard lock(*wake_mutex);
    return std::exchange(wake_pending, false);
  }
};

ActiveSession::ActiveSession(std::string session_id, std::shared_ptr<Shared> shared)
    : session_id_(std::move(session_id)), shared_(std::move(shared)) {}

// Moving leaves the other object without shared state, so its destructor releases nothing and the
// hold is counted once.
ActiveSession::ActiveSession(ActiveSession&& other) noexcept
    : session_id_(std::move(other.session_id_)), shared_(std::move(other.shared_)) {}

ActiveSession& ActiveSession::operator=(ActiveSession&& other) noexcept {
  // Without this test a move onto itself would release the hold.
  if (this != &other) {
    release();
    session_id_ = std::move(other.session_id_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ActiveSession::~ActiveSession() { release(); }

void ActiveSession::release() {
  if (!shared_) return;
  // Emptying the member makes a second release do nothing, and the local pointer keeps the state
  // alive until the wake-up is sent.
  auto shared = std::move(shared_);
  {
    std::lock_guard lock(shared->holds_mutex);
    auto it = shared->holds.find(session_id_);
    if (it != shared->holds.end()) {
      if (it->second >= 2) {
        --it->second;
      } else {
        shared->holds.erase(it);
      }
    }
  }
  // Only a folder still on disk (of any kind) is worth a sweep.
  std::error_code ec;
  // Looked at after the hold is dropped. Waking earlier could let the sweep find the folder still
  // held and skip it.
  auto status = fs::symlink_status(shared->root / session_id_, ec);
  if (!ec && status.type() != fs::file_type::not_found) shared->wake();
}

// ---------------------------------------------------------------- the sweep

BufferSweep::BufferSweep(fs::path root, OrganizationController organizations)
    : shared_(std::make_shared<ActiveSession::Shared>(std::move(root), std::move(organizations))) {}

const fs::path& BufferSweep::root() const { return shared_->root; }

// The hold is counted before the guard is returned, so from then on delete_unless_held leaves the
// folder alone. Two holds on one id make 2, and one release leaves it held.
ActiveSession BufferSweep::hold(std::string session_id) const {
  {
    std::lock_guard lock(shared_->holds_mutex);
    ++shared_->holds[session_id];
  }
  return ActiveSession(std::move(session_id), shared_);
}

void BufferSweep::wake() const { shared_->wake(); }

std::size_t BufferSweep::holds_of(std::string_view session_id) const {
  std::lock_guard lock(shared_->holds_mutex);
  auto it = shared_->holds.find(session_id);
  return it == shared_->holds.end() ? 0 : it->second;
}

bool BufferSweep::wake_pending() const {
  std::lock_guard lock(*shared_->wake_mutex);
  return shared_->wake_pending;
}

namespace {

using Shared = ActiveSession::Shared;

// The folder's deletion, under the holds' lock: a hold taken meanwhile waits
// for it, and a folder held by now stays.
void delete_unless_held(Shared& shared, const std::string& id) {
  std::lock_guard lock(shared.holds_mutex);
  if (held_in(shared.holds, id)) return;
  auto deleted = gone(delete_tree(shared.root / id));
  if (deleted) {
    log::info(log_target, "buffer: the folder of session " + id + " deleted");
  } else {
    log::warn(log_target, "buffer: the folder of session " + id + " was not deleted: " +
                              std::string(kind_name(deleted.error().kind)));
  }
}

// The answer may be outdated at once. It only saves a request; the check that counts is made again
// in delete_unless_held.
bool is_held(Shared& shared, std::string_view id) {
  std::lock_guard lock(shared.holds_mutex);
  return held_in(shared.holds, id);
}

// The names of the root's entries that may be session folders, in listing
// order; nothing when the root does not list.
std::optional<std::vector<std::string>> candidates(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A root that does not exist is no fault and is not logged.
    if (kind_of(ec) != IoKind::NotFound) {
      log::warn(log_target, "buffer: the folder was not read: " + std::string(kind_name(kind_of(ec))));
    }
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A listing that fails midway ends the loop and still gives the names read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_folder_name(name)) continue;
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::directory) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// Both arguments are taken by value, so the coroutine owns them while it is suspended. The request
// path is organizations/<organization id>/sessions/<session id>/buffer.
Async<Outcome> ask_on(std::shared_ptr<Shared> shared, SessionRecord record) {
  rest::Segments segments{"organizations", record.organization_id, "sessions", record.session_id, "buffer"};
  auto sending = shared->organizations.send("GET", std::move(segments));
  rest::Sent answer = co_await std::move(sending);
  co_return outcome_of(answer);
}

Async<std::optional<std::uint64_t>> sweep_on(std::shared_ptr<Shared> shared) {
  std::optional<std::uint64_t> earliest;
  auto names = candidates(shared->root);
  if (names) {
    for (const auto& id : *names) {
      if (is_held(*shared, id)) continue;
      const fs::path folder = shared->root / id;
      // The entry may have changed since the listing; only a folder counts.
      std::error_code ec;
      if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) continue;
      auto record = read_record(folder, id);
      if (!record) {
        log::warn(log_target, "buffer: the folder of session " + id + " has no record that reads");
        delete_unless_held(*shared, id);
        continue;
      }
      auto asking = ask_on(shared, *record);
      const Outcome outcome = co_await std::move(asking);
      const std::uint64_t now = wall_ms_now();
      // With a deadline of 5000 and a clock of 4000, Keep and KeepUntilDeadline both keep the
      // folder, and 5000 may become the next timer. At 5000 the deadline is no longer ahead:
      // KeepUntilDeadline deletes, while Keep still keeps but sets no timer.
      const bool ahead = record->deadline_ms > now;
      bool keep = outcome == Outcome::Keep || (outcome == Outcome::KeepUntilDeadline && ahead);
      if (keep) {
        if (ahead && (!earliest || record->deadline_ms < *earliest)) earliest = record->deadline_ms;
      } else {
        // A hold may have been taken while the request was under way, so the deletion checks again
        // under the lock.
        delete_unless_held(*shared, id);
      }
    }
  }
  co_return earliest;
}

// The three things the sweep task waits for, each a coroutine of its own so
// that the group can cancel the ones that lose.
Async<bool> sign_in_changed(rest::SignInFollower* sign_in) {
  bool open = false;
  if (sign_in) {
    open = co_await sign_in->changed();
  } else {
    // The watch has closed: this branch never comes.
    const Executor ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer never(ex, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
  }
  co_return open;
}

Async<void> woken(std::shared_ptr<Shared> shared) {
  // Only waits; the wake-up is taken by the sweep that follows, so a branch
  // that loses the race never swallows one.
  co_await shared->wake_queue.async_wait([&shared] { return shared->wake_pending; });
}

Async<void> deadline_reached(std::optional<std::chrono::milliseconds> after) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  if (after) {
    timer.expires_after(*after);
  } else {
    timer.expires_at(std::chrono::steady_clock::time_point::max());
  }
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

Async<Outcome> BufferSweep::ask(const SessionRecord& record) const { return ask_on(shared_, record); }

Async<std::optional<std::uint64_t>> BufferSweep::sweep() const { return sweep_on(shared_); }

Async<void> BufferSweep::run(std::unique_ptr<rest::SignInFollower> sign_in) const {
  namespace asio = boost::asio;
  // From here on the loop works on its own pointer and uses no member of the object.
  auto shared = shared_;
  bool signed_in = sign_in->signed_in_now();
  // Cleared before the sweep, not after it: a wake-up that arrives during the sweep stays pending
  // and starts another one.
  shared->take_wake();
  auto first = sweep_on(shared);
  std::optional<std::uint64_t> earliest = co_await std::move(first);
  for (;;) {
    const std::uint64_t now = wall_ms_now();
    std::optional<std::chrono::milliseconds> after;
    if (earliest && *earliest > now) {
      const std::uint64_t wait = *earliest - now;
      // Beyond any process's life; keeps the timer's arithmetic in range.
      constexpr std::uint64_t most = std::uint64_t{1} << 40;
      // The limit is 2^40 ms, about 34 years; a wait of 5000 ms passes unchanged.
      after = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, most)));
    }
    auto ex = co_await asio::this_coro::executor;
    auto watch_op = asio::co_spawn(ex, sign_in_changed(sign_in.get()), asio::deferred);
    auto wake_op = asio::co_spawn(ex, woken(shared), asio::deferred);
    auto timer_op = asio::co_spawn(ex, deadline_reached(after), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(watch_op), std::move(wake_op), std::move(timer_op));
    // The first to complete ends the wait and the others are cancelled; one
    // that completed all the same is handled too, so that no change of the
    // sign-in (whose wait marks it seen) goes unanswered.
    auto [order, watch_error, open, wake_error, timer_error] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    // The losing waits end with a cancellation, which is expected. Any other error leaves run as
    // an exception.
    for (const auto& e : {watch_error, wake_error, timer_error}) {
      if (e && !is_cancellation(e)) std::rethrow_exception(e);
    }
    bool due = !wake_error || !timer_error;
    if (!watch_error) {
      if (!open) {
        sign_in.reset();  // closed: never waited for again
      } else {
        const bool now_signed_in = sign_in->signed_in_now();
        // Only the change from signed out to signed in calls for a sweep. Signing out is just
        // remembered, so that the next sign-in is noticed.
        if (now_signed_in && !signed_in) due = true;
        signed_in = now_signed_in;
      }
    }
    // Goes back to waiting with the same earliest deadline; the time left is computed anew from
    // the clock.
    if (!due) continue;
    shared->take_wake();
    auto again = sweep_on(shared);
    earliest = co_await std::move(again);
  }
}

// ---------------------------------------------------------------- remove_all

std::uint64_t remove_all(const fs::path& root) {
  DIR* stream = ::opendir(root.c_str());
  if (!stream) {
    IoError e = last_errno();
    // A missing root means there is nothing to delete and counts as success, while a root that
    // cannot be opened counts as one failure.
    if (e.kind == IoKind::NotFound) return 0;
    log::warn(log_target, "buffer: the folder was not read: " + std::string(kind_name(e.kind)));
    return 1;
  }
  std::uint64_t failures = 0;
  const int dir = ::dirfd(stream);
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) {
        log::warn(log_target, "buffer: an entry of the folder was not read: " +
                                  std::string(kind_name(last_errno().kind)));
        ++failures;
      }
      break;
    }
    std::string name = entry->d_name;
    if (!is_folder_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      IoError e = last_errno();
      if (e.kind == IoKind::NotFound) continue;  // gone meanwhile: nothing to delete
      log::warn(log_target, "buffer: the kind of a session's folder was not read: " + std::string(kind_name(e.kind)));
      ++failures;
      continue;
    }
    // Files and links that merely carry a session-like name are left in place and not counted.
    if (!S_ISDIR(st.st_mode)) continue;
    // A folder that vanished since the check is no failure. With three folders of which one cannot
    // be deleted, the other two still go and the result is 1.
    auto deleted = gone(delete_tree(root / name));
    if (!deleted) {
      log::warn(log_target, "buffer: a session's folder was not deleted: " +
                                std::string(kind_name(deleted.error().kind)));
      ++failures;
    }
  }
  ::closedir(stream);
  return failures;
}

}  // namespace tesk::buffer
