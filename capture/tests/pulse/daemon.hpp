// A private PulseAudio daemon for one test: its own runtime folder, home and
// socket, null sinks as speakers and as microphones, nothing of the machine's
// own audio touched. The test process talks to it through PULSE_SERVER.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tesk::pulse::testing {

// Runs a shell command and answers its standard output (empty on failure).
inline std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int st = ::pclose(pipe);
  if (status != nullptr) *status = st;
  return out;
}

// A child process running `argv`; killed and reaped when dropped.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
};

class Daemon {
 public:
  Daemon() {
    char name[] = "/tmp/tesk-pulse-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      why_ = "no temp folder";
      return;
    }
    dir_ = name;
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "runtime");
    std::string socket = (dir_ / "native").string();
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string log = (dir_ / "daemon.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (FILE* f = std::freopen(log.c_str(), "w", stderr)) (void)f;
      std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket;
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
               "--use-pid-file=false", "--disallow-exit", "--log-target=stderr", "-L", native.c_str(), "-L",
               "module-null-sink sink_name=speakers rate=48000", "-L", "module-null-sink sink_name=micsink rate=48000",
               "-L", "module-null-sink sink_name=othermic rate=48000", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int status = -1;
      shell("pactl info >/dev/null 2>&1", &status);
      if (status == 0) {
        ready_ = true;
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready_) why_ = "the private PulseAudio daemon did not start: " + shell("tail -5 '" + log + "'");
    else shell("pactl set-default-sink speakers; pactl set-default-source micsink.monitor");
  }
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }

  // A mono 48 kHz sine of `seconds` made with sox, as a wav file.
  std::string tone(double frequency, double amplitude, double seconds = 60.0) const {
    std::string path = (dir_ / ("tone" + std::to_string(int(frequency)) + ".wav")).string();
    shell("sox -n -r 48000 -c 1 -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine " +
          std::to_string(frequency) + " vol " + std::to_string(amplitude));
    return path;
  }

 private:
  std::filesystem::path dir_;
  int pid_ = -1;
  bool ready_ = false;
  std::string why_;
};

}  // namespace tesk::pulse::testing
