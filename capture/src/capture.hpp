// The capture library's face. A capture records two channels at once, the
// default microphone (Rep) and the target application's audio (Counterpart),
// each on a thread of its own, and hands 100 ms blocks of 16 kHz mono signed
// 16-bit audio and its events to one sink. Both channels open first and start
// together; if either cannot open, nothing starts and nothing is left behind.
#pragma once

#include <expected>
#include <memory>
#include <thread>
#include <vector>

#include "capture/src/blocks.hpp"
#include "capture/src/channel.hpp"
#include "capture/src/delivery.hpp"
#include "capture/src/errors.hpp"
#include "capture/src/events.hpp"
#include "capture/src/macos/permission.hpp"
#include "capture/src/target.hpp"

namespace tesk::capture {

// A running capture. Halting ends delivery and joins the capture threads;
// dropping the handle halts it. Never halt or stop a capture from its own sink.
class CaptureHandle {
 public:
  CaptureHandle(std::vector<std::thread> threads, std::shared_ptr<Delivery> delivery);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // Sets ended and stopped, then joins the threads in channel order. A second
  // halt only sets the flags again.
  void halt();
  // Halts, then releases the capture's shared state.
  void stop();
  // Threads not yet joined.
  std::size_t threads() const { return threads_.size(); }

 private:
  std::vector<std::thread> threads_;
  std::shared_ptr<Delivery> delivery_;
};

// Captures Rep and Counterpart together. `output_device` false taps the
// target's process tree; true taps everything the system plays except this
// program's own process tree.
std::expected<CaptureHandle, CaptureError> start(const Target& target, bool output_device,
                                                 std::unique_ptr<CaptureSink> sink,
                                                 const CaptureTimings& timings = {});
// Captures Rep alone.
std::expected<CaptureHandle, CaptureError> start_microphone(std::unique_ptr<CaptureSink> sink,
                                                            const CaptureTimings& timings = {});

MicrophoneAccess microphone_access();
std::expected<std::vector<ProcessEntry>, TargetError> running_processes();

}  // namespace tesk::capture
