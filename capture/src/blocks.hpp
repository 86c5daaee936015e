// Cutting converted audio into 100 ms blocks, and the rules every channel loop
// applies after each read: count the samples, fill silence so the channel
// stays on wall-clock time, and report packets the queue had to drop.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "capture/src/channel.hpp"
#include "capture/src/delivery.hpp"

namespace tesk::capture {

using Clock = std::chrono::steady_clock;

// The durations of the channel loops. The defaults are the product's values;
// tests may shorten them.
struct CaptureTimings {
  std::chrono::milliseconds read_wait{100};       // longest wait of one read
  std::chrono::milliseconds silence_after{200};   // no samples for longer: fill silence
  std::chrono::milliseconds default_check{1000};  // how often the microphone follows the default
  std::chrono::milliseconds relist{1000};         // how often the tap relists the process tree
  std::chrono::milliseconds packets_silent{1000}; // no tap packet for this long: not flowing
  std::chrono::milliseconds dead_wait{3000};      // how long a vanished microphone waits for a new default
  std::chrono::milliseconds wait_step{100};       // step of that wait
};

class BlockAssembler {
 public:
  explicit BlockAssembler(Channel channel);
  // Appends samples; hands every full block of 1600 to delivery.block. A
  // partial block is kept for the next push and dropped with the assembler.
  void push(std::span<const std::int16_t> samples, Delivery& delivery);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::int16_t> buffer_;
  Channel channel_;
};

// The first channel of `count` interleaved floats with `channels` channels.
std::vector<float> first_channel(const float* interleaved, std::size_t count, std::uint32_t channels);

// The loop's time accounting.
struct LoopState {
  Clock::time_point start;
  Clock::time_point last_samples;
  std::uint64_t total = 0;  // samples accounted for

  explicit LoopState(Clock::time_point start) : start(start), last_samples(start) {}
};

// Loop rule 1: push what was read, and count it.
void take_samples(LoopState& loop, std::span<const std::int16_t> samples, Clock::time_point now,
                  BlockAssembler& assembler, Delivery& delivery);

// floor(elapsed µs × 16000 / 1,000,000), saturated to 64 bits.
std::uint64_t expected_samples(Clock::duration elapsed);

// Loop rule 2: when no samples came for longer than `silence_after`, add the
// missing zeros (at most one second of them, in pieces of at most one block)
// and move the total to the wall-clock count. Answers the zeros added.
std::uint64_t fill_silence(LoopState& loop, Clock::time_point now, BlockAssembler& assembler, Delivery& delivery,
                           std::chrono::milliseconds silence_after = std::chrono::milliseconds(200));

// Loop rule 3: warns once per change of the dropped-packet counter. Answers
// the new value of `seen`.
std::uint64_t report_dropped(Channel channel, std::string_view log_target, std::uint64_t dropped,
                             std::uint64_t seen);

}  // namespace tesk::capture
