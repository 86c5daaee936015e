// Permission failures for root too: while a WithoutPrivilege lives, a process
// run by root acts with the effective user of "nobody" (every thread of it:
// the C library changes the ids of all threads at once), so that file
// permissions bind as they do for any user; its end gives root back. For any
// other user it changes nothing, since permissions bind already.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tesk::testkit {

class WithoutPrivilege {
 public:
  // `own`, when given, is a tree the test made: as root it is handed to
  // "nobody" first, so that the test acts on it as its owner, as any user
  // acts on the files it made.
  explicit WithoutPrivilege(const std::filesystem::path& own = {}) {
    if (::geteuid() != 0) return;
    if (!own.empty()) {
      give_to_nobody(own);
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(own, ec), end; !ec && it != end; it.increment(ec))
        give_to_nobody(it->path());
    }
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
  static void give_to_nobody(const std::filesystem::path& path) {
    if (::lchown(path.c_str(), nobody, static_cast<gid_t>(-1)) != 0)
      throw std::runtime_error("the tree could not be handed over");
  }
  bool dropped_ = false;
};

}  // namespace tesk::testkit
