#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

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
      ::listen(listen_fd_, 8) != 0) {
    failure_ = "the instance socket could not listen: " + std::string(std::strerror(errno));
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  role_ = Role::Primary;
}

SingleInstance::~SingleInstance() {
  stop_listening();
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

// A launch being read: its connection, the bytes so far, its two sources.
struct SingleInstance::Reading {
  SingleInstance* owner;
  int fd;
  std::string text;
  guint io = 0;
  guint timer = 0;
};

struct Sources {
  static gboolean incoming(gint fd, GIOCondition condition, gpointer self);
  static gboolean readable(gint fd, GIOCondition condition, gpointer reading);
  static gboolean deadline(gpointer reading);
};

void SingleInstance::listen(std::function<void(Handover)> on_launch, std::chrono::milliseconds deadline) {
  if (listen_fd_ < 0 || accept_source_ != 0) return;
  const int flags = fcntl(listen_fd_, F_GETFL);
  if (flags < 0 || fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) return;
  on_launch_ = std::move(on_launch);
  deadline_ = deadline;
  accept_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &Sources::incoming, this);
}

void SingleInstance::stop_listening() {
  if (accept_source_ != 0) g_source_remove(accept_source_);
  accept_source_ = 0;
  for (auto& r : readings_) {
    g_source_remove(r->io);
    g_source_remove(r->timer);
    close(r->fd);
  }
  readings_.clear();
}

gboolean Sources::incoming(gint, GIOCondition, gpointer self) {
  auto* instance = static_cast<SingleInstance*>(self);
  for (;;) {
    const int fd = accept4(instance->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;  // EAGAIN: none left; anything else waits for the next wake-up
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
      close(fd);
      continue;
    }
    auto reading = std::make_unique<SingleInstance::Reading>(SingleInstance::Reading{instance, fd, {}});
    SingleInstance::Reading* r = reading.get();
    r->io = g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &Sources::readable, r);
    r->timer = g_timeout_add(static_cast<guint>(instance->deadline_.count()), &Sources::deadline, r);
    instance->readings_.push_back(std::move(reading));
  }
  return G_SOURCE_CONTINUE;
}

gboolean Sources::readable(gint, GIOCondition, gpointer data) {
  auto* r = static_cast<SingleInstance::Reading*>(data);
  // The sender shuts its side down after the message: read to the end.
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(r->fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      r->text.append(buffer, static_cast<std::size_t>(n));
      if (r->text.size() > max_handover) {
        r->owner->finish(*r, false);
        return G_SOURCE_CONTINUE;  // finish removed this source
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    r->owner->finish(*r, n == 0);
    return G_SOURCE_CONTINUE;
  }
}

gboolean Sources::deadline(gpointer data) {
  auto* r = static_cast<SingleInstance::Reading*>(data);
  r->owner->finish(*r, false);
  return G_SOURCE_CONTINUE;
}

void SingleInstance::finish(Reading& reading, bool whole) {
  // Any launch of this user brings the windows back, also one whose message
  // did not read: the values are only passed along.
  Handover launch;
  if (whole) {
    if (auto read = read_handover(reading.text)) launch = std::move(*read);
  }
  (void)send(reading.fd, "k", 1, MSG_NOSIGNAL);
  // Removing the source that is running now is allowed: it goes once its
  // callback returns.
  g_source_remove(reading.io);
  g_source_remove(reading.timer);
  close(reading.fd);
  readings_.remove_if([&](const std::unique_ptr<Reading>& r) { return r.get() == &reading; });
  if (on_launch_) on_launch_(std::move(launch));
}

}  // namespace tesk::framework::gtk
