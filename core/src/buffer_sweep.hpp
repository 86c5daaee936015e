// Session folders that outlive their sessions: holds, the sweep and the
// deletion of every session folder at desktop sign-out.
//
// A turn task holds its session's folder for its whole life (`hold`), so the
// sweep never touches a folder in use. The sweep task (`run`) walks the buffer
// root at start, at each entry into "signed_in", after each wake-up and when
// the earliest kept deadline comes; it asks the service, one folder at a time,
// whether it still wants the folder's turns, and deletes the folders it does
// not want, those whose record does not read, and those kept past their
// deadline without a usable answer.
//
//   buffer::BufferSweep sweep(root, organizations);
//   auto held = sweep.hold(session_id);     // released when `held` goes
//   tesk::spawn(executor, sweep.run(sign_in.follow()));
//   buffer::remove_all(root);               // on the blocking pool
//
// Deleting never follows a symbolic link: a link is removed as the link it
// is, or (for `remove_all`'s entries and the sweep's) left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/runtime.hpp"
#include "base/src/wait_queue.hpp"
#include "core/src/buffer.hpp"
#include "core/src/organization.hpp"
#include "core/src/rest.hpp"

namespace tesk::buffer {

// What to do with one folder after asking the service.
enum class Outcome { Keep, Delete, KeepUntilDeadline };
std::string_view outcome_name(Outcome outcome);  // "Keep", "Delete", "KeepUntilDeadline"

// The service's answer {"accepts_buffer": bool}, read strictly: that one key,
// a boolean, nothing else.
std::optional<bool> accepts_buffer(std::string_view body);
// The outcome of the service's answer to the buffer question.
Outcome outcome_of(const rest::Sent& answer);

// Deletes a folder with everything in it without following any symbolic
// link: the walk opens each folder relative to its parent and refuses links.
// "NotFound" when the path names nothing. A path that names a link or a file
// is removed as it is.
IoResult<void> delete_tree(const std::filesystem::path& path);

// Wall-clock milliseconds since the Unix epoch: 0 before it, the largest value
// when it does not fit.
std::uint64_t wall_ms_now();

class BufferSweep;

// One hold on a session's folder; dropping it releases the hold.
class ActiveSession {
 public:
  ActiveSession(ActiveSession&& other) noexcept;
  ActiveSession& operator=(ActiveSession&& other) noexcept;
  ActiveSession(const ActiveSession&) = delete;
  ActiveSession& operator=(const ActiveSession&) = delete;
  ~ActiveSession();
  const std::string& session_id() const { return session_id_; }

  struct Shared;  // the sweep's state, shared by the sweep and its holds

 private:
  friend class BufferSweep;
  ActiveSession(std::string session_id, std::shared_ptr<Shared> shared);
  void release();
  std::string session_id_;
  std::shared_ptr<Shared> shared_;
};

class BufferSweep {
 public:
  BufferSweep(std::filesystem::path root, OrganizationController organizations);

  const std::filesystem::path& root() const;

  ActiveSession hold(std::string session_id) const;
  // One wake-up; stored when the sweep task is not waiting.
  void wake() const;

  // The sweep task's body; never returns (it ends only when stopped).
  Async<void> run(std::unique_ptr<rest::SignInFollower> sign_in) const;
  // One pass over the root: the earliest deadline ahead among the folders it
  // kept, or nothing.
  Async<std::optional<std::uint64_t>> sweep() const;
  // The service's outcome for one folder.
  Async<Outcome> ask(const SessionRecord& record) const;

  // For tests and the turn task's own checks.
  std::size_t holds_of(std::string_view session_id) const;
  bool wake_pending() const;

 private:
  std::shared_ptr<ActiveSession::Shared> shared_;
};

// Deletes every session folder under the root (holds are not consulted) and
// returns the number of failures. Entries that are not session folders
// (other names, files, links) are left alone.
std::uint64_t remove_all(const std::filesystem::path& root);

}  // namespace tesk::buffer
