// The world of a whole call: a private PulseAudio daemon, a call application
// (a shell of its own name whose paplay child plays espeak-ng speech into the
// speakers), the user's voice played into the microphone's source, and the
// checks that compare what the service stand-in decoded with what was played.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <numbers>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/pulse_daemon.hpp"
#include "testkit/service_stand_in.hpp"

extern char** environ;

namespace tesk::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::shell;

// Starts `argv` with the test's environment, its output (standard output and
// error) appended to `output`; -1 when it could not start.
// With `own_group` it leads a process group of its own, which ends whole.
inline pid_t spawn(const std::vector<std::string>& argv, const fs::path& output = {}, bool own_group = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Never the test's own output: a child left behind would hold the runner's pipe open.
  const std::string out = output.empty() ? std::string("/dev/null") : output.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int made = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return made == 0 ? pid : -1;
}

// The exit status of `pid` once it ended within `limit` (128 + signal when
// killed); nothing while it runs.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A child that is killed and reaped when dropped, whatever ended the test.
class Spawned {
 public:
  explicit Spawned(pid_t pid) : pid_(pid) {}
  ~Spawned() { kill(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its exit status once it ended within `limit` (see wait_exit); it is reaped then.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    auto code = wait_exit(pid_, limit);
    if (code) pid_ = -1;
    return code;
  }

 private:
  pid_t pid_;
};

// One spoken phrase of the call: who says it and when it starts.
struct Phrase {
  std::string channel;  // "rep" or "counterpart"
  std::string text;
  double at = 0;        // seconds from the start of the call
};

// Every phrase, alternating between the two sides, one every four seconds:
// long enough apart (more than the segmenter's one second of silence) for
// each phrase to be a turn of its own.
inline std::vector<Phrase> conversation() {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"rep", "Good morning, thank you for taking the time to meet today."},
      {"counterpart", "Hello, happy to talk about the new contract."},
      {"rep", "How many people on your team would use the product?"},
      {"counterpart", "About forty sellers in three different offices."},
      {"rep", "And what budget did you plan for this quarter?"},
      {"counterpart", "We set aside twenty thousand for the first year."},
      {"rep", "Who else takes part in the final decision?"},
      {"counterpart", "Our finance director signs every purchase."},
      {"rep", "Then I will send the proposal by Friday."},
      {"counterpart", "Perfect, we can meet again next week."},
  };
  std::vector<Phrase> out;
  for (std::size_t i = 0; i < lines.size(); ++i) out.push_back({lines[i].first, lines[i].second, 1.0 + 4.0 * double(i)});
  return out;
}

// Reads raw 16-bit mono samples.
inline std::vector<std::int16_t> read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The samples from the first to the last 10 ms that sound (above about -50 dB).
inline std::vector<std::int16_t> trimmed(const std::vector<std::int16_t>& x) {
  auto sounds = [&](std::size_t i) {
    double e = 0;
    for (std::size_t k = i; k < i + 160; ++k) e += double(x[k]) * double(x[k]);
    return e / 160.0 > 100.0 * 100.0;
  };
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i + 160 <= x.size(); i += 160) {
    if (!sounds(i)) continue;
    if (!any) first = i;
    any = true;
    last = i + 160;
  }
  if (!any) return {};
  return std::vector<std::int16_t>(x.begin() + std::ptrdiff_t(first), x.begin() + std::ptrdiff_t(last));
}

// The played signal: each phrase spoken by espeak-ng (kept at 16 kHz for the
// checks) and one track per side at 48 kHz, silent where the other speaks.
class Speech {
 public:
  Speech(const fs::path& dir, std::vector<Phrase> phrases) : dir_(dir), phrases_(std::move(phrases)) {
    fs::create_directories(dir_);
    std::map<std::string, std::string> mixes;
    for (std::size_t i = 0; i < phrases_.size(); ++i) {
      const auto& p = phrases_[i];
      const std::string spoken = (dir_ / ("phrase" + std::to_string(i) + ".wav")).string();
      const std::string placed = (dir_ / ("placed" + std::to_string(i) + ".wav")).string();
      const fs::path reference = dir_ / ("phrase" + std::to_string(i) + ".raw");
      // Distinct voices for the two sides.
      const std::string voice = p.channel == "rep" ? "en-us" : "en-gb";
      shell("espeak-ng -v " + voice + " -s 150 -w '" + spoken + "' '" + p.text + "' 2>/dev/null");
      shell("sox '" + spoken + "' -t raw -r 16000 -e signed -b 16 -c 1 '" + reference.string() + "' 2>/dev/null");
      shell("sox '" + spoken + "' -r 48000 -c 1 -b 16 '" + placed + "' pad " + std::to_string(p.at) + " 2>/dev/null");
      references_.push_back(trimmed(read_raw(reference)));
      mixes[p.channel] += " -v 1 '" + placed + "'";
    }
    const double length = phrases_.empty() ? 1.0 : phrases_.back().at + 5.0;
    for (const char* channel : {"rep", "counterpart"}) {
      const std::string track = (dir_ / (std::string(channel) + ".wav")).string();
      // One silent second under the mix sets its length.
      const std::string floor = (dir_ / (std::string(channel) + "-silence.wav")).string();
      shell("sox -n -r 48000 -c 1 -b 16 '" + floor + "' trim 0 " + std::to_string(length) + " 2>/dev/null");
      shell("sox -m -v 1 '" + floor + "'" + mixes[channel] + " '" + track + "' 2>/dev/null");
      tracks_[channel] = track;
    }
    length_ = length;
  }

  bool made() const {
    for (const auto& r : references_)
      if (r.size() < 16000 / 2) return false;
    return fs::exists(tracks_.at("rep")) && fs::exists(tracks_.at("counterpart"));
  }
  const std::vector<Phrase>& phrases() const { return phrases_; }
  const std::vector<std::int16_t>& reference(std::size_t i) const { return references_[i]; }
  const std::string& track(const std::string& channel) const { return tracks_.at(channel); }
  double length() const { return length_; }

 private:
  fs::path dir_;
  std::vector<Phrase> phrases_;
  std::vector<std::vector<std::int16_t>> references_;
  std::map<std::string, std::string> tracks_;
  double length_ = 0;
};

// ---- the checks against the played signal ----

// The log spectrogram: per 10 ms step, the energy of a 20 ms window at 24
// frequencies from 150 Hz to 3.6 kHz (Goertzel), floored at about -60 dB so
// that silence on either side reads the same.
inline std::vector<std::array<double, 24>> spectrogram(const std::vector<std::int16_t>& x) {
  static const std::array<double, 24> coefficients = [] {
    std::array<double, 24> c{};
    for (std::size_t b = 0; b < c.size(); ++b) {
      const double f = 150.0 * std::pow(3600.0 / 150.0, double(b) / double(c.size() - 1));
      c[b] = 2.0 * std::cos(2.0 * std::numbers::pi * f / 16000.0);
    }
    return c;
  }();
  std::vector<std::array<double, 24>> out;
  for (std::size_t i = 0; i + 320 <= x.size(); i += 160) {
    std::array<double, 24> frame{};
    for (std::size_t b = 0; b < frame.size(); ++b) {
      double s1 = 0, s2 = 0;
      const double c = coefficients[b];
      for (std::size_t k = i; k < i + 320; ++k) {
        const double s0 = double(x[k]) + c * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      const double power = (s1 * s1 + s2 * s2 - c * s1 * s2) / (320.0 * 320.0);
      frame[b] = std::log10(std::max(power, 1.0));
    }
    out.push_back(frame);
  }
  return out;
}

struct Match {
  double score = -1;   // the normalised correlation of the spectrograms, -1 to 1
  std::size_t at = 0;  // where in the audio, in samples
};

// Where the phrase sits best in the audio: the normalised correlation of the
// two log spectrograms at each 10 ms offset.
// The audio is padded with silence at both ends, so that a phrase whose
// first or last sounds a turn's cut left out still lines up.
inline Match find_phrase(const std::vector<std::int16_t>& phrase, const std::vector<std::int16_t>& audio) {
  auto p = spectrogram(phrase);
  std::vector<std::int16_t> padded(phrase.size(), 0);
  padded.insert(padded.end(), audio.begin(), audio.end());
  padded.resize(padded.size() + phrase.size(), 0);
  const auto a = spectrogram(padded);
  Match best;
  if (p.empty() || a.size() < p.size()) return best;
  const double cells = double(p.size() * 24);
  double mean_p = 0;
  for (const auto& f : p)
    for (double v : f) mean_p += v;
  mean_p /= cells;
  double norm_p = 0;
  for (auto& f : p)
    for (double& v : f) {
      v -= mean_p;
      norm_p += v * v;
    }
  for (std::size_t off = 0; off + p.size() <= a.size(); ++off) {
    double sum = 0, squares = 0, dot = 0;
    for (std::size_t k = 0; k < p.size(); ++k)
      for (std::size_t b = 0; b < 24; ++b) {
        const double v = a[off + k][b];
        sum += v;
        squares += v * v;
        dot += v * p[k][b];
      }
    // The mean of the audio's window drops out of the dot product (p sums to 0).
    const double norm_a = squares - sum * sum / cells;
    const double score = (norm_a > 0 && norm_p > 0) ? dot / std::sqrt(norm_a * norm_p) : -1;
    if (score > best.score) best = Match{score, off * 160 > phrase.size() ? off * 160 - phrase.size() : 0};
  }
  return best;
}

// The decoded audio of one side: its turns in turn-number order.
inline std::vector<std::int16_t> channel_audio(const testkit::ServiceStandIn::Seen& seen, const std::string& channel) {
  std::vector<std::int16_t> out;
  for (const auto& [n, turn] : seen.turns)
    if (turn.channel == channel) out.insert(out.end(), turn.samples.begin(), turn.samples.end());
  return out;
}

// Turn numbers from `first` to the highest seen that are missing or not
// confirmed (empty when every number is there).
inline std::vector<std::uint64_t> missing_turns(const testkit::ServiceStandIn::Seen& seen, std::uint64_t first = 1) {
  std::vector<std::uint64_t> out;
  if (seen.turns.empty()) return out;
  const std::uint64_t last = seen.turns.rbegin()->first;
  for (std::uint64_t n = first; n <= last; ++n) {
    auto it = seen.turns.find(n);
    if (it == seen.turns.end() || !it->second.ended || it->second.lost) out.push_back(n);
  }
  return out;
}

// One line per turn, for the record of a failure.
inline std::string describe(const testkit::ServiceStandIn::Seen& seen) {
  std::string out = "connections " + std::to_string(seen.live_connections) + ", turned away " +
                    std::to_string(seen.live_refused) + ", link " + (seen.link_open ? "open" : "down") + "\n";
  for (const auto& [n, t] : seen.turns) {
    out += "turn " + std::to_string(n) + " " + t.channel + " " + t.origin + " starts " + std::to_string(t.starts) +
           (t.ended ? " ended" : " open") + (t.lost ? " lost" : "") + " packets " + std::to_string(t.packets) +
           " ms " + std::to_string(t.samples.size() / 16) + " connections";
    for (auto c : t.connections) out += " " + std::to_string(c);
    out += "\n";
  }
  return out;
}

// Every turn that began has ended, and at least `count` turns ended.
inline bool settled(const testkit::ServiceStandIn::Seen& seen, std::size_t count) {
  std::size_t ended = 0;
  for (const auto& [n, turn] : seen.turns) {
    if (!turn.ended) return false;
    ++ended;
  }
  return ended >= count;
}

// The name the call application runs under: one of this test process's own,
// so that suites running side by side never see two of them (a name the
// process list shows twice is ambiguous).
inline std::string call_app_name() { return "call-" + std::to_string(::getpid()); }

// The call application: a shell under a name of its own that waits for the
// file "go", then plays the counterpart's track through a paplay child.
class CallApp {
 public:
  CallApp(const fs::path& dir, const std::string& name, const std::string& track) : go_(dir / "go") {
    const fs::path shell_copy = dir / name;
    fs::copy_file("/bin/sh", shell_copy, fs::copy_options::overwrite_existing);
    const std::string script = "while [ ! -e '" + go_.string() + "' ]; do sleep 0.05; done; paplay -d speakers '" +
                               track + "'; sleep 300";
    pid_ = spawn({shell_copy.string(), "-c", script}, {}, true);
  }
  ~CallApp() { end(); }
  CallApp(const CallApp&) = delete;
  CallApp& operator=(const CallApp&) = delete;
  pid_t pid() const { return pid_; }
  void go() { std::ofstream(go_) << "go"; }
  void end() {
    if (pid_ <= 0) return;
    // The shell and its paplay child: the process group it leads.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path go_;
  pid_t pid_ = -1;
};

// The user's voice: a paplay of its own name (a copy, so that the process
// list never counts it as the call application) playing into the
// microphone's sink.
class Voice {
 public:
  Voice(const fs::path& dir, const std::string& track) {
    fs::create_directories(dir / "voice");
    const fs::path player = dir / "voice" / "paplay";
    fs::copy_file(fs::canonical(shell_path("paplay")), player, fs::copy_options::overwrite_existing);
    pid_ = spawn({player.string(), "-d", "micsink", track});
  }
  ~Voice() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;
  // Waits until the track has played (up to `limit`).
  bool finished(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    auto code = wait_exit(pid_, limit);
    if (code) pid_ = -1;
    return code.has_value();
  }

 private:
  static std::string shell_path(const std::string& command) {
    std::string path = shell("command -v " + command);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
  }
  pid_t pid_ = -1;
};

}  // namespace tesk::e2e
