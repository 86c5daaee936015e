// The real process layer on Linux: the pid list and parents from /proc, the
// executable path from /proc/<pid>/exe, and the exit watch from pidfds on an
// epoll descriptor that plays the event queue.
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/src/libsystem.hpp"

namespace tesk::libsystem {
namespace {

// The descriptor becomes readable when the process exits, which is what the epoll wait in kevent()
// relies on. On failure it is -1 with errno set, ESRCH for a pid that does not exist.
int open_pidfd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::vector<int> all_pids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    int pid = 0;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    // /proc also holds names such as "self". A name counts only when the whole of it is a positive
    // number: "42" passes, while "42x" leaves `end` at the 'x' and is skipped.
    if (ec == std::errc{} && *end == '\0' && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

// The number of threads on the system, the last field of /proc/loadavg
// ("0.00 0.01 0.05 1/523 4242"); 0 when it cannot be read.
int thread_count() {
  char text[128];
  ssize_t n = -1;
  if (int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
  }
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return 0;
  int threads = 0;
  // For "1/523 4242" the number starts behind the slash and parsing stops at the space, which
  // gives 523.
  auto [end, ec] = std::from_chars(slash + 1, text + n, threads);
  return ec == std::errc{} ? threads : 0;
}

// Keeps the watches of each event queue by pid. `mutex_` guards that map; kevent() lets it go
// while it waits, so other threads can add or end watches, or close the queue, in the meantime.
class LinuxProcesses final : public ProcessBackend {
 public:
  int proc_listallpids(void* buffer, int buffer_size) override {
    errno = 0;
    if (::access("/proc/self", F_OK) != 0) return -1;
    // The count alone is asked for to size the buffer of the next call, and
    // the tap asks every second: the kernel's count of threads is never below
    // the processes and costs one small read, not a walk of /proc.
    if (buffer == nullptr)
      if (int threads = thread_count(); threads > 0) return threads;
    std::vector<int> pids = all_pids();
    if (buffer == nullptr) return static_cast<int>(pids.size());
    // Whole pids only: 10 bytes have room for 2. A zero or negative size gives 0 rather than
    // wrapping to a huge unsigned number.
    std::size_t room = buffer_size > 0 ? std::size_t(buffer_size) / sizeof(int) : 0;
    std::size_t n = std::min(room, pids.size());
    std::memcpy(buffer, pids.data(), n * sizeof(int));
    return static_cast<int>(n);
  }

  int proc_pidinfo(int pid, int flavor, std::uint64_t, void* buffer, int buffer_size) override {
    if (flavor != PROC_PIDTBSDINFO || buffer == nullptr || buffer_size < int(sizeof(proc_bsdinfo))) {
      errno = EINVAL;
      return 0;
    }
    // One read of a few hundred bytes; the stream library costs more than
    // the kernel's work here, and the tap relists once a second.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char text[1024];
    ssize_t n = -1;
    if (int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
      n = ::read(fd, text, sizeof text - 1);
      ::close(fd);
    }
    if (n <= 0) {
      errno = ESRCH;
      return 0;
    }
    std::string line(text, std::size_t(n));
    if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses,
    // so the fields after it start behind the last ')'.
    std::size_t open = line.find('(');
    // For "42 (a) b) S 1" this finds the second ')', so the name is "a) b" and the fields read
    // behind it are S and 1.
    std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      errno = ESRCH;
      return 0;
    }
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
      errno = ESRCH;
      return 0;
    }
    proc_bsdinfo info{};
    info.pbi_pid = static_cast<std::uint32_t>(pid);
    info.pbi_ppid = static_cast<std::uint32_t>(ppid);
    std::string comm = line.substr(open + 1, close - open - 1);
    // The record was zeroed and one byte less than the field is copied, so the name stays
    // terminated: at most 15 characters here and 31 in pbi_name.
    std::strncpy(info.pbi_comm, comm.c_str(), sizeof info.pbi_comm - 1);
    std::strncpy(info.pbi_name, comm.c_str(), sizeof info.pbi_name - 1);
    std::memcpy(buffer, &info, sizeof info);
    return static_cast<int>(sizeof info);
  }

  int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size) override {
    if (buffer == nullptr || buffer_size == 0) {
      errno = EINVAL;
      return 0;
    }
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), static_cast<char*>(buffer), buffer_size);
    if (n <= 0) return 0;
    // readlink() adds no terminator, so one is added where there is room. A path that fills the
    // buffer goes without.
    if (std::size_t(n) < buffer_size) static_cast<char*>(buffer)[n] = '\0';
    return static_cast<int>(n);
  }

  int kqueue() override {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard lock(mutex_);
    // The empty entry marks the descriptor as a queue; kevent() refuses others with EBADF.
    queues_[fd];
    return fd;
  }

  int kevent(int kq, const KEvent* changes, int nchanges, KEvent* events, int nevents,
             const timespec* timeout) override {
    {
      std::lock_guard lock(mutex_);
      auto queue = queues_.find(kq);
      if (queue == queues_.end()) {
        errno = EBADF;
        return -1;
      }
      for (int i = 0; i < nchanges; ++i) {
        const KEvent& c = changes[i];
        if (c.filter != EVFILT_PROC) {
          errno = EINVAL;
          return -1;
        }
        int pid = static_cast<int>(c.ident);
        if ((c.flags & EV_DELETE) != 0) {
          auto it = queue->second.find(pid);
          if (it == queue->second.end()) {
            errno = ENOENT;
            return -1;
          }
          ::epoll_ctl(kq, EPOLL_CTL_DEL, it->second.fd, nullptr);
          ::close(it->second.fd);
          queue->second.erase(it);
          continue;
        }
        if ((c.flags & EV_ADD) == 0 || (c.fflags & NOTE_EXIT) == 0) {
          errno = EINVAL;
          return -1;
        }
        // A pid already watched keeps its first watch, with the flags and udata given then.
        if (queue->second.contains(pid)) continue;
        int pidfd = open_pidfd(pid);
        if (pidfd < 0) return -1;  // ESRCH: no such process
        epoll_event ev{};
        // The descriptor of an ended process stays readable, so without the one-shot flag each
        // later wait would report the same exit again.
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = static_cast<std::uint32_t>(pid);
        if (::epoll_ctl(kq, EPOLL_CTL_ADD, pidfd, &ev) != 0) {
          // close() may change errno, and the caller needs the one from epoll_ctl().
          int saved = errno;
          ::close(pidfd);
          errno = saved;
          return -1;
        }
        queue->second[pid] = Watch{pidfd, (c.flags & EV_ONESHOT) != 0, c.udata};
      }
    }
    // With no room for events the call applies the changes and does not wait.
    if (nevents <= 0) return 0;
    int wait_ms = -1;
    if (timeout != nullptr) {
      // Rounded up, so that a short wait does not turn into a poll: 1 ns gives 1 ms, and 1.5 s
      // gives 1500. A negative time counts as 0, since -1 would mean no limit.
      long long ms = (long long)timeout->tv_sec * 1000 + (timeout->tv_nsec + 999999) / 1000000;
      wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    std::vector<epoll_event> ready(static_cast<std::size_t>(nevents));
    int n = 0;
    do {
      n = ::epoll_wait(kq, ready.data(), nevents, wait_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    std::lock_guard lock(mutex_);
    // Looked up anew, since the queue or the watch may have gone during the wait.
    auto queue = queues_.find(kq);
    int out = 0;
    for (int i = 0; i < n; ++i) {
      int pid = static_cast<int>(ready[std::size_t(i)].data.u64);
      KEvent e{};
      e.ident = static_cast<std::uintptr_t>(pid);
      e.filter = EVFILT_PROC;
      e.fflags = NOTE_EXIT;
      if (queue != queues_.end()) {
        auto it = queue->second.find(pid);
        if (it == queue->second.end()) continue;  // deleted meanwhile
        e.udata = it->second.udata;
        if (it->second.one_shot) {
          e.flags = EV_ONESHOT;
          ::epoll_ctl(kq, EPOLL_CTL_DEL, it->second.fd, nullptr);
          ::close(it->second.fd);
          queue->second.erase(it);
        }
      }
      events[out++] = e;
    }
    return out;
  }

  // The map entry goes before the descriptor: once that is closed, its number can be given to a
  // new queue, whose entry would then be the one erased. The pidfds are descriptors of their own
  // and need closing too.
  int close(int fd) override {
    {
      std::lock_guard lock(mutex_);
      auto queue = queues_.find(fd);
      if (queue != queues_.end()) {
        for (auto& [pid, watch] : queue->second) ::close(watch.fd);
        queues_.erase(queue);
      }
    }
    return ::close(fd);
  }

  int getpid() override { return static_cast<int>(::getpid()); }

 private:
  // Owns `fd`, a pidfd, so whatever removes a watch closes it first.
  struct Watch {
    int fd;
    bool one_shot;
    void* udata;
  };
  std::mutex mutex_;
  std::map<int, std::map<int, Watch>> queues_;
};

}  // namespace

ProcessBackend& system_processes() {
  // Made on first use, and only once even when several threads ask together.
  static LinuxProcesses processes;
  return processes;
}

}  // namespace tesk::libsystem
