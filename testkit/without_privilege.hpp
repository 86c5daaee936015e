// Permission failures for root too: while a WithoutPrivilege lives, a process
// run by root acts with the effective user of "nobody" (every thread of it:
// the C library changes the ids of all threads at once), so that file
// permissions bind as they do for any user; its end gives root back. For any
// other user it changes nothing, since permissions bind already.
#pragma once

#include <unistd.h>

#include <stdexcept>

namespace tesk::testkit {

class WithoutPrivilege {
 public:
  WithoutPrivilege() {
    if (::geteuid() != 0) return;
    if (::setresuid(static_cast<uid_t>(-1), nobody, static_cast<uid_t>(-1)) != 0)
      throw std::runtime_error("the effective user could not be changed");
    dropped_ = true;
  }
  ~WithoutPrivilege() {
    if (dropped_) (void)::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  }
  WithoutPrivilege(const WithoutPrivilege&) = delete;
  WithoutPrivilege& operator=(const WithoutPrivilege&) = delete;

  static constexpr uid_t nobody = 65534;

 private:
  bool dropped_ = false;
};

}  // namespace tesk::testkit
