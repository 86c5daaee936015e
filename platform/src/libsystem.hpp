// The process layer, in the shape of the system library's process calls: the
// list of all pids, a process's BSD info (its parent), its executable path,
// and a kernel event queue that reports a process's exit once.
//
// Calls set errno on failure, as the system calls do. By default they read the
// real system (see linux_processes.cpp: /proc and pidfd); a simulated world
// can install itself in its place.
#pragma once

#include <cstdint>
#include <ctime>

namespace tesk::libsystem {

constexpr int PROC_PIDTBSDINFO = 3;
constexpr int PROC_PIDPATHINFO_MAXSIZE = 4096;

// The BSD info record of one process; 136 bytes, as the flavour's full size.
struct proc_bsdinfo {
  std::uint32_t pbi_flags;
  std::uint32_t pbi_status;
  std::uint32_t pbi_xstatus;
  std::uint32_t pbi_pid;
  std::uint32_t pbi_ppid;
  std::uint32_t pbi_uid;
  std::uint32_t pbi_gid;
  std::uint32_t pbi_ruid;
  std::uint32_t pbi_rgid;
  std::uint32_t pbi_svuid;
  std::uint32_t pbi_svgid;
  std::uint32_t rfu_1;
  char pbi_comm[16];
  char pbi_name[32];
  std::uint32_t pbi_nfiles;
  std::uint32_t pbi_pgid;
  std::uint32_t pbi_pjobc;
  std::uint32_t e_tdev;
  std::uint32_t e_tpgid;
  std::int32_t pbi_nice;
  std::uint64_t pbi_start_tvsec;
  std::uint64_t pbi_start_tvusec;
};
static_assert(sizeof(proc_bsdinfo) == 136);

// With a null buffer: the number of processes. Otherwise fills at most
// buffer_size / 4 pids and answers how many it wrote; -1 with errno on failure.
int proc_listallpids(void* buffer, int buffer_size);
// For PROC_PIDTBSDINFO: fills a proc_bsdinfo and answers its size, or a
// smaller number (0) when the process cannot be read.
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size);
// Writes the executable's path (not terminated when it fills the buffer) and
// answers its length in bytes; 0 or less when there is none.
int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size);

// Kernel events.
constexpr std::int16_t EVFILT_PROC = -5;
constexpr std::uint16_t EV_ADD = 0x0001;
constexpr std::uint16_t EV_DELETE = 0x0002;
constexpr std::uint16_t EV_ENABLE = 0x0004;
constexpr std::uint16_t EV_ONESHOT = 0x0010;
constexpr std::uint16_t EV_ERROR = 0x4000;
constexpr std::uint32_t NOTE_EXIT = 0x80000000u;

struct KEvent {
  std::uintptr_t ident;
  std::int16_t filter;
  std::uint16_t flags;
  std::uint32_t fflags;
  std::intptr_t data;
  void* udata;
};

// A new event queue descriptor, or -1 with errno.
int kqueue();
// Applies the changes, then waits up to `timeout` (null: without limit) for
// at most `nevents` events. Answers the number of events, or -1 with errno
// (ESRCH when a process to watch does not exist).
int kevent(int kq, const KEvent* changelist, int nchanges, KEvent* eventlist, int nevents, const timespec* timeout);
// Closes an event queue descriptor.
int close(int fd);
int getpid();

class ProcessBackend {
 public:
  virtual ~ProcessBackend() = default;
  virtual int proc_listallpids(void* buffer, int buffer_size) = 0;
  virtual int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size) = 0;
  virtual int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size) = 0;
  virtual int kqueue() = 0;
  virtual int kevent(int kq, const KEvent* changelist, int nchanges, KEvent* eventlist, int nevents,
                     const timespec* timeout) = 0;
  virtual int close(int fd) = 0;
  virtual int getpid() = 0;
};

// The real system's processes (the default backend).
ProcessBackend& system_processes();
// Installs a backend in place of the real one (null restores the real one);
// answers the one it replaced (null for the real one).
ProcessBackend* install_process_backend(ProcessBackend* backend);

}  // namespace tesk::libsystem
