// A device's audio on its way to a channel thread: the IO procedure copies the
// first channel of each input buffer into a bounded queue of 256 packets
// (never waiting, dropping and counting what does not fit), and the channel
// thread reads the queue and converts what it finds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/src/wake_signal.hpp"
#include "capture/src/macos/conversion.hpp"
#include "platform/src/coreaudio.hpp"

namespace tesk::capture {

using Packet = std::vector<float>;
constexpr std::size_t queue_packets = 256;

// A single-producer, single-consumer queue of packets. The producer (the
// device's IO thread) takes no lock and never waits.
//
// The consumer says how many frames it waits for, and the producer wakes it
// only once that many are queued: a channel that needs a block's worth wakes
// once per block rather than once per device cycle, and still at the very
// packet that completes the block.
class PacketQueue {
 public:
  bool try_push(Packet&& packet);
  // Waits at most `wait` until at least `frames` frames, and one packet at
  // least, are queued. Answers whether a packet is waiting.
  bool wait_for(std::size_t frames, std::chrono::milliseconds wait);
  bool pop_for(Packet& out, std::chrono::milliseconds wait);
  bool try_pop(Packet& out);

 private:
  bool holds(std::size_t frames) const;
  std::array<Packet, queue_packets> slots_;
  std::atomic<std::size_t> head_{0};  // next to read
  std::atomic<std::size_t> tail_{0};  // next to write
  std::atomic<std::uint64_t> pushed_{0};  // frames, written by the producer only
  std::atomic<std::uint64_t> popped_{0};  // frames, written by the consumer only
  std::atomic<std::size_t> wanted_{1};
  std::atomic<bool> armed_{false};  // the consumer waits for `wanted_` frames
  WakeSignal woken_;
};

// What the IO procedure gets as its client data.
struct IoContext {
  PacketQueue queue;
  std::atomic<std::uint64_t> dropped{0};
};

ca::OSStatus io_proc(ca::AudioObjectID device, const ca::AudioTimeStamp* now, const ca::AudioBufferList* input,
                     const ca::AudioTimeStamp* input_time, ca::AudioBufferList* output,
                     const ca::AudioTimeStamp* output_time, void* client);

class Stream {
 public:
  // A converter for `rate`, the queue, and an IO procedure on the device.
  static std::expected<Stream, std::string> open(ca::AudioDeviceID device, double rate,
                                                 std::chrono::milliseconds read_wait = std::chrono::milliseconds(100));
  Stream(Stream&&) noexcept;
  // Releases this stream first, then takes the other's place.
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  ~Stream();

  // Waits for a packet (at most the read wait), then takes every packet that
  // is already waiting; converts them into `out`. Answers the samples appended.
  // With `wanted` (the samples the caller lacks for its next block), the wait
  // goes on until the packets queued carry about that many.
  std::expected<std::size_t, std::string> read(std::vector<std::int16_t>& out, std::size_t wanted = 0);

  ca::AudioDeviceID device() const { return device_; }
  ca::AudioDeviceIOProcID io_proc_id() const { return proc_id_; }
  std::uint64_t dropped() const { return context_->dropped.load(); }
  std::uint64_t dropped_seen = 0;
  std::size_t packets_read() const { return packets_read_; }
  bool started() const { return started_; }
  void mark_started() { started_ = true; }

 private:
  Stream(std::unique_ptr<IoContext> context, ca::AudioDeviceIOProcID id, Converter converter,
         ca::AudioDeviceID device, std::chrono::milliseconds read_wait);
  void release();
  std::unique_ptr<IoContext> context_;
  ca::AudioDeviceIOProcID proc_id_ = 0;
  Converter converter_;
  std::size_t packets_read_ = 0;
  ca::AudioDeviceID device_ = 0;
  bool started_ = false;
  std::chrono::milliseconds read_wait_;
};

}  // namespace tesk::capture
