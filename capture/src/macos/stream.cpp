/*
 * Carries audio from the device's IO thread to the thread that calls Stream::read. io_proc copies
 * one channel into a packet and pushes it; read waits on the queue, drains it and converts the
 * packets to 16-bit samples. The two threads share just the IoContext, so the IO procedure must be
 * gone before the context is freed, and release keeps that order.
 */
#include "capture/src/macos/stream.hpp"

#include <algorithm>
#include <cmath>

#include "capture/src/blocks.hpp"
#include "capture/src/macos/properties.hpp"

namespace tesk::capture {

bool PacketQueue::try_push(Packet&& packet) {
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  // Both counters only grow, and their difference is the number of queued packets: tail 300 and
  // head 44 make 256, which is full. The acquire pairs with the release in try_pop, so a slot is
  // reused only after the consumer has emptied it.
  if (tail - head_.load(std::memory_order_acquire) >= queue_packets) return false;
  const std::uint64_t frames = packet.size();
  slots_[tail % queue_packets] = std::move(packet);
  // Raised before tail_, so a consumer that sees the new packet also counts its frames.
  pushed_.store(pushed_.load(std::memory_order_relaxed) + frames);
  tail_.store(tail + 1);
  // Sequentially consistent with the consumer's arming: either it sees this
  // packet, or this sees it waiting.
  if (armed_.load() && holds(wanted_.load(std::memory_order_relaxed)) && armed_.exchange(false)) woken_.release();
  return true;
}

bool PacketQueue::holds(std::size_t frames) const {
  return tail_.load() != head_.load(std::memory_order_acquire) && pushed_.load() - popped_.load() >= frames;
}

bool PacketQueue::wait_for(std::size_t frames, std::chrono::milliseconds wait) {
  if (holds(frames)) return true;
  wanted_.store(frames, std::memory_order_relaxed);
  armed_.store(true);
  // Tested again after arming: a packet pushed between the first test and the arming found nobody
  // waiting and gave no wake-up.
  const bool woken = !holds(frames) && woken_.try_acquire_for(wait);
  // Not woken but disarmed: the producer fired meanwhile, and its token is
  // taken so that it cannot end a later wait early.
  if (!woken && !armed_.exchange(false)) woken_.acquire();
  // After a timeout this can be true with fewer frames than wanted, so the caller still gets what
  // has come so far.
  return tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed);
}

bool PacketQueue::try_pop(Packet& out) {
  std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return false;
  out = std::move(slots_[head % queue_packets]);
  // Leaves an empty vector behind, so the producer's next move into this slot has no old samples
  // to free on the IO thread.
  slots_[head % queue_packets] = Packet{};
  popped_.store(popped_.load(std::memory_order_relaxed) + out.size());
  // Stored last, because it hands the slot back to the producer.
  head_.store(head + 1, std::memory_order_release);
  return true;
}

bool PacketQueue::pop_for(Packet& out, std::chrono::milliseconds wait) {
  return wait_for(1, wait) && try_pop(out);
}

ca::OSStatus io_proc(ca::AudioObjectID, const ca::AudioTimeStamp*, const ca::AudioBufferList* input,
                     const ca::AudioTimeStamp*, ca::AudioBufferList*, const ca::AudioTimeStamp*, void* client) {
  // The output side is ignored.
  if (input == nullptr || input->mNumberBuffers == 0) return 0;
  const ca::AudioBuffer& first = input->mBuffers[0];
  if (first.mNumberChannels == 0 || first.mData == nullptr) return 0;
  auto* context = static_cast<IoContext*>(client);
  // The byte size covers all channels of the buffer: 4096 bytes with 2 channels are 1024 floats,
  // or 512 frames.
  Packet packet = first_channel(static_cast<const float*>(first.mData), first.mDataByteSize / 4, first.mNumberChannels);
  // When the queue is full the new packet is lost and the older ones stay.
  if (!context->queue.try_push(std::move(packet))) context->dropped.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

Stream::Stream(std::unique_ptr<IoContext> context, ca::AudioDeviceIOProcID id, Converter converter,
               ca::AudioDeviceID device, std::chrono::milliseconds read_wait)
    : context_(std::move(context)), proc_id_(id), converter_(std::move(converter)), device_(device),
      read_wait_(read_wait) {}

Stream::Stream(Stream&& other) noexcept
    : dropped_seen(other.dropped_seen),
      context_(std::move(other.context_)),
      proc_id_(other.proc_id_),
      converter_(std::move(other.converter_)),
      packets_read_(other.packets_read_),
      device_(other.device_),
      started_(other.started_),
      read_wait_(other.read_wait_) {
  // Without an id the other stream's release returns at once, so the IO procedure is not destroyed
  // twice.
  other.proc_id_ = 0;
  other.started_ = false;
}

std::expected<Stream, std::string> Stream::open(ca::AudioDeviceID device, double rate,
                                                std::chrono::milliseconds read_wait) {
  auto converter = Converter::create(rate);
  if (!converter) return std::unexpected(converter.error());
  // Kept on the heap because the device holds its raw address as client data; moving a Stream
  // moves the pointer and leaves that address valid.
  auto context = std::make_unique<IoContext>();
  ca::AudioDeviceIOProcID id = 0;
  ca::OSStatus status = ca::AudioDeviceCreateIOProcID(device, &io_proc, context.get(), &id);
  // An id of 0 marks a moved-from stream in release, so it cannot stand for a working one even if
  // the status is 0.
  if (status != 0 || id == 0) {
    if (status == 0) status = ca::kAudioHardwareUnspecifiedError;
    return std::unexpected(call_failed("AudioDeviceCreateIOProcID", status));
  }
  return Stream(std::move(context), id, std::move(*converter), device, read_wait);
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this == &other) return *this;
  // Must come before the members are overwritten, or the old IO procedure's id would be lost and
  // its context freed while the device could still call it.
  release();
  dropped_seen = other.dropped_seen;
  context_ = std::move(other.context_);
  proc_id_ = other.proc_id_;
  converter_ = std::move(other.converter_);
  packets_read_ = other.packets_read_;
  device_ = other.device_;
  started_ = other.started_;
  read_wait_ = other.read_wait_;
  other.proc_id_ = 0;
  other.started_ = false;
  return *this;
}

void Stream::release() {
  if (proc_id_ == 0) return;  // moved from
  // The IO procedure is stopped and destroyed first because it writes into the context through a
  // raw pointer.
  if (started_) ca::AudioDeviceStop(device_, proc_id_);
  ca::AudioDeviceDestroyIOProcID(device_, proc_id_);
  proc_id_ = 0;
  started_ = false;
  // Then the IO context with its queue, then the converter.
  context_.reset();
  converter_ = Converter::empty();
}

Stream::~Stream() { release(); }

std::expected<std::size_t, std::string> Stream::read(std::vector<std::int16_t>& out, std::size_t wanted) {
  packets_read_ = 0;
  std::size_t before = out.size();
  // The device frames that carry `wanted` samples. The converter hands its
  // output over in chunks, so the packet that completes a block may come a
  // little after the count: the packets after it are each read as they come.
  std::size_t frames = 1;
  // With a ratio of 0.5, 1600 wanted samples need 3200 device frames. Requests above 16000 samples
  // count as 16000, and a ratio of 0 leaves the wait at a single frame.
  if (wanted > 0 && converter_.ratio() > 0.0)
    frames = std::size_t(std::ceil(double(std::min<std::size_t>(wanted, 16000)) / converter_.ratio()));
  // A wait that ends with an empty queue is no error; the caller sees 0 samples and packets_read()
  // of 0.
  if (!context_->queue.wait_for(frames, read_wait_)) return 0;
  Packet packet;
  // Takes the whole queue and not just the wanted amount, so `out` can grow by more than `wanted`.
  // If a conversion fails, samples of earlier packets remain in it.
  while (context_->queue.try_pop(packet)) {
    ++packets_read_;
    if (auto r = converter_.convert(packet, out); !r) return std::unexpected(r.error());
  }
  return out.size() - before;
}

}  // namespace tesk::capture
