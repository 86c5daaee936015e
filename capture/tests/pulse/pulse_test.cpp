// Captures against a real sound server: a private PulseAudio daemon per test,
// with child processes that play known tones through null sinks, and the
// audio-hardware layer over libpulse behind the capture library.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "../capture/fixture.hpp"
#include "capture/src/capture.hpp"
#include "platform/src/pulse_hal.hpp"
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
  void expect_nothing_left() {
    EXPECT_EQ(hal->streams(), 0u);
    std::string outputs;
    for (int i = 0; i < 400; ++i) {
      outputs = daemon->pactl("list short source-outputs");
      if (outputs.empty()) break;
      std::this_thread::sleep_for(milliseconds(25));
    }
    EXPECT_EQ(outputs, "");
    EXPECT_EQ(daemon->pactl("list short modules"), modules);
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

  daemon->pactl("set-default-source othermic.monitor");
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
  wait_playing(1);
  auto target = target_of(player.pid(), program_name("paplay"));
  ASSERT_NE(target.process, nullptr);
  auto handle = start(target, false, recorded.sink(), quick());
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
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
