/*
 * Cuts a channel's 16 kHz samples into equal blocks and keeps its sample count in step with the
 * wall clock. Read samples and made-up silence pass through the same assembler, so they reach the
 * delivery in the order they were pushed. LoopState links the two: take_samples moves its count
 * and last-sample time, and fill_silence compares both with the current time.
 */
#include "capture/src/blocks.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/src/log.hpp"
#include "capture/src/events.hpp"

namespace tesk::capture {

BlockAssembler::BlockAssembler(Channel channel) : channel_(channel) { buffer_.reserve(block_samples); }

// With 1500 samples buffered, a push of 300 takes 100 to complete a block, hands it over and keeps
// the other 200.
void BlockAssembler::push(std::span<const std::int16_t> samples, Delivery& delivery) {
  while (!samples.empty()) {
    std::size_t k = std::min(samples.size(), block_samples - buffer_.size());
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + std::ptrdiff_t(k));
    samples = samples.subspan(k);
    if (buffer_.size() == block_samples) {
      std::vector<std::int16_t> full;
      full.reserve(block_samples);
      // The swap passes the samples on without copying and leaves the buffer empty, with room for
      // a whole block.
      full.swap(buffer_);
      delivery.block(channel_, std::move(full));
    }
  }
}

// The count is in floats, not frames: 960 floats in 2 channels give 480 samples. An incomplete
// last frame is dropped.
std::vector<float> first_channel(const float* interleaved, std::size_t count, std::uint32_t channels) {
  if (channels == 0 || interleaved == nullptr) return {};
  if (channels == 1) return std::vector<float>(interleaved, interleaved + count);
  std::vector<float> out(count / channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels];
  return out;
}

void take_samples(LoopState& loop, std::span<const std::int16_t> samples, Clock::time_point now,
                  BlockAssembler& assembler, Delivery& delivery) {
  assembler.push(samples, delivery);
  // An empty read must not move the last-sample time, or the silence timer would never run out.
  if (!samples.empty()) {
    loop.last_samples = now;
    loop.total += samples.size();
  }
}

std::uint64_t expected_samples(Clock::duration elapsed) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (micros <= 0) return 0;
  // Multiplying before dividing keeps fractions of a second: 2500 µs gives 40 samples. The wide
  // type keeps the product from overflowing.
  unsigned __int128 wide = static_cast<unsigned __int128>(micros) * 16000u / 1000000u;
  if (wide > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(wide);
}

// If samples stopped at 0.5 s with a total of 8000, a call at 0.8 s expects 12800 and adds 4800
// zeros. The last-sample time stays put, so later calls keep filling until real samples arrive.
std::uint64_t fill_silence(LoopState& loop, Clock::time_point now, BlockAssembler& assembler, Delivery& delivery,
                           std::chrono::milliseconds silence_after) {
  if (now - loop.last_samples <= silence_after) return 0;
  std::uint64_t expected = expected_samples(now - loop.start);
  std::uint64_t missing = expected > loop.total ? expected - loop.total : 0;
  // The total takes the whole gap, even beyond the cap: after 5 s, 80000 are counted but 16000
  // pushed, and the rest is not made up later.
  loop.total += missing;
  std::uint64_t zeros = std::min<std::uint64_t>(missing, 16000);
  static const std::vector<std::int16_t> silence(block_samples, 0);
  std::uint64_t left = zeros;
  while (left > 0) {
    std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, block_samples));
    assembler.push(std::span(silence.data(), piece), delivery);
    left -= piece;
  }
  return zeros;
}

// The caller must keep the answer as its next `seen`, or the same drops are reported again. Going
// from 4 to 7 warns of 3.
std::uint64_t report_dropped(Channel channel, std::string_view log_target, std::uint64_t dropped,
                             std::uint64_t seen) {
  if (dropped == seen) return seen;
  log::warn(log_target, std::string(text_of(channel)) + ": " + std::to_string(dropped - seen) +
                            " packets were dropped, the queue was full");
  return dropped;
}

}  // namespace tesk::capture
