// The session controller's shared state: the live slot's record and the
// slots behind every copy of the handle. Only the controller's own sources
// include this.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/src/async_mutex.hpp"
#include "base/src/watch.hpp"
#include "core/src/session_controller.hpp"

namespace tesk {

namespace session_state {

// The live slot's record.
struct Live {
  session::LiveSession session;
  std::unique_ptr<RunningCapture> capture;
  std::shared_ptr<SessionTurns> turns;
  display::Display card_display;
  std::optional<call_end::CallEndTask> call_end;
  contract::ColumnTemplate column_template = contract::ColumnTemplate::Sales;
};

}  // namespace session_state

struct SessionController::Shared {
  explicit Shared(SessionPorts p) : ports(std::move(p)), held(watch(false).first) {
    if (ports.buffer_folder) sweep.emplace(*ports.buffer_folder, ports.organization);
  }
  SessionPorts ports;
  std::optional<buffer::BufferSweep> sweep;
  AsyncMutex operation;
  mutable std::mutex live_mutex;
  std::optional<session_state::Live> live;
  mutable std::mutex ended_mutex;
  std::optional<EndedSession> ended;
  mutable std::mutex interrupted_mutex;
  std::optional<session::InterruptedRecord> interrupted;
  mutable std::mutex offered_mutex;
  std::optional<session::OfferedSession> offered;
  mutable std::mutex held_mutex;
  WatchSender<bool> held;
};

}  // namespace tesk
