/*
 * Passes each process call on to the backend installed at that moment, or to the real system when
 * none is.
 */
#include "platform/src/libsystem.hpp"

#include <atomic>

namespace tesk::libsystem {
namespace {
std::atomic<ProcessBackend*> installed{nullptr};
ProcessBackend& current() {
  // The acquire load pairs with the exchange in install_process_backend(), so a thread that sees a
  // new backend also sees it fully built.
  ProcessBackend* b = installed.load(std::memory_order_acquire);
  return b != nullptr ? *b : system_processes();
}
}  // namespace

// Only the pointer is swapped and nothing is deleted, so the old backend must outlive calls
// already using it.
ProcessBackend* install_process_backend(ProcessBackend* backend) { return installed.exchange(backend); }

int proc_listallpids(void* buffer, int buffer_size) { return current().proc_listallpids(buffer, buffer_size); }
int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int buffer_size) {
  return current().proc_pidinfo(pid, flavor, arg, buffer, buffer_size);
}
int proc_pidpath(int pid, void* buffer, std::uint32_t buffer_size) {
  return current().proc_pidpath(pid, buffer, buffer_size);
}
int kqueue() { return current().kqueue(); }
int kevent(int kq, const KEvent* changelist, int nchanges, KEvent* eventlist, int nevents, const timespec* timeout) {
  return current().kevent(kq, changelist, nchanges, eventlist, nevents, timeout);
}
int close(int fd) { return current().close(fd); }
int getpid() { return current().getpid(); }

}  // namespace tesk::libsystem
