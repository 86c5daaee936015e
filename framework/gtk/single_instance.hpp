// One running instance per user: a lock file held with flock for the life of
// the process, and a Unix socket on which later launches hand over their
// arguments and working folder. Works without a session bus. The primary
// reads each launch from sources on the GLib main loop, never blocking it: a
// peer has one deadline for its whole message and a small size cap.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::framework::gtk {

struct Handover {
  std::vector<std::string> arguments;
  std::string working_folder;
};

// The hand-over message: a mark, the working folder, then each argument, every
// value ended by a NUL byte. Values are bytes as the system gave them (not
// necessarily UTF-8). Nothing for a message that is not whole.
inline constexpr std::string_view handover_mark = "tesk-launch 1\n";
inline constexpr std::size_t max_handover = 64 * 1024;
std::optional<Handover> read_handover(std::string_view text);

class SingleInstance {
 public:
  enum class Role { Primary, Secondary, Failed };

  // Takes the lock in `folder` (created 0700 when missing). Primary: this
  // process runs the program and listens. Secondary: another instance runs;
  // call hand_over() and end.
  explicit SingleInstance(std::filesystem::path folder);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  const std::string& failure() const { return failure_; }

  // Secondary: sends the launch to the running instance; false when it could
  // not be reached.
  bool hand_over(const Handover& launch);

  // Primary: watches the socket from the default GLib main context (the
  // windows' loop).
  // Launches of this user only are read there, each for at most `deadline`
  // in all and `max_handover` bytes; every one then gets its answer byte and
  // reaches `on_launch` on that loop: its values when the message read whole,
  // none when it did not (cut off, too long, not a message), since any launch
  // brings the windows back. Nothing when not the primary or listening already.
  void listen(std::function<void(Handover)> on_launch,
              std::chrono::milliseconds deadline = std::chrono::seconds(2));
  // Removes the sources and drops the launches still being read.
  void stop_listening();

  // The folder for this user and program: $XDG_RUNTIME_DIR/<id>, else /tmp/<id>-<uid>.
  static std::filesystem::path default_folder(const std::string& identifier);

 private:
  Role role_ = Role::Failed;
  std::string failure_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;

  struct Reading;
  friend struct Sources;  // the main loop's callbacks
  void finish(Reading& reading, bool whole);
  std::function<void(Handover)> on_launch_;
  std::chrono::milliseconds deadline_{0};
  unsigned accept_source_ = 0;  // a GLib source id
  std::list<std::unique_ptr<Reading>> readings_;
};

}  // namespace tesk::framework::gtk
