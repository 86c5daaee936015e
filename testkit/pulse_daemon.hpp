// A private PulseAudio daemon for one test: its own runtime folder, home,
// state and socket, null sinks as speakers and as microphones, nothing of the
// machine's own audio touched (no D-Bus, no autospawn, anonymous clients on its
// own socket only).
//
//   testkit::PulseDaemon daemon;                  // exports PULSE_SERVER & co.
//   if (!daemon.ready()) GTEST_SKIP() << daemon.why();
//   testkit::Player call({"paplay", "-d", "speakers", daemon.tone(440, 0.5)}, daemon.environment());
//   daemon.pactl("list short sink-inputs");
//
// The sinks are "speakers" (the default sink), "micsink" and "othermic". A
// sink's monitor is no microphone, so each of the last two carries one: the
// sources "mic" (the default source) and "othermic.mic" remap the monitors of
// "micsink" and "othermic", and whatever plays into "micsink" is what the
// microphone records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tesk::testkit {

// Runs a shell command and answers its standard output (empty on failure);
// `status` gets pclose's status.
std::string shell(const std::string& command, int* status = nullptr);
// `text` quoted for the shell.
std::string shell_quoted(const std::string& text);

class PulseDaemon {
 public:
  struct Options {
    // Sets the client variables (environment()) in this process, so libpulse
    // clients made here, and children started with the process's environment,
    // talk to this daemon. Without it, only children given environment() do.
    bool export_environment = true;
  };
  PulseDaemon() : PulseDaemon(Options{}) {}
  explicit PulseDaemon(Options options);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // False when the daemon could not start; why() then says what happened.
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& dir() const { return dir_; }
  // "unix:<socket>"
  std::string server() const;
  // "NAME=value" entries a client needs to reach this daemon and nothing else:
  // PULSE_SERVER, PULSE_COOKIE and PULSE_CLIENTCONFIG (no autospawn).
  std::vector<std::string> environment() const;
  // Runs `pactl <arguments>` against this daemon; its standard output.
  std::string pactl(const std::string& arguments, int* status = nullptr) const;
  // The number of lines `pactl list short <what>` prints ("sink-inputs",
  // "source-outputs", "modules", "clients"); of streams, those of clients only
  // (not the daemon's own remapping).
  std::size_t count(const std::string& what) const;

  // A mono 48 kHz sine of `seconds` made with sox, as a wav file in dir().
  std::string tone(double frequency, double amplitude, double seconds = 60.0) const;
  // `words` spoken by espeak-ng, as a wav file in dir() named `name`.wav.
  std::string speech(const std::string& words, const std::string& name) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool exported_ = false;
  std::string why_;
};

// A child process running `argv` (looked up on PATH), with `extra` "NAME=value"
// entries over this process's environment; killed and reaped when dropped.
class Player {
 public:
  explicit Player(std::vector<std::string> argv, std::vector<std::string> extra = {});
  ~Player() { end(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  pid_t pid() const { return pid_; }
  // Kills and reaps the child now.
  void end();

 private:
  pid_t pid_ = -1;
};

// A copy of the system's paplay in `dir`, named `stem` and this process's id
// ("callplay4711"), so that a process started from it has a name no process
// of another test has. Keep "play" in the stem: the player plays files then.
std::filesystem::path unique_player(const std::filesystem::path& dir, const std::string& stem = "callplay");

// Waits (polling, up to `limit`) until `done` answers true; its last answer.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tesk::testkit
