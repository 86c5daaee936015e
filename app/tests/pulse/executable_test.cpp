// The executable itself on a private PulseAudio daemon: at start it connects
// to the server its environment names, as a client of its own process, and
// when it ends nothing of it stays on the server. Without a server it starts
// and ends all the same.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "testkit/pulse_daemon.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tesk::testkit::PulseDaemon;

// This process's environment with the home's own folders and `extra` over it.
std::vector<std::string> environment_in(const tesk::testkit::TempDir& home, std::vector<std::string> extra) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  extra.push_back("HOME=" + home.path().string());
  extra.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool over = name.starts_with("XDG_") && name != "XDG_RUNTIME_DIR";  // the home's own folders
    for (const auto& x : extra) over = over || x.substr(0, x.find('=')) == name;
    if (!over) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) == 0 ? pid : -1;
}

// A session bus of the test's own, whose services (the keyring, the
// accessibility bus) live in the test's home, never the caller's.
class SessionBus {
 public:
  explicit SessionBus(const tesk::testkit::TempDir& home)
      : address_("unix:path=" + (home / "run" / "bus").string()) {
    auto env = environment_in(home, {});
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, env);
    ready_ = pid_ > 0 && tesk::testkit::poll_until([&] { return std::filesystem::exists(home / "run" / "bus"); });
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Starts the executable with an empty home of its own (and a bus of its own)
// and `extra` over this process's environment.
pid_t start_program(const tesk::testkit::TempDir& home, const SessionBus& bus, std::vector<std::string> extra) {
  extra.push_back(bus.variable());
  return spawn({TESK_EXECUTABLE}, environment_in(home, std::move(extra)));
}

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

bool window_shown(pid_t pid) {
  return tesk::testkit::poll_until(
      [&] { return !tesk::testkit::shell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                         " --name '^Tesk$' 2>/dev/null").empty(); },
      60s);
}

// The server's clients that belong to process `pid`, by name.
std::vector<std::string> clients_of(const PulseDaemon& daemon, pid_t pid) {
  const std::string text = daemon.pactl("list clients");
  std::vector<std::string> out;
  std::string name;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(application\.name = \"(.*)\")"))) name = m[1];
    if (std::regex_search(line, m, std::regex(R"(application\.process\.id = \"(\d+)\")")) &&
        m[1] == std::to_string(pid))
      out.push_back(name);
  }
  return out;
}

TEST(Executable, ConnectsToTheServerAtStartAndLeavesNothingOnItAtTheEnd) {
  PulseDaemon daemon(PulseDaemon::Options{.export_environment = false});
  if (!daemon.ready()) GTEST_SKIP() << daemon.why();
  const std::string modules = daemon.pactl("list short modules");
  tesk::testkit::TempDir home("pulse-exe");
  SessionBus bus(home);
  ASSERT_TRUE(bus.ready());
  const pid_t pid = start_program(home, bus, daemon.environment());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(window_shown(pid));
  EXPECT_TRUE(tesk::testkit::poll_until([&] { return clients_of(daemon, pid) == std::vector<std::string>{"Tesk"}; },
                                        60s))
      << daemon.pactl("list clients");
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 30s), 0);
  EXPECT_EQ(clients_of(daemon, pid), std::vector<std::string>{});
  EXPECT_EQ(daemon.count("source-outputs"), 0u);
  EXPECT_EQ(daemon.pactl("list short modules"), modules);
}

TEST(Executable, WithoutAServerItStartsAndEndsAllTheSame) {
  tesk::testkit::TempDir home("pulse-exe");
  SessionBus bus(home);
  ASSERT_TRUE(bus.ready());
  const pid_t pid = start_program(home, bus, {"PULSE_SERVER=unix:" + (home / "no-server").string(),
                                         "PULSE_CLIENTCONFIG=" + (home / "client.conf").string()});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(window_shown(pid));
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 30s), 0);
}

}  // namespace
