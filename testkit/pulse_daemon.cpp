/*
 * Runs a private PulseAudio daemon as a child process, drives it through shell commands and starts
 * further children as its clients. The constructor makes a folder, starts the daemon there and
 * polls it with pactl; only once it answers are the defaults set and the client variables
 * exported. A step that fails leaves ready_ false with the reason in why_, and the destructor
 * undoes as much as was reached.
 */
#include "testkit/pulse_daemon.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tesk::testkit {

namespace {

// The process's environment with `extra` "NAME=value" entries put over it and
// the `dropped` names taken out.
std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                          const std::vector<std::string>& dropped = {}) {
  // An entry without "=" counts as a name as a whole, since substr then takes everything.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = name_of(entry);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name_of(x) == name;
    for (const auto& d : dropped) replaced = replaced || d == name;
    // Overridden entries are left out, not just followed by the new ones, because a lookup that
    // stops at the first match would find the old value.
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Forks and execs; everything the child touches is made before the fork.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::string& stderr_file = {}) {
  // These pointers lead into the strings of argv and env, which are this call's own copies and
  // must not change before the exec. Both lists need the closing null.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A positive pid only means that the fork worked. A program that cannot be run shows up later,
  // as a child that exited with 127.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!stderr_file.empty()) {
      if (FILE* f = std::freopen(stderr_file.c_str(), "w", stderr)) (void)f;
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int st = ::pclose(pipe);
  // This is the raw wait status: 0 is success, and on Linux an exit code of 1 arrives as 256. If
  // popen fails, status is left untouched, so callers should preset it to a failure.
  if (status != nullptr) *status = st;
  return out;
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a limit of zero one check.
  return done();
}

PulseDaemon::PulseDaemon(Options options) {
  // The socket path must stay short (108 bytes), so /tmp rather than TMPDIR.
  char name[] = "/tmp/tesk-pulse-XXXXXX";
  // On failure dir_ stays empty, which tells the destructor that there is nothing to remove.
  if (::mkdtemp(name) == nullptr) {
    why_ = "no temp folder for the private PulseAudio daemon";
    return;
  }
  dir_ = name;
  std::error_code ec;
  for (const char* sub : {"home", "runtime", "state"}) std::filesystem::create_directories(dir_ / sub, ec);
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all, ec);
  std::ofstream(dir_ / "client.conf") << "autospawn = no\n";

  const std::string socket = (dir_ / "native").string();
  // Variables that lead to the machine's own session are replaced or dropped, as are client
  // variables that another PulseDaemon may have exported into this process.
  std::vector<std::string> daemon_env = environment_with(
      {"HOME=" + (dir_ / "home").string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
       "XDG_CONFIG_HOME=" + (dir_ / "home" / ".config").string(), "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string(),
       "PULSE_STATE_PATH=" + (dir_ / "state").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE",
       "PULSE_CLIENTCONFIG"});
  // With -n the default start-up script is skipped, so just the modules listed here are loaded.
  // They load in order: a null sink must come before the remap source that names its monitor as
  // master. The idle time of -1 keeps the daemon up while no client is connected.
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                "--use-pid-file=false", "--disallow-exit", "--log-target=stderr",
                "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket, "-L",
                "module-null-sink sink_name=speakers rate=48000", "-L", "module-null-sink sink_name=micsink rate=48000",
                "-L", "module-null-sink sink_name=othermic rate=48000", "-L",
                "module-remap-source source_name=mic master=micsink.monitor", "-L",
                "module-remap-source source_name=othermic.mic master=othermic.monitor"},
               std::move(daemon_env), (dir_ / "daemon.log").string());
  if (pid_ <= 0) {
    why_ = "the private PulseAudio daemon could not be started";
    return;
  }
  // Up to 400 tries with 50 ms between them, so about 20 seconds plus the time the pactl calls
  // take.
  for (int i = 0; i < 400 && !ready_; ++i) {
    // Preset to a failure, because shell() does not set it when the command cannot be started.
    int status = -1;
    pactl("info >/dev/null 2>&1", &status);
    if (status == 0) {
      ready_ = true;
      break;
    }
    // A daemon that has exited ends the wait early. This call also reaps it, so pid_ is cleared to
    // keep the destructor from signalling a pid that may belong to another process by then.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready_) {
    why_ = "the private PulseAudio daemon did not start: " +
           shell("tail -5 " + shell_quoted((dir_ / "daemon.log").string()));
    return;
  }
  pactl("set-default-sink speakers");
  pactl("set-default-source mic");
  // Exported only after the daemon has answered, so a failed start leaves this process's
  // environment as it was.
  if (options.export_environment) {
    for (const auto& entry : environment()) {
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    exported_ = true;
  }
}

PulseDaemon::~PulseDaemon() {
  if (exported_) {
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG"}) ::unsetenv(v);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool gone = false;
    // The daemon gets 200 checks 25 ms apart, about 5 seconds, to end by itself before it is
    // killed.
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  // Comes after the daemon is gone, since its socket, state and log are in this folder.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string PulseDaemon::server() const { return "unix:" + (dir_ / "native").string(); }

std::vector<std::string> PulseDaemon::environment() const {
  return {"PULSE_SERVER=" + server(), "PULSE_COOKIE=" + (dir_ / "cookie").string(),
          "PULSE_CLIENTCONFIG=" + (dir_ / "client.conf").string()};
}

std::string PulseDaemon::pactl(const std::string& arguments, int* status) const {
  std::string command = "env";
  // The entries are quoted, but arguments is passed to the shell as it stands. That lets the
  // constructor add redirections to "info", and leaves it to callers to quote values of their own.
  for (const auto& entry : environment()) command += " " + shell_quoted(entry);
  return shell(command + " pactl " + arguments, status);
}

std::size_t PulseDaemon::count(const std::string& what) const {
  const std::string text = pactl("list short " + what);
  // For other kinds each object is one line, so counting newlines is enough.
  if (what != "sink-inputs" && what != "source-outputs") return std::size_t(std::count(text.begin(), text.end(), '\n'));
  // Streams of the daemon's own modules (the microphones' remapping) carry no
  // client: "index<TAB>device<TAB>-<TAB>...".
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, device, client;
    std::getline(fields, index, '\t');
    std::getline(fields, device, '\t');
    std::getline(fields, client, '\t');
    // A line whose third field is "-" is skipped, while one such as "12<TAB>0<TAB>34" counts.
    if (client != "-") ++n;
  }
  return n;
}

std::string PulseDaemon::tone(double frequency, double amplitude, double seconds) const {
  // Only the whole part of the frequency is in the name, so tones of 440 and 440.5 Hz share
  // tone440.wav and the later one overwrites the earlier.
  const std::string path = (dir_ / ("tone" + std::to_string(int(frequency)) + ".wav")).string();
  shell("sox -n -r 48000 -c 1 -b 16 " + shell_quoted(path) + " synth " + std::to_string(seconds) + " sine " +
        std::to_string(frequency) + " vol " + std::to_string(amplitude));
  return path;
}

std::string PulseDaemon::speech(const std::string& words, const std::string& name) const {
  const std::string path = (dir_ / (name + ".wav")).string();
  shell("espeak-ng -w " + shell_quoted(path) + " " + shell_quoted(words) + " >/dev/null 2>&1");
  return path;
}

std::filesystem::path unique_player(const std::filesystem::path& dir, const std::string& stem) {
  std::string player = shell("command -v paplay");
  while (!player.empty() && player.back() == '\n') player.pop_back();
  const auto exe = dir / (stem + std::to_string(::getpid()));
  // canonical follows links to the real program, and throws if paplay was not found, as the path
  // is empty then.
  std::filesystem::copy_file(std::filesystem::canonical(player), exe, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  return exe;
}

Player::Player(std::vector<std::string> argv, std::vector<std::string> extra) {
  pid_ = spawn(std::move(argv), environment_with(extra));
}

void Player::end() {
  // Makes a second call harmless, as when the destructor runs after an explicit end(). It also
  // matters for a failed fork: kill with a pid of -1 would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tesk::testkit
