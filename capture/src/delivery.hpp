// The state that every thread of one capture shares with its handle: the sink,
// and whether the capture has ended. Every delivery takes the one mutex, so the
// sink never runs twice at once; the first end event ends the capture for both
// channels, and nothing is delivered after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/src/events.hpp"

namespace tesk::capture {

class Delivery {
 public:
  explicit Delivery(std::unique_ptr<CaptureSink> sink);
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Used by the block assemblers; dropped once ended.
  void block(Channel channel, std::vector<std::int16_t> samples);
  // Used by the tap channel; dropped once ended.
  void packets(Channel channel, bool flowing);
  // TargetEnded or Failed: the first one is delivered and ends the capture;
  // later ones are dropped.
  void end_with(CaptureEvent event);
  // Ends delivery without an event (the handle's halt).
  void halt();
  // Read by the channel loops without the mutex.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<CaptureSink> sink_;
  std::mutex mutex_;
  bool ended_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace tesk::capture
