// The mix of one process tap: the monitor streams of the tapped sink inputs,
// each delivering 48 kHz mono frames in its own callbacks, mixed into ticks of
// 480 frames (10 ms) on one clock.
//
// A tick is due every 10 ms of the clock. It takes up to 480 frames from every
// stream and sums them, so the frames sent follow the clock however many
// streams there are, and a stream that delivers in another callback than the
// others is not counted twice. A due tick waits for the streams that delivered
// within the hold (100 ms) until each holds a whole tick, but never longer than
// the patience (30 ms): a stream that falls behind is padded with silence, one
// that went quiet stops being waited for. When every stream that delivered
// lately holds more than three ticks, the sources run ahead of the clock (a
// burst after a stall, a sink clock a little fast): a tick is sent at once,
// without moving the clock, so the backlog does not grow into latency. While
// no stream has delivered within the hold the mix is idle: nothing is sent,
// what was left is dropped, and the clock starts afresh with the next frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace tesk::pulse {

class TapMixer {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Tick = std::function<void(const float* frames, std::size_t count)>;

  static constexpr std::size_t tick_frames = 480;
  static constexpr std::chrono::milliseconds tick{10};
  static constexpr std::chrono::milliseconds hold{100};
  static constexpr std::chrono::milliseconds patience{30};
  // A tick counts as due this long before its instant, so that frames coming
  // a little early in the cycle go out at once rather than a cycle late.
  static constexpr std::chrono::milliseconds lead{5};
  static constexpr std::size_t backlog_frames = 3 * tick_frames;
  // What one stream holds at most (100 ms); older frames make way.
  static constexpr std::size_t most_frames = 10 * tick_frames;

  TapMixer(Now now, Tick tick);

  // Frames of one stream (by its sink input).
  void push(std::uint32_t stream, const float* frames, std::size_t count);
  // A stream that went away: what it held is dropped.
  void remove(std::uint32_t stream);
  // Sends the ticks that are due. Answers when to call again if nothing comes
  // before (a tick will be due, or its patience will run out), or nothing
  // while idle.
  std::optional<Clock::time_point> pump();

 private:
  struct Input {
    std::vector<float> frames;
    std::size_t read = 0;  // frames before it are used
    Clock::time_point last;
    std::size_t held() const { return frames.size() - read; }
  };
  void send();

  Now now_;
  Tick tick_;
  std::map<std::uint32_t, Input> inputs_;
  std::optional<Clock::time_point> next_;  // the instant the next tick is due
  std::vector<float> mix_;
};

}  // namespace tesk::pulse
