// One running instance per user: a lock file held with flock for the life of
// the process, and a Unix socket on which later launches hand over their
// arguments and working folder. Works without a session bus.
#pragma once

#include <filesystem>
#include <functional>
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
inline constexpr std::size_t max_handover = 1 << 20;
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

  // Primary: the listening socket's descriptor, to watch on the main loop.
  int listening_fd() const { return listen_fd_; }
  // Primary: accepts one waiting launch (from the same user only).
  std::optional<Handover> accept_one();

  // The folder for this user and program: $XDG_RUNTIME_DIR/<id>, else /tmp/<id>-<uid>.
  static std::filesystem::path default_folder(const std::string& identifier);

 private:
  Role role_ = Role::Failed;
  std::string failure_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace tesk::framework::gtk
