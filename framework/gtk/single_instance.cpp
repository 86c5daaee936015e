#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace tesk::framework::gtk {

namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

std::optional<Handover> read_handover(std::string_view text) {
  if (!text.starts_with(handover_mark)) return std::nullopt;
  text.remove_prefix(handover_mark.size());
  std::vector<std::string> values;
  while (!text.empty()) {
    const auto end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    values.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (values.empty()) return std::nullopt;
  Handover h;
  h.working_folder = std::move(values.front());
  h.arguments.assign(std::make_move_iterator(values.begin() + 1), std::make_move_iterator(values.end()));
  return h;
}

std::filesystem::path SingleInstance::default_folder(const std::string& identifier) {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && r[0] == '/') {
    return std::filesystem::path(r) / identifier;
  }
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(getuid()));
}

SingleInstance::SingleInstance(std::filesystem::path folder) {
  // The folder is ours alone: created 0700, and refused when it is a link or
  // belongs to someone else, so no other user can take over the socket.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    failure_ = "the instance folder could not be made: " + std::string(std::strerror(errno));
    return;
  }
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    failure_ = "the instance folder is not this user's own folder";
    return;
  }
  const auto lock_path = folder / "instance.lock";
  socket_path_ = folder / "instance.sock";
  lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    failure_ = "the instance lock could not be opened: " + std::string(std::strerror(errno));
    return;
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      role_ = Role::Secondary;
      return;
    }
    failure_ = "the instance lock could not be taken: " + std::string(std::strerror(errno));
    return;
  }
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) {
    failure_ = "the instance socket's path is too long";
    return;
  }
  unlink(socket_path_.c_str());  // left by a run that ended without cleaning up
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0) {
    failure_ = "the instance socket could not listen: " + std::string(std::strerror(errno));
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  role_ = Role::Primary;
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

bool SingleInstance::hand_over(const Handover& launch) {
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return false;
  // Raw bytes, each value ended by a NUL: arguments and folders are C strings,
  // so they hold no NUL, and they need not be text of any encoding.
  std::string message(handover_mark);
  message += launch.working_folder;
  message += '\0';
  for (const auto& a : launch.arguments) {
    message += a;
    message += '\0';
  }
  if (message.size() > max_handover) message = handover_mark;
  // The primary may hold the lock a moment before its socket listens.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        ssize_t n = send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      shutdown(fd, SHUT_WR);
      char ack = 0;
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const bool ok = sent == message.size() && recv(fd, &ack, 1, 0) == 1;
      close(fd);
      return ok;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<Handover> SingleInstance::accept_one() {
  if (listen_fd_ < 0) return std::nullopt;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    close(fd);
    return std::nullopt;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The sender shuts its side down after the message: read to the end.
  std::string text;
  char buffer[4096];
  bool whole = false;
  while (text.size() < max_handover) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Any launch of this user brings the windows back, also one whose message
  // did not read: the values are only passed along.
  std::optional<Handover> launch = Handover{};
  if (whole) {
    if (auto read = read_handover(text)) launch = std::move(read);
  }
  if (launch) (void)send(fd, "k", 1, MSG_NOSIGNAL);
  close(fd);
  return launch;
}

}  // namespace tesk::framework::gtk
