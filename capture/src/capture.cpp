/*
 * Starts the capture threads and owns them until they are halted. A start checks microphone
 * access, wraps the sink in a shared Delivery, spawns a thread for each channel with an open step
 * and a run step, and has go_together release them once all have opened. The handle keeps the
 * threads and the same Delivery, through which it tells them to end before joining them.
 */
#include "capture/src/capture.hpp"

#include "capture/src/channels.hpp"
#include "capture/src/macos/microphone.hpp"
#include "capture/src/macos/tap.hpp"

namespace tesk::capture {

CaptureHandle::CaptureHandle(std::vector<std::thread> threads, std::shared_ptr<Delivery> delivery)
    : threads_(std::move(threads)), delivery_(std::move(delivery)) {}

// The capture already held is halted first, because destroying a joinable std::thread terminates
// the program. Without the self-check, assigning a handle to itself would halt its own capture.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    halt();
    threads_ = std::move(other.threads_);
    delivery_ = std::move(other.delivery_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { halt(); }

// The delivery is halted before the joins, so the loops are told to end before this call waits for
// them. Called from a capture thread, it would make that thread join itself.
void CaptureHandle::halt() {
  if (delivery_) delivery_->halt();
  // Taking the threads out of the member leaves a second halt nothing to join.
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
}

void CaptureHandle::stop() {
  halt();
  // The shared state is let go only after the joins, when no capture thread is left running.
  delivery_.reset();
}

namespace {

// The timings are captured by value because the channel's thread outlives this call, and the
// caller's argument may be a temporary.
std::expected<Pending, CaptureError> spawn_rep(const std::shared_ptr<Delivery>& delivery,
                                               const CaptureTimings& timings) {
  return channels::spawn(
      Channel::Rep, delivery, [timings] { return microphone::open(timings); },
      [timings](microphone::Opened opened, const std::shared_ptr<Delivery>& d) {
        microphone::run(std::move(opened), d, timings);
      });
}

}  // namespace

std::expected<CaptureHandle, CaptureError> start(const Target& target, bool output_device,
                                                 std::unique_ptr<CaptureSink> sink, const CaptureTimings& timings) {
  // A blocked microphone fails the start before any thread exists, even though the target's audio
  // could be opened.
  if (microphone_access() == MicrophoneAccess::Blocked)
    return std::unexpected(CaptureError::of(CaptureError::Kind::MicrophoneBlocked));
  auto delivery = std::make_shared<Delivery>(std::move(sink));
  // This copy of the pointer keeps the Process alive for the tap's thread after the caller's
  // Target is gone. It must not be null, since both steps dereference it.
  std::shared_ptr<Process> process = target.process;
  std::vector<std::expected<Pending, CaptureError>> spawned;
  // Rep goes in first, which sets the join order and makes its error the one returned if both
  // channels fail. A failed spawn is stored too, leaving the cleanup of the other channel to
  // go_together.
  spawned.push_back(spawn_rep(delivery, timings));
  spawned.push_back(channels::spawn(
      Channel::Counterpart, delivery,
      [process, output_device, timings] { return tap::open(*process, output_device, timings); },
      [process, timings](tap::Opened opened, const std::shared_ptr<Delivery>& d) {
        tap::run(std::move(opened), *process, d, timings);
      }));
  auto threads = channels::go_together(std::move(spawned));
  if (!threads) return std::unexpected(std::move(threads.error()));
  return CaptureHandle(std::move(*threads), std::move(delivery));
}

// A single channel still passes through go_together, so a microphone that cannot open is reported
// here and not later through the sink.
std::expected<CaptureHandle, CaptureError> start_microphone(std::unique_ptr<CaptureSink> sink,
                                                            const CaptureTimings& timings) {
  if (microphone_access() == MicrophoneAccess::Blocked)
    return std::unexpected(CaptureError::of(CaptureError::Kind::MicrophoneBlocked));
  auto delivery = std::make_shared<Delivery>(std::move(sink));
  std::vector<std::expected<Pending, CaptureError>> spawned;
  spawned.push_back(spawn_rep(delivery, timings));
  auto threads = channels::go_together(std::move(spawned));
  if (!threads) return std::unexpected(std::move(threads.error()));
  return CaptureHandle(std::move(*threads), std::move(delivery));
}

MicrophoneAccess microphone_access() { return permission::microphone_access(); }

std::expected<std::vector<ProcessEntry>, TargetError> running_processes() { return snapshot(); }

}  // namespace tesk::capture
