// A full disk for the writers under test: while a DiskFullAfter lives, files
// of this process may grow to the given size at most, and a write past it
// fails with EFBIG as on a disk that has no room left (the signal that such a
// write raises is ignored). Works for root too.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace tesk::testkit {

class DiskFullAfter {
 public:
  explicit DiskFullAfter(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~DiskFullAfter() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  DiskFullAfter(const DiskFullAfter&) = delete;
  DiskFullAfter& operator=(const DiskFullAfter&) = delete;

 private:
  rlimit old_{};
};

}  // namespace tesk::testkit
