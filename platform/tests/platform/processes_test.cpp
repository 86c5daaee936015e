// The real process layer over /proc and pidfd: a child is found by its
// executable's name, and its exit is seen once through the event queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/named_child.hpp"
#include "platform/src/libsystem.hpp"

namespace ls = tesk::libsystem;
namespace fs = std::filesystem;

namespace {

std::string path_of(int pid) {
  std::string buffer(ls::PROC_PIDPATHINFO_MAXSIZE, '\0');
  int n = ls::proc_pidpath(pid, buffer.data(), std::uint32_t(buffer.size()));
  if (n <= 0) return {};
  buffer.resize(std::size_t(n));
  return buffer;
}

std::vector<int> all_pids() {
  int n = ls::proc_listallpids(nullptr, 0);
  EXPECT_GT(n, 0);
  std::vector<int> pids(std::size_t(n) + 64);
  int r = ls::proc_listallpids(pids.data(), int(pids.size() * sizeof(int)));
  EXPECT_GT(r, 0);
  // The count sizes the buffer: a full buffer may have left pids out.
  EXPECT_LT(std::size_t(r), pids.size());
  pids.resize(std::size_t(r));
  return pids;
}

using tesk::testkit::NamedChild;

}  // namespace

TEST(LinuxProcesses, FindsAChildByNameAndSeesItsExit) {
  const std::string name = "tesk-probe-" + std::to_string(::getpid());
  NamedChild child(name);
  ASSERT_GT(child.pid, 0);

  // The child shows up in the list once it has exec'd.
  int found = -1;
  for (int attempt = 0; attempt < 500 && found < 0; ++attempt) {
    for (int pid : all_pids()) {
      std::string path = path_of(pid);
      if (!path.empty() && fs::path(path).filename() == name) found = pid;
    }
    if (found < 0) ::usleep(10000);
  }
  ASSERT_EQ(found, child.pid);

  ls::proc_bsdinfo info{};
  ASSERT_EQ(ls::proc_pidinfo(found, ls::PROC_PIDTBSDINFO, 0, &info, int(sizeof info)), int(sizeof info));
  EXPECT_EQ(info.pbi_ppid, std::uint32_t(::getpid()));

  int kq = ls::kqueue();
  ASSERT_GE(kq, 0);
  ls::KEvent change{std::uintptr_t(found), ls::EVFILT_PROC, std::uint16_t(ls::EV_ADD | ls::EV_ENABLE | ls::EV_ONESHOT),
                    ls::NOTE_EXIT, 0, nullptr};
  ASSERT_EQ(ls::kevent(kq, &change, 1, nullptr, 0, nullptr), 0);
  ls::KEvent event{};
  timespec zero{0, 0};
  EXPECT_EQ(ls::kevent(kq, nullptr, 0, &event, 1, &zero), 0);  // still running

  ::kill(child.pid, SIGTERM);
  timespec ten_seconds{10, 0};
  ASSERT_EQ(ls::kevent(kq, nullptr, 0, &event, 1, &ten_seconds), 1);
  EXPECT_EQ(event.filter, ls::EVFILT_PROC);
  EXPECT_NE(event.fflags & ls::NOTE_EXIT, 0u);
  EXPECT_EQ(event.ident, std::uintptr_t(found));
  // One-shot: the exit comes out once.
  EXPECT_EQ(ls::kevent(kq, nullptr, 0, &event, 1, &zero), 0);
  EXPECT_EQ(ls::close(kq), 0);
}

TEST(LinuxProcesses, WatchingAProcessThatIsGoneFailsWithEsrch) {
  pid_t pid = ::fork();
  if (pid == 0) std::_Exit(0);
  ASSERT_GT(pid, 0);
  ::waitpid(pid, nullptr, 0);  // reaped: the pid no longer exists
  int kq = ls::kqueue();
  ASSERT_GE(kq, 0);
  ls::KEvent change{std::uintptr_t(pid), ls::EVFILT_PROC, std::uint16_t(ls::EV_ADD | ls::EV_ONESHOT), ls::NOTE_EXIT,
                    0, nullptr};
  errno = 0;
  EXPECT_EQ(ls::kevent(kq, &change, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, ESRCH);
  ls::close(kq);
}

TEST(LinuxProcesses, OurOwnProcessReadsBack) {
  EXPECT_EQ(ls::getpid(), int(::getpid()));
  EXPECT_EQ(fs::path(path_of(::getpid())), fs::canonical("/proc/self/exe"));
  ls::proc_bsdinfo info{};
  EXPECT_EQ(ls::proc_pidinfo(::getpid(), ls::PROC_PIDTBSDINFO, 0, &info, int(sizeof info)), 136);
  EXPECT_EQ(info.pbi_ppid, std::uint32_t(::getppid()));
  EXPECT_EQ(ls::proc_pidinfo(0x7ffffff0, ls::PROC_PIDTBSDINFO, 0, &info, int(sizeof info)), 0);
}
