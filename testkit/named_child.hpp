// A real child process under a name no other process has: a copy of sleep(1)
// in a temp folder of its own, killed and reaped when the guard goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tesk::testkit {

struct NamedChild {
  std::filesystem::path dir;
  std::filesystem::path exe;
  pid_t pid = -1;

  explicit NamedChild(const std::string& name) {
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / ("tesk-child-" + std::to_string(::getpid()) + "-" + name);
    fs::create_directories(dir);
    exe = dir / name;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    pid = ::fork();
    if (pid == 0) {
      ::execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~NamedChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;
};

}  // namespace tesk::testkit
