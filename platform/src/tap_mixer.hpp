// The mix of one process tap: the monitor streams of the tapped sink inputs,
// each delivering 48 kHz mono frames in its own callbacks, mixed into ticks of
// 480 frames (10 ms) on one clock.
//
// A tick takes up to 480 frames from every stream and sums them. It goes out
// as soon as every stream that delivered within the hold (100 ms) holds a
// whole tick, so a stream that delivers in another callback than the others
// is waited for, never counted twice. The clock bounds the waiting: a tick
// is due every 10 ms, and one left waiting for the patience (30 ms) past its
// instant goes out with what there is, padding the streams that fell behind;
// a stream that went quiet stops being waited for once the hold has passed.
// Frames that come early do not bank time: the next tick is never due more
// than 10 ms ahead. So frames out follow the clock however many streams
// there are. While no stream has delivered within the hold the mix is idle:
// nothing is sent, what was left is dropped, and the clock starts afresh with
// the next frames.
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
  // What one stream holds at most (100 ms); older frames make way.
  static constexpr std::size_t most_frames = 10 * tick_frames;

  TapMixer(Now now, Tick tick);

  // Frames of one stream (by its sink input).
  void push(std::uint32_t stream, const float* frames, std::size_t count);
  // A stream that went away: what it held is dropped.
  void remove(std::uint32_t stream);
  // Sends the ticks that can go. Answers when to call again if no frames come
  // before (the patience of the waiting tick runs out), or nothing while idle.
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
