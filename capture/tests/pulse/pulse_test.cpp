// Captures against a real sound server: a private PulseAudio daemon per test,
// with child processes that play known tones through null sinks, and the
// audio-hardware layer over libpulse behind the capture library.
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "../capture/fixture.hpp"
#include "capture/src/capture.hpp"
#include "platform/src/pulse_hal.hpp"
#include "platform/src/thread_name.hpp"
#include "testkit/pulse_daemon.hpp"

using namespace tesk::capture;
using namespace tesk::capture::testing;
using tesk::testkit::PulseDaemon;
using tesk::testkit::shell;
using Child = tesk::testkit::Player;
using std::chrono::milliseconds;
namespace ca = tesk::coreaudio;

namespace {

CaptureTimings quick() {
  CaptureTimings t;
  t.read_wait = milliseconds(20);
  t.relist = milliseconds(100);
  t.default_check = milliseconds(100);
  return t;
}

std::vector<std::int16_t> last_samples(const std::vector<CaptureEvent>& events, Channel channel, std::size_t blocks) {
  std::vector<const event::Block*> all;
  for (const auto& e : events)
    if (auto* b = std::get_if<event::Block>(&e); b != nullptr && b->channel == channel) all.push_back(b);
  std::vector<std::int16_t> out;
  for (std::size_t i = all.size() > blocks ? all.size() - blocks : 0; i < all.size(); ++i)
    out.insert(out.end(), all[i]->samples.begin(), all[i]->samples.end());
  return out;
}

double rms(const std::vector<std::int16_t>& x) {
  double sum = 0;
  for (auto s : x) sum += double(s) * s;
  return x.empty() ? 0.0 : std::sqrt(sum / double(x.size()));
}

// The frequency from upward zero crossings, at 16 kHz.
// Counted over the sounding 10 ms stretches only: the server hands playback
// over in bursts, and silence fills the gaps to keep the channel on time.
double frequency(const std::vector<std::int16_t>& x) {
  std::size_t ups = 0, sounding = 0;
  for (std::size_t start = 0; start + 160 <= x.size(); start += 160) {
    int peak = 0;
    for (std::size_t i = start; i < start + 160; ++i) peak = std::max(peak, std::abs(int(x[i])));
    if (peak < 300) continue;
    sounding += 160;
    for (std::size_t i = std::max<std::size_t>(start, 1); i < start + 160; ++i)
      if (x[i - 1] < 0 && x[i] >= 0) ++ups;
  }
  return sounding == 0 ? 0.0 : double(ups) * 16000.0 / double(sounding);
}

// The power of one frequency (Goertzel), at 16 kHz.
double power_at(const std::vector<std::int16_t>& x, double f) {
  double w = 2.0 * std::numbers::pi * f / 16000.0, c = 2.0 * std::cos(w), s1 = 0, s2 = 0;
  for (auto v : x) {
    double s0 = double(v) + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

bool has_failed(const std::vector<CaptureEvent>& events) {
  for (const auto& e : events)
    if (std::holds_alternative<event::Failed>(e)) return true;
  return false;
}

// The blocks of a `pactl list` listing (one per object, blank lines between)
// that hold the line `wanted`.
std::vector<std::string> blocks_with(const std::string& listing, const std::string& wanted) {
  std::vector<std::string> found;
  std::istringstream lines(listing);
  std::string block;
  bool hit = false;
  auto close = [&] {
    if (hit) found.push_back(block);
    block.clear();
    hit = false;
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      close();
      continue;
    }
    block += line + "\n";
    if (line.find(wanted) != std::string::npos) hit = true;
  }
  close();
  return found;
}

// The name the process list gives a program (paplay is a link to another).
std::string program_name(const std::string& command) {
  std::string path = shell("command -v " + command);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return std::filesystem::canonical(path).filename().string();
}

class Pulse : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<PulseDaemon>();
    if (!daemon->ready()) GTEST_SKIP() << daemon->why();
    modules = daemon->pactl("list short modules");
    std::string why;
    hal = tesk::pulse::PulseHal::connect(std::chrono::seconds(10), &why, "Tesk test");
    ASSERT_NE(hal, nullptr) << why;
    ca::install_hal_backend(hal.get());
  }
  void TearDown() override {
    ca::install_hal_backend(nullptr);
    hal.reset();
    daemon.reset();
  }
  // Waits until the last `n` blocks of the channel all carry sound.
  bool heard(Channel channel, std::size_t n) {
    return recorded.wait_for([&](const auto& events) {
      auto x = last_samples(events, channel, n);
      if (x.size() < n * 1600) return false;
      for (std::size_t b = 0; b < n; ++b)
        if (rms(std::vector<std::int16_t>(x.begin() + std::ptrdiff_t(b * 1600), x.begin() + std::ptrdiff_t((b + 1) * 1600))) < 1000.0)
          return false;
      return true;
    });
  }
  // Waits until the server lists `n` playback streams.
  void wait_playing(std::size_t n) {
    for (int i = 0; i < 400 && daemon->count("sink-inputs") < n; ++i)
      std::this_thread::sleep_for(milliseconds(25));
    ASSERT_GE(daemon->count("sink-inputs"), n);
    hal->sync();
  }
  Target target_of(int pid, const std::string& name) {
    for (int i = 0; i < 400; ++i) {
      if (auto p = Process::open(std::uint32_t(pid), name)) return Target{std::make_shared<Process>(std::move(*p)), std::uint32_t(pid)};
      std::this_thread::sleep_for(milliseconds(10));
    }
    ADD_FAILURE() << "no target " << name << " at pid " << pid;
    return Target{};
  }
  // Nothing of a stopped capture stays on the server: no recording stream, no
  // module beyond the daemon's own.
  void expect_nothing_left(bool same_modules = true) {
    EXPECT_EQ(hal->streams(), 0u);
    EXPECT_TRUE(tesk::testkit::poll_until([&] { return daemon->count("source-outputs") == 0; }, std::chrono::seconds(10)))
        << daemon->pactl("list short source-outputs");
    if (same_modules) EXPECT_EQ(daemon->pactl("list short modules"), modules);
  }
  // Both channels, with a player that is playing as the target.
  std::optional<CaptureHandle> tap_player(const Child& player) {
    wait_playing(1);
    auto target = target_of(player.pid(), program_name("paplay"));
    if (target.process == nullptr) return std::nullopt;
    auto handle = start(target, false, recorded.sink(), quick());
    if (!handle) {
      ADD_FAILURE() << handle.error().text();
      return std::nullopt;
    }
    return std::move(*handle);
  }
  // Ends a shell and the players it started.
  void end_tree(Child& tree) {
    const std::string children = shell("pgrep -P " + std::to_string(tree.pid()));
    tree.end();
    std::istringstream pids(children);
    for (int pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<tesk::pulse::PulseHal> hal;
  std::string modules;
  Recorded recorded;
};

}  // namespace

TEST_F(Pulse, TheTapRecordsTheTargetAloneWithItsLevelAndFrequency) {
  Child target_player({"paplay", "-d", "speakers", daemon->tone(440, 0.5)});
  Child other_player({"paplay", "-d", "speakers", daemon->tone(1000, 0.5)});
  wait_playing(2);
  auto target = target_of(target_player.pid(), program_name("paplay"));
  ASSERT_NE(target.process, nullptr);
  auto handle = start(target, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  // The server hands over the first audio once the stream runs; silence
  // blocks come before it.
  ASSERT_TRUE(heard(Channel::Counterpart, 15));
  auto x = last_samples(recorded.events(), Channel::Counterpart, 15);
  ASSERT_EQ(x.size(), 15u * 1600u);
  EXPECT_NEAR(frequency(x), 440.0, 15.0);
  // A sine of amplitude 0.5 has an RMS of 0.354 of full scale: 11585.
  EXPECT_NEAR(rms(x), 11585.0, 11585.0 * 0.3);
  EXPECT_LT(power_at(x, 1000.0), power_at(x, 440.0) * 0.001) << "the other process is in the tap";
  EXPECT_FALSE(has_failed(recorded.events()));
  handle->stop();
  expect_nothing_left();
}

// The server renders a sink in steps of the shortest latency its monitor's
// streams ask for: while tapped, the sink renders in 10 ms steps. Beside the
// tap's own stream, one more on the monitor asks for them, and it stays
// corked, so the server sends it nothing to read and throw away.
TEST_F(Pulse, TheTappedSinkRendersIn10msStepsAndTheStreamHoldingThemIsSentNothing) {
  Child player({"paplay", "-d", "speakers", daemon->tone(440, 0.5)});
  auto handle = tap_player(player);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(heard(Channel::Counterpart, 3));

  const auto speakers = blocks_with(daemon->pactl("list sinks"), "Name: speakers");
  ASSERT_EQ(speakers.size(), 1u);
  EXPECT_NE(speakers[0].find("configured 10000 usec"), std::string::npos) << speakers[0];
  const auto ours = blocks_with(daemon->pactl("list source-outputs"), "media.name = \"Tesk");
  ASSERT_EQ(ours.size(), 3u) << "the microphone's, the tap's, and the one holding the sink";
  std::size_t corked = 0, held = 0;
  for (const auto& o : ours) {
    const bool holder = o.find(" 8000Hz") != std::string::npos;
    held += holder ? 1 : 0;
    if (o.find("Corked: yes") != std::string::npos) corked += holder ? 1 : 10;
  }
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(corked, 1u) << "only the stream holding the sink is corked";
  EXPECT_FALSE(has_failed(recorded.events()));
  handle->stop();
  expect_nothing_left();
}

// The loop's thread gets its name without renaming the thread that connects.
TEST(PulseLoop, TheLoopsThreadIsNamedAndTheCallersKeepsItsName) {
  PulseDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << daemon.why();
  auto name_of = [](const std::string& task) {
    std::ifstream in("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  std::string caller_after, why;
  bool connected = false, loop_named = false;
  std::thread caller([&] {
    tesk::platform::set_thread_name("pulse-caller");
    auto hal = tesk::pulse::PulseHal::connect(std::chrono::seconds(10), &why, "Tesk test");
    connected = hal != nullptr;
    caller_after = name_of(std::to_string(::gettid()));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      loop_named = loop_named || name_of(task.path().filename().string()) == "tesk.pulse";
  });
  caller.join();
  ASSERT_TRUE(connected) << why;
  EXPECT_EQ(caller_after, "pulse-caller");
  EXPECT_TRUE(loop_named);
}

TEST_F(Pulse, TheMicrophoneRecordsTheSourceAndFollowsANewDefault) {
  Child first({"paplay", "-d", "micsink", daemon->tone(660, 0.4)});
  Child second({"paplay", "-d", "othermic", daemon->tone(880, 0.4)});
  wait_playing(2);
  auto handle = start_microphone(recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  ASSERT_TRUE(heard(Channel::Rep, 10));
  auto x = last_samples(recorded.events(), Channel::Rep, 10);
  EXPECT_NEAR(frequency(x), 660.0, 15.0);
  EXPECT_NEAR(rms(x), 0.4 * 32767 / std::sqrt(2.0), 0.4 * 32767 / std::sqrt(2.0) * 0.3);

  // A sink's monitor made the default is no microphone: the stream stays.
  daemon->pactl("set-default-source othermic.monitor");
  std::this_thread::sleep_for(milliseconds(1000));  // ten default checks
  recorded.wait_blocks(Channel::Rep, Recorded::blocks_of(recorded.events(), Channel::Rep) + 10);
  EXPECT_NEAR(frequency(last_samples(recorded.events(), Channel::Rep, 10)), 660.0, 15.0)
      << "the microphone followed a monitor";

  daemon->pactl("set-default-source othermic.mic");
  bool followed = recorded.wait_for([](const auto& events) {
    return std::abs(frequency(last_samples(events, Channel::Rep, 10)) - 880.0) < 15.0;
  });
  EXPECT_TRUE(followed) << "the microphone stayed on the old source";
  EXPECT_FALSE(has_failed(recorded.events()));
  handle->stop();
  expect_nothing_left();
}

TEST_F(Pulse, TheTargetExitingEndsTheChannelAsTargetEnded) {
  Child player({"paplay", "-d", "speakers", daemon->tone(440, 0.5)});
  auto handle = tap_player(player);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(recorded.wait_blocks(Channel::Counterpart, 5));
  player.end();
  EXPECT_TRUE(recorded.wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const CaptureEvent& e) { return std::holds_alternative<event::TargetEnded>(e); });
  }));
  EXPECT_FALSE(has_failed(recorded.events()));
  handle->stop();
  expect_nothing_left();
}

TEST_F(Pulse, TheTapFollowsAChildThatStartsPlaying) {
  std::string tone = daemon->tone(440, 0.5);
  std::string shell_name = std::filesystem::canonical("/bin/sh").filename().string();
  // The target plays nothing itself: its child starts playing a moment later.
  Child parent({"/bin/sh", "-c", "sleep 1; paplay -d speakers '" + tone + "'; sleep 60"});
  auto target = target_of(parent.pid(), shell_name);
  ASSERT_NE(target.process, nullptr);
  auto handle = start(target, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  bool heard = recorded.wait_for([](const auto& events) {
    auto x = last_samples(events, Channel::Counterpart, 5);
    return x.size() == 5u * 1600u && std::abs(frequency(x) - 440.0) < 15.0 && rms(x) > 5000.0;
  });
  EXPECT_TRUE(heard) << "the child's playback never reached the tap";
  handle->stop();
  parent.end();
  expect_nothing_left();
}

// Stops that come at once, before the server has made the streams ready,
// leave nothing on it either; for the microphone alone and for both channels.
TEST_F(Pulse, AStopRightAfterTheStartLeavesNothingOnTheServer) {
  Child voice({"paplay", "-d", "micsink", daemon->tone(660, 0.4)});
  Child player({"paplay", "-d", "speakers", daemon->tone(440, 0.5)});
  wait_playing(2);
  auto target = target_of(player.pid(), program_name("paplay"));
  ASSERT_NE(target.process, nullptr);
  struct Case {
    const char* what;
    bool tap;
  };
  for (const Case c : {Case{"the microphone", false}, Case{"both channels", true}}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      Recorded events;
      auto handle = c.tap ? start(target, false, events.sink(), quick()) : start_microphone(events.sink(), quick());
      ASSERT_TRUE(handle.has_value()) << handle.error().text();
      handle->stop();
      expect_nothing_left();
      EXPECT_FALSE(has_failed(events.events()));
    }
  }
}

// The call application's tree plays several streams at once (one tone, two
// tones, a tone beside a stream of digital silence): the tap mixes them on one
// clock, so 5 s of capture give 50 counterpart blocks whatever the number of
// streams, and two tones sound together inside single blocks.
TEST_F(Pulse, SeveralStreamsOfTheTreeMixIntoOneStreamOnTheClock) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> tones;  // frequency, amplitude
  };
  const std::vector<Case> cases{
      {"one tone", {{440, 0.3}}},
      {"two tones", {{440, 0.3}, {1000, 0.3}}},
      {"a tone and a silent stream", {{440, 0.3}, {200, 0.0}}},
  };
  const std::string shell_name = std::filesystem::canonical("/bin/sh").filename().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string script;
    for (const auto& [f, a] : c.tones) script += "paplay -d speakers '" + daemon->tone(f, a) + "' & ";
    Child tree({"/bin/sh", "-c", script + "wait"});
    wait_playing(c.tones.size());
    auto target = target_of(tree.pid(), shell_name);
    ASSERT_NE(target.process, nullptr);
    Recorded events;
    auto handle = start(target, false, events.sink(), quick());
    ASSERT_TRUE(handle.has_value()) << handle.error().text();
    std::this_thread::sleep_for(milliseconds(5000));
    const auto seen = events.events();
    handle->stop();
    EXPECT_NEAR(double(Recorded::blocks_of(seen, Channel::Counterpart)), 50.0, 5.0)
        << "the counterpart ran off the clock";
    EXPECT_FALSE(has_failed(seen));
    auto x = last_samples(seen, Channel::Counterpart, 10);
    ASSERT_EQ(x.size(), 10u * 1600u);
    if (c.tones.size() == 2 && c.tones[1].second > 0) {
      for (std::size_t b = 0; b < 10; ++b) {
        std::vector<std::int16_t> block(x.begin() + std::ptrdiff_t(b * 1600), x.begin() + std::ptrdiff_t((b + 1) * 1600));
        const double low = power_at(block, 440.0), high = power_at(block, 1000.0);
        EXPECT_GT(low, 0.25 * high) << "block " << b << " lacks 440 Hz";
        EXPECT_GT(high, 0.25 * low) << "block " << b << " lacks 1000 Hz";
      }
    } else {
      EXPECT_NEAR(frequency(x), 440.0, 15.0);
      EXPECT_NEAR(rms(x), 0.3 * 32767 / std::sqrt(2.0), 0.3 * 32767 / std::sqrt(2.0) * 0.3);
    }
    end_tree(tree);
    expect_nothing_left();
    ASSERT_TRUE(tesk::testkit::poll_until([&] { return daemon->count("sink-inputs") == 0; }));
  }
}

// A server whose only sources are sinks' monitors has no microphone: the
// server's fallback default source is a monitor, and no input device is
// offered at all.
TEST_F(Pulse, AServerWithOnlySinksHasNoMicrophone) {
  daemon->pactl("unload-module module-remap-source");
  hal->sync();
  const std::string fallback = daemon->pactl("get-default-source");
  ASSERT_NE(fallback.find(".monitor"), std::string::npos) << fallback;
  Child speakers({"paplay", "-d", "speakers", daemon->tone(440, 0.5)});
  wait_playing(1);
  auto handle = start_microphone(recorded.sink(), quick());
  ASSERT_FALSE(handle.has_value()) << "a monitor was recorded as the microphone";
  EXPECT_EQ(handle.error(), CaptureError::of(CaptureError::Kind::NoMicrophone));

  ca::AudioObjectID device = 1;
  std::uint32_t size = sizeof device;
  ca::AudioObjectPropertyAddress a{ca::kAudioHardwarePropertyDefaultInputDevice, ca::kAudioObjectPropertyScopeGlobal,
                                   ca::kAudioObjectPropertyElementMain};
  ASSERT_EQ(hal->get_property_data(ca::kAudioObjectSystemObject, a, 0, nullptr, &size, &device), 0);
  EXPECT_EQ(device, 0u);
  // Of the devices listed, none has an input stream.
  a.mSelector = ca::kAudioHardwarePropertyDevices;
  std::vector<ca::AudioObjectID> devices(64);
  size = std::uint32_t(devices.size() * 4);
  ASSERT_EQ(hal->get_property_data(ca::kAudioObjectSystemObject, a, 0, nullptr, &size, devices.data()), 0);
  devices.resize(size / 4);
  EXPECT_EQ(devices.size(), 3u) << "the three sinks";
  for (auto d : devices) {
    ca::AudioObjectPropertyAddress streams{ca::kAudioDevicePropertyStreams, ca::kAudioObjectPropertyScopeInput,
                                           ca::kAudioObjectPropertyElementMain};
    std::uint32_t n = 0;
    ASSERT_EQ(hal->get_property_data_size(d, streams, 0, nullptr, &n), 0);
    EXPECT_EQ(n, 0u) << "device " << d << " records";
  }
  expect_nothing_left(false);
}
