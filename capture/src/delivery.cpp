/*
 * The sink is called with mutex_ held, so halt waits for a delivery under way, and a sink that
 * calls halt from deliver would deadlock.
 */
#include "capture/src/delivery.hpp"

namespace tesk::capture {

Delivery::Delivery(std::unique_ptr<CaptureSink> sink) : sink_(std::move(sink)) {}

void Delivery::block(Channel channel, std::vector<std::int16_t> samples) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  sink_->deliver(event::Block{channel, std::move(samples)});
}

void Delivery::packets(Channel channel, bool flowing) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  sink_->deliver(event::Packets{channel, flowing});
}

void Delivery::end_with(CaptureEvent event) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // Both flags are set before the sink runs, so the capture counts as ended even while its last
  // event is delivered.
  ended_ = true;
  stopped_.store(true, std::memory_order_seq_cst);
  sink_->deliver(std::move(event));
}

void Delivery::halt() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  stopped_.store(true, std::memory_order_seq_cst);
}

}  // namespace tesk::capture
