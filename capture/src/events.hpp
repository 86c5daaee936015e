// What a running capture hands to its sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "capture/src/channel.hpp"

namespace tesk::capture {

// Samples per block: 100 ms of 16 kHz mono.
constexpr std::size_t block_samples = 1600;
constexpr double output_rate = 16000.0;

namespace event {
// A full block: exactly 1600 signed 16-bit samples of 16 kHz mono.
struct Block {
  Channel channel;
  std::vector<std::int16_t> samples;
};
// Only from the counterpart: whether the tap delivers packets.
struct Packets {
  Channel channel;
  bool flowing;
};
// The target ended while the capture ran. Ends the capture.
struct TargetEnded {};
// A running channel cannot go on. Ends the capture.
struct Failed {
  Channel channel;
  std::string detail;
};
}  // namespace event

// In tag order: Block, Packets, TargetEnded, Failed.
using CaptureEvent = std::variant<event::Block, event::Packets, event::TargetEnded, event::Failed>;

// Receives a capture's events, on the capture threads, one at a time. It must
// return quickly and must never halt or stop its own capture.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void deliver(CaptureEvent event) = 0;
};

// A sink around a shared callback.
class CallbackSink final : public CaptureSink {
 public:
  explicit CallbackSink(std::function<void(CaptureEvent)> callback) : callback_(std::move(callback)) {}
  void deliver(CaptureEvent event) override { callback_(std::move(event)); }

 private:
  std::function<void(CaptureEvent)> callback_;
};

}  // namespace tesk::capture
