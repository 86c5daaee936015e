// The turn task: one asynchronous task per live session that owns its turns
// from capture to confirmation and its live connection.
//
//   auto task = turns::TurnTask::spawn(executor, live, std::move(ports));
//   capture.start(task.sink());          // blocks reach the task as inputs
//   task.start();                        // the capture runs: connect
//   task.receipts(display.settle());
//   auto finishing = task.finish();      // last turn number, then done
//   auto last = co_await finishing.last.recv();
//
// The task ends by itself once every sender of its inputs is gone (the
// handle's and the capture sink's), when the service refuses the link for
// good, when the inactivity ceiling passes without a connection, or once a
// finish has nothing left to wait for (or its 2 s have passed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/channel.hpp"
#include "base/src/task.hpp"
#include "core/src/buffer_sweep.hpp"
#include "core/src/devices.hpp"
#include "core/src/health.hpp"
#include "core/src/organization.hpp"
#include "core/src/turns.hpp"

namespace tesk::turns {

// The timings of a turn task, as one value (the program uses the defaults).
using TurnTimings = Timing;

namespace input {
struct Capture {
  capture::CaptureEvent event;
  Instant at;
};
struct Start {};
struct Receipts {
  std::vector<display::Receipt> receipts;
  Instant at;
};
struct KeepOpen {};
// `last` gets the last turn number; `done` is answered (true) when the task
// ends. `interrupted`: the session is interrupted, not ended, so the turns
// the service has not confirmed are kept in the buffer for a resume.
struct Finish {
  ChannelSender<std::uint64_t> last;
  ChannelSender<bool> done;
  bool interrupted = false;
};
}  // namespace input
using Input = std::variant<input::Capture, input::Start, input::Receipts, input::KeepOpen, input::Finish>;

// What the service's close means to the session.
struct ServiceClose {
  // Called at most once: the service closed the session, refused the link
  // for good, or the ceiling passed.
  std::function<void()> stop_capture;
  // Called at the task's end when the service closed the session or the task
  // ended by itself, with the close reason (none after the ceiling).
  std::function<void(std::optional<contract::SessionCloseReason>)> close_reason;
};

using DeviceSink = std::function<void(devices::HeadsetSignal)>;

struct DeviceSource {
  std::shared_ptr<devices::AudioDevices> devices;
  Duration period = std::chrono::seconds(1);
};

// The buffer sweep and the buffer's root folder.
struct SweepPort {
  buffer::BufferSweep sweep;
  std::filesystem::path root;
};

// Everything a turn task is given at creation.
struct TurnTaskPorts {
  OrganizationController organization;
  network::TrustAnchors trust;
  TurnTimings timings;
  ServiceClose service_close;
  InterruptionSink interruption_sink;
  CardSink card_sink;
  NoticeSink notice_sink;
  ConnectionSink connection_sink;
  std::optional<SweepPort> sweep;
  std::optional<health::OutputSource> output_source;
  HealthSink health_sink;
  std::optional<DeviceSource> devices;
  DeviceSink device_sink;
};

// A turn left in the session's folder whose file could not be read for want
// of its key right now: the file may well be sound, so the task tries it
// again with each upload step until it reads (then it is uploaded) or fails
// for another reason (then it is lost).
struct UnreadTurn {
  std::uint64_t turn = 0;
  buffer::Channel channel{};
  std::uint32_t epoch = 0;
};

// Builds the task's state: the session buffer and the sweep's hold, the turns
// left in the session's folder by an earlier run (readable ones as ended file
// turns of origin "buffer", unreadable ones lost and their files removed,
// those whose key is not available now in `unread`), the counters and the
// sinks.
std::unique_ptr<Turns> new_turns(const LiveSession& live, TurnTaskPorts& ports,
                                 std::vector<UnreadTurn>* unread = nullptr);

// The task's body.
Async<void> run(std::unique_ptr<Turns> turns, ChannelReceiver<Input> inputs, TurnTaskPorts ports,
                std::vector<UnreadTurn> unread = {});

class TurnTask {
 public:
  static TurnTask spawn(const Executor& executor, LiveSession live, TurnTaskPorts ports);
  // Only uploads the turns an earlier session left in its folder: no sinks
  // with an effect, no readers, the capture over from the start.
  static TurnTask spawn_upload(const Executor& executor, OrganizationController organization, LiveSession live,
                               std::optional<SweepPort> sweep, network::TrustAnchors trust, TurnTimings timings = {});

  // The capture's sink: each event becomes an input; once the task is gone
  // events are dropped. Runs on the capture threads.
  std::shared_ptr<capture::CaptureSink> sink() const;
  void start() const;
  void keep_open() const;
  // Nothing for an empty list.
  void receipts(std::vector<display::Receipt> receipts) const;
  struct Finishing {
    ChannelReceiver<std::uint64_t> last;
    ChannelReceiver<bool> done;  // true when the task ended; nothing when it was aborted
  };
  Finishing finish(bool interrupted = false) const;
  // Stops the task where it is.
  void abort() const { task_.stop(); }
  const Task<void>& task() const { return task_; }
  std::uint64_t next_turn() const { return next_turn_->load(); }
  // Drops the handle's sender (the task ends once the sink's are gone too).
  void close_inputs() { sender_.reset(); }

 private:
  TurnTask(std::optional<ChannelSender<Input>> sender, Task<void> task,
           std::shared_ptr<std::atomic<std::uint64_t>> next_turn, TurnTimings timings)
      : sender_(std::move(sender)),
        task_(std::move(task)),
        next_turn_(std::move(next_turn)),
        timings_(std::move(timings)) {}
  void send(Input input) const;
  mutable std::optional<ChannelSender<Input>> sender_;
  Task<void> task_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_turn_;
  TurnTimings timings_;
};

}  // namespace tesk::turns
