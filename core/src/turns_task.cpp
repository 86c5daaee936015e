// The turn task's creation and its loop: one coroutine on a strand of its own
// that serves, in a fixed order of preference, the session's inputs, the live
// socket, the connection attempt, its timers and the two health readers.
#include "core/src/turns_task.hpp"

#include <algorithm>
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.hpp"

namespace tesk::turns {

namespace asio = boost::asio;

namespace {

void warn(const std::string& message) { log::warn(target, message); }
void info(const std::string& message) { log::info(target, message); }

struct InputEvent {
  std::optional<Input> input;  // nothing: every sender is gone
};
// The generation says which socket the frame was read from. Loop::queue drops a frame whose number
// is not the current one, so a late frame of a replaced socket cannot reach the handlers.
struct SocketEvent {
  std::uint64_t generation;
  Frame frame;
};
// Numbered like a socket's frames, so the result of a dropped attempt can be told from that of the
// running one.
struct AttemptEvent {
  std::uint64_t generation;
  Connected outcome;
};
struct ReadingEvent {
  std::optional<health::OutputReading> reading;  // nothing: the readers' channel closed
};
// An empty signal means that the device readers' channel closed.
struct HeadsetEvent {
  std::optional<devices::HeadsetSignal> signal;
};
using Event = std::variant<InputEvent, SocketEvent, AttemptEvent, ReadingEvent, HeadsetEvent>;
using Events = ChannelSender<Event>;

// `early` sees each input as it arrives, before the loop serves it (the loop
// may be stuck in a send meanwhile).
Async<void> forward_inputs(ChannelReceiver<Input> inputs, Events events, std::function<void(const Input&)> early) {
  for (;;) {
    auto next = co_await inputs.recv();
    const bool closed = !next.has_value();
    // This must come before the send, which moves the input away.
    if (next && early) early(*next);
    auto sending = events.send(Event{InputEvent{std::move(next)}});
    const bool taken = co_await std::move(sending);
    // The closing itself has been forwarded as an empty event by now, and that is how the loop
    // learns that no sender is left. A send that is not taken means the loop no longer listens.
    if (closed || !taken) break;
  }
}

Async<void> forward_output(health::OutputReadings readings, Events events) {
  for (;;) {
    auto next = co_await readings.receiver().recv();
    const bool closed = !next.has_value();
    auto sending = events.send(Event{ReadingEvent{std::move(next)}});
    const bool taken = co_await std::move(sending);
    if (closed || !taken) break;
  }
}

Async<void> forward_devices(devices::DeviceReadings readings, Events events) {
  for (;;) {
    auto next = co_await readings.receiver().recv();
    const bool closed = !next.has_value();
    auto sending = events.send(Event{HeadsetEvent{next}});
    const bool taken = co_await std::move(sending);
    if (closed || !taken) break;
  }
}

// Reads the socket until it ends; runs on the loop's strand (one read beside
// the loop's sends).
Async<void> read_socket(std::shared_ptr<LiveSocket> socket, std::uint64_t generation, Events events) {
  for (;;) {
    auto reading = socket->read();
    Frame frame = co_await std::move(reading);
    // Any kind but text and binary ends the reading, but that last frame is still delivered first,
    // so the loop sees how the socket ended.
    const bool over = frame.kind != Frame::Kind::Text && frame.kind != Frame::Kind::Binary;
    auto sending = events.send(Event{SocketEvent{generation, std::move(frame)}});
    const bool taken = co_await std::move(sending);
    if (over || !taken) break;
  }
}

Async<void> attempt(LiveSession live, OrganizationController organization, network::TrustAnchors trust,
                    Timing timing, std::uint64_t generation, Events events,
                    std::shared_ptr<asio::cancellation_signal> signal) {
  // The signal lives as long as the attempt it can cancel.
  auto keep = std::move(signal);
  auto connecting = connect(std::move(live), std::move(organization), std::move(trust), std::move(timing));
  Connected outcome = co_await std::move(connecting);
  auto sending = events.send(Event{AttemptEvent{generation, std::move(outcome)}});
  co_await std::move(sending);
}

// The close handshake within `limit`; past it the socket is cut.
Async<void> close_within(std::shared_ptr<LiveSocket> socket, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // A weak pointer, so that the timer's handler does not keep the socket alive by itself.
  std::weak_ptr<LiveSocket> weak = socket;
  timer.async_wait([weak](boost::system::error_code ec) {
    // The cancel below completes the wait with an error, so a handshake that ended in time does
    // not lead to a drop here.
    if (ec) return;
    if (auto cut = weak.lock()) cut->drop();
  });
  // A failed handshake is not passed on: end() drops the socket after this call whatever the
  // outcome.
  try {
    auto closing = socket->close();
    co_await std::move(closing);
  } catch (const boost::system::system_error&) {
  }
  timer.cancel();
}

// Runs the whole session from one coroutine. The forwarders, the socket reader and the attempt all
// send into one event channel; drain() sorts what has come into a queue per source, and
// serve_one() takes a single item by preference, not by arrival. A handler is awaited to its end
// before the next item is served, so handlers never overlap. Only the `early` callback can run
// while a handler waits on a send, so state a handler keeps across a co_await may have been
// changed by keep_for_resume().
class Loop {
 public:
  Loop(std::unique_ptr<Turns> turns, TurnTaskPorts ports, std::vector<UnreadTurn> unread)
      : t_(std::move(turns)), ports_(std::move(ports)), unread_(std::move(unread)) {}

  Async<void> body(ChannelReceiver<Input> inputs) {
    executor_ = co_await asio::this_coro::executor;
    auto [tx, rx] = channel<Event>();
    events_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
    // An interrupting Finish may sit in the queue while the loop waits on a send. Spilling here
    // puts the held turns on disk without that wait; on_input() spills again for what came in
    // between.
    std::function<void(const Input&)> early = [this](const Input& input) {
      const auto* f = std::get_if<input::Finish>(&input);
      if (f && f->interrupted) keep_for_resume();
    };
    input_forwarder_ = spawn(executor_, forward_inputs(std::move(inputs), *events_, std::move(early)));
    // The hook captures this loop, so end() clears it before the loop goes away.
    t_->stop_readers = [this] { stop_readers(); };
    const Instant started = t_->now();
    heartbeat_next_ = started + interval();
    // The tick starts in the past, so the first upload is due as soon as a socket is open and
    // something is queued.
    upload_tick_ = started;
    for (;;) {
      // While closing, the loop goes on until the service has confirmed everything or the deadline
      // passes. Both held turns and waiting receipts must be gone for an early end.
      if (close_deadline_) {
        const bool nothing_left = t_->held.empty() && t_->waiting_receipts.empty();
        if (nothing_left || t_->now() >= *close_deadline_) break;
      }
      if (ended_) break;
      // Collecting before each serving lets a new input overtake frames and readings that were
      // queued earlier.
      drain();
      auto serving = serve_one();
      const bool served = co_await std::move(serving);
      // Back to the top without waiting, so the end checks run between any two items and the loop
      // sleeps only when nothing is ready.
      if (served) continue;
      auto waiting = wait_for_event(earliest_timer());
      co_await std::move(waiting);
    }
    auto ending = end();
    co_await std::move(ending);
  }

 private:
  // An interval of zero or less puts the next heartbeat a year away, which in effect turns the
  // timer off. Used as it stands, it would be due on every pass.
  Duration interval() const {
    return t_->live.heartbeat_interval.count() > 0 ? t_->live.heartbeat_interval : std::chrono::hours(24 * 365);
  }
  Link& link() { return t_->link; }
  bool socket_open() const { return t_->link.socket != nullptr; }

  // ---- the sources ----

  void drain() {
    while (auto event = events_rx_->try_recv()) queue(std::move(*event));
  }

  void queue(Event event) {
    std::visit(
        [this](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, InputEvent>) inputs_.push_back(std::move(e));
          if constexpr (std::is_same_v<E, SocketEvent>) {
            // Frames count only for the current socket; on_attempt() raises the number when it
            // installs a new one.
            if (e.generation == socket_generation_) frames_.push_back(std::move(e.frame));
          }
          if constexpr (std::is_same_v<E, AttemptEvent>) {
            // Both checks are needed: the number rejects a result from an earlier attempt, the
            // flag one that comes when no attempt is running.
            if (e.generation == attempt_generation_ && attempt_running_) attempts_.push_back(std::move(e.outcome));
          }
          if constexpr (std::is_same_v<E, ReadingEvent>) readings_.push_back(std::move(e));
          if constexpr (std::is_same_v<E, HeadsetEvent>) headsets_.push_back(std::move(e));
        },
        std::move(event));
  }

  // Due once per outage: on_offline() sets files.offline, which makes this empty until a
  // connection clears it. With the link down since second 100 and an offline limit of 30 s, it is
  // due at second 130.
  std::optional<Instant> offline_at() const {
    const auto& l = t_->link;
    if (!l.down_since || l.socket || close_deadline_ || t_->files.offline) return std::nullopt;
    return *l.down_since + t_->timing.offline;
  }
  // Counts from the same down_since as the offline limit, but going offline does not stop it. A
  // session that is closing has its own deadline instead.
  std::optional<Instant> ceiling_at() const {
    const auto& l = t_->link;
    if (!l.down_since || l.socket || close_deadline_) return std::nullopt;
    return *l.down_since + t_->live.inactivity_ceiling;
  }
  // The closing of the session does not hold this back: a new connection may still be needed to
  // send what is held.
  std::optional<Instant> attempt_at() const {
    if (socket_open() || attempt_running_) return std::nullopt;
    return t_->link.next_attempt;
  }
  std::optional<Instant> heartbeat_at() const {
    // A task whose capture is over sends no heartbeats, though its socket may stay open for the
    // uploads.
    if (!socket_open() || t_->capture_over) return std::nullopt;
    return heartbeat_next_;
  }
  std::optional<Instant> upload_at() const {
    if (!socket_open() || !t_->files.has_upload(t_->held)) return std::nullopt;
    return upload_tick_;
  }

  // Shares the upload's tick, so files whose key was missing are tried again at the upload's pace
  // and only while connected.
  std::optional<Instant> unread_at() const {
    if (!socket_open() || unread_.empty()) return std::nullopt;
    return upload_tick_;
  }

  // The nearest of the instants that are set, or nothing when none is. It must list each timer
  // that serve_one() checks: one left out would be served only when some other event happened to
  // wake the loop.
  std::optional<Instant> earliest_timer() const {
    std::optional<Instant> out;
    for (auto at : {offline_at(), ceiling_at(), attempt_at(), heartbeat_at(), close_deadline_, upload_at(),
                    unread_at()}) {
      if (at && (!out || *at < *out)) out = at;
    }
    return out;
  }

  bool due(const std::optional<Instant>& at) const { return at && t_->now() >= *at; }

  // Waits until an event comes (queued) or the instant passes.
  Async<void> wait_for_event(std::optional<Instant> until_at) {
    std::optional<Event> got;
    // With no timer set, only an event can end the wait.
    if (!until_at) {
      auto receiving = events_rx_->recv();
      got = co_await std::move(receiving);
    } else {
      const auto left = *until_at - t_->now();
      // An instant already passed means no wait at all; the loop goes round and serves it.
      if (left.count() > 0) {
        auto receiving = with_timeout(events_rx_->recv(), left);
        auto result = co_await std::move(receiving);
        // A timeout leaves `got` empty. The loop then finds the due timer by itself on the next
        // pass.
        if (result) got = std::move(*result);
      }
    }
    if (got) queue(std::move(*got));
  }

  // Serves the first ready source in the order of preference; false when
  // none is ready.
  Async<bool> serve_one() {
    bool served = true;
    if (!inputs_.empty()) {
      auto e = std::move(inputs_.front());
      inputs_.pop_front();
      auto handling = on_input(std::move(e.input));
      co_await std::move(handling);
    } else if (!frames_.empty() && socket_open()) {
      Frame frame = std::move(frames_.front());
      frames_.pop_front();
      auto handling = on_frame(std::move(frame));
      co_await std::move(handling);
    } else if (!attempts_.empty()) {
      Connected outcome = std::move(attempts_.front());
      attempts_.pop_front();
      // Cleared before the handler runs, since the attempt is over whatever its outcome; while it
      // is set, attempt_at() gives no further try.
      attempt_running_ = false;
      auto handling = on_attempt(std::move(outcome));
      co_await std::move(handling);
    } else if (due(offline_at())) {
      on_offline();
    } else if (due(ceiling_at())) {
      on_ceiling();
    } else if (due(attempt_at())) {
      start_attempt();
    } else if (!readings_.empty()) {
      auto e = std::move(readings_.front());
      readings_.pop_front();
      on_reading(std::move(e.reading));
    } else if (!headsets_.empty()) {
      auto e = headsets_.front();
      headsets_.pop_front();
      on_headset(e.signal);
    } else if (due(heartbeat_at())) {
      // Moved on before the send, so the next beat counts from the start of this one and not from
      // the end of a slow send.
      heartbeat_next_ = t_->now() + interval();
      auto sending = send_heartbeat();
      co_await std::move(sending);
    } else if (due(close_deadline_)) {
      // The end check of the next pass ends the task.
    } else if (due(upload_at()) || due(unread_at())) {
      const Instant began = t_->now();
      // The unread files go first: a turn that reads now joins the upload queue in time for the
      // upload call just below.
      Messages out = read_unread();
      for (auto& m : t_->files.upload(t_->held, t_->highest_ended)) out.push_back(std::move(m));
      // While closing, the tick stays at the present, so the next pass uploads on without a pause.
      // Otherwise the uploads are spaced by upload_step to leave room for live turns.
      upload_tick_ = close_deadline_ ? t_->now() : t_->now() + t_->timing.upload_step;
      auto sending = t_->transmit(std::move(out), began);
      co_await std::move(sending);
    } else {
      frames_.clear();  // frames of a socket that is gone
      served = false;
    }
    co_return served;
  }

  // ---- the handlers ----

  Async<void> on_input(std::optional<Input> input) {
    // With every sender gone no Finish can come any more, so the loop ends without a closing wait.
    if (!input) {
      ended_ = true;
      co_return;
    }
    const Instant began = t_->now();
    if (auto* c = std::get_if<input::Capture>(&*input)) {
      // Audio that arrives after the closing began is dropped, as the segmenters have already been
      // finished.
      if (!close_deadline_) {
        Messages out = t_->capture(std::move(c->event));
        // The time is that of the capture, taken by the sink, not `began`: time spent in the queue
        // therefore counts.
        auto sending = t_->transmit(std::move(out), c->at);
        co_await std::move(sending);
      }
    } else if (std::holds_alternative<input::Start>(*input)) {
      if (!t_->capture_over) begin_health();
      // A repeated Start does nothing when a socket, an attempt or a planned attempt is already
      // there.
      if (!socket_open() && !attempt_running_ && !link().next_attempt) {
        link().next_attempt = began;
        // The offline and ceiling limits run from the first Start too, so a session that never
        // connects still reaches them.
        if (!link().down_since) link().down_since = began;
      }
    } else if (auto* r = std::get_if<input::Receipts>(&*input)) {
      std::vector<WaitingReceipt> pairs;
      // Each message made from one batch carries the time the batch was handed in.
      for (auto& m : t_->receipts(r->receipts)) pairs.emplace_back(std::move(m), r->at);
      auto sending = t_->send_receipts(std::move(pairs), false);
      co_await std::move(sending);
    } else if (std::holds_alternative<input::KeepOpen>(*input)) {
      // A keep-open is not kept for later: without a socket it is logged and dropped.
      if (socket_open() && !close_deadline_) {
        Messages out{keep_open(t_->live)};
        auto sending = t_->transmit(std::move(out), began);
        co_await std::move(sending);
      } else {
        info("turns: keep_open dropped, with no connection or the session ending");
      }
    } else if (auto* f = std::get_if<input::Finish>(&*input)) {
      interrupted_ = interrupted_ || f->interrupted;
      // The number of the last turn given out, or 0 when there was none. With next_turn at 5 this
      // is 4; the check for 0 keeps the unsigned value from wrapping.
      const std::uint64_t last = t_->next_turn == 0 ? 0 : t_->next_turn - 1;
      // Kept until end(), also for a repeated Finish, so that every caller gets its answer.
      dones_.push_back(std::move(f->done));
      if (!close_deadline_) {
        Messages out = t_->segments(Channel::Rep, t_->rep_segmenter.finish());
        for (auto& m : t_->segments(Channel::Counterpart, t_->counterpart_segmenter.finish())) {
          out.push_back(std::move(m));
        }
        // Answered before the transmit, so the caller need not wait on the network for the number.
        f->last.try_send(last);
        // The turns' last packets and those begun since the interruption
        // arrived go to the buffer too, before anything may wait on a send.
        if (f->interrupted) keep_for_resume();
        auto sending = t_->transmit(std::move(out), began);
        co_await std::move(sending);
        // Set after the transmit, so a slow send does not use up the time allowed for
        // confirmations.
        close_deadline_ = t_->now() + t_->timing.close_wait;
        // The uploads need not wait for the rest of the current step.
        upload_tick_ = t_->now();
      } else {
        // A second Finish only gets its number: the segmenters are finished and the deadline stays
        // as it is.
        f->last.try_send(last);
      }
    }
  }

  Async<void> on_frame(Frame frame) {
    const Instant began = t_->now();
    auto text = t_->on_frame(frame);
    if (text) {
      t_->files.last_contact = std::chrono::system_clock::now();
      // The state before answer() is kept so that the steps for a closing run only on the message
      // that brings it, not on those after.
      const bool was_closed = t_->service_closed;
      Messages out = t_->answer(*text);
      const bool closed_now = !was_closed && t_->service_closed;
      if (closed_now) {
        stop_capture();
        const Instant limit = t_->now() + t_->timing.close_wait;
        // A closing by the service never moves the deadline back. With a close_wait of 10 s, a
        // Finish at second 20 set it to 30; a service closing at second 25 would give 35, so 30
        // stays.
        close_deadline_ = close_deadline_ ? std::min(*close_deadline_, limit) : limit;
      }
      auto sending = t_->transmit(std::move(out), began);
      co_await std::move(sending);
      // The refusal is reported after the answers have been handed to the link.
      if (closed_now && t_->close_reason == contract::SessionCloseReason::SignInRevoked) {
        auto refusing = ports_.organization.sign_in_refused();
        co_await std::move(refusing);
      }
    }
    // Handling the frame may have cost the socket, and what was read from it before then must not
    // be served on the next one.
    if (!socket_open()) frames_.clear();
  }

  Async<void> on_attempt(Connected outcome) {
    // The attempt has finished, so there is nothing left to cancel. The callback also raises the
    // attempt number and must not run for a later drop.
    link().drop_pending = nullptr;
    if (outcome.kind == Connected::Kind::Open) {
      if (link().socket) link().socket->drop();
      link().socket = outcome.socket;
      // Raised before the reader starts, so the new socket's frames carry the new number and any
      // of the old one still in the channel become stale.
      ++socket_generation_;
      frames_.clear();
      asio::co_spawn(executor_, read_socket(outcome.socket, socket_generation_, *events_), asio::detached);
      link().attempts = 0;
      link().down_since.reset();
      // Counts the connections. A file turn records the number it was sent on, as
      // keep_for_resume() does.
      ++t_->files.connection;
      if (t_->files.offline) {
        t_->files.offline = false;
        info("turns: the live connection is back from offline");
        if (t_->connection_sink) t_->connection_sink(false);
      }
      heartbeat_next_ = t_->now() + interval();
      // After a connect the order is held turns, then receipts, then a heartbeat. Each send may
      // lose the socket again, so the heartbeat checks for it once more.
      Messages held = t_->everything_held();
      const Instant since = t_->now();
      auto announcing = t_->transmit(std::move(held), since);
      co_await std::move(announcing);
      std::vector<WaitingReceipt> waiting(std::make_move_iterator(t_->waiting_receipts.begin()),
                                          std::make_move_iterator(t_->waiting_receipts.end()));
      // Cleared before the send: the entries have been moved from, and clearing afterwards would
      // also wipe receipts put back while sending.
      t_->waiting_receipts.clear();
      auto resending = t_->send_receipts(std::move(waiting), true);
      co_await std::move(resending);
      if (socket_open() && !t_->capture_over) {
        auto beating = send_heartbeat();
        co_await std::move(beating);
      }
      auto queue = t_->on_disk();
      // Replaced, not extended, so a turn queued before the connection was lost does not stand in
      // the queue twice.
      t_->files.upload_queue.assign(queue.begin(), queue.end());
      upload_tick_ = t_->now();
      if (ports_.sweep) ports_.sweep->sweep.wake();
    } else if (outcome.kind == Connected::Kind::Retry) {
      link().dropped_since(t_->now(), t_->timing);
    } else {
      warn("turns: the service refused the live connection for good: " +
           std::string(contract::log_name(outcome.reason)));
      t_->refused(outcome.reason);
      stop_capture();
      // A refusal for good ends the task with no Finish. This flag makes end() report the reason
      // and keeps it from treating the session as interrupted.
      ended_by_itself_ = true;
      ended_ = true;
    }
  }

  // An interrupted session keeps what the service has not confirmed, so that
  // a resume sends it: the held turns go to the buffer as soon as the
  // interruption reaches the task, not at its end, which a stop (the session
  // controller's bound) may never let come. Turns that were in memory count
  // as sent on this connection, as they were: the upload sends only what
  // comes after, and a confirmation deletes the file.
  void keep_for_resume() {
    // Can run twice for one Finish, from the early callback and from on_input(). Nothing is kept
    // once the service has closed the session or the task has ended on its own.
    if (t_->service_closed || ended_by_itself_ || ended_) return;
    // Listed before the spill, because afterwards a turn moved to a file looks the same as one
    // that was there already, and only the former count as sent.
    std::vector<std::uint64_t> in_memory;
    for (const auto& [turn, h] : t_->held) {
      if (!h.lost && h.in_memory()) in_memory.push_back(turn);
    }
    t_->files.pass_to_buffer(t_->held);
    t_->files.spill(t_->held);
    for (const std::uint64_t turn : in_memory) {
      Held& h = t_->held.at(turn);
      // A turn that did not reach a file stays as it is in memory.
      if (!h.in_file()) continue;
      auto& file = std::get<FileAudio>(h.audio);
      file.connection = t_->files.connection;
      // If 120 packets were spilled, sent becomes 120, so the upload goes on only with packets
      // added later.
      file.sent = file.packets;
      file.announced = true;
      // A turn still open must not count as finished, since more packets and its end are yet to
      // come.
      file.finished = h.ended;
      t_->files.upload_queue.push_back(turn);
    }
  }

  // Tries the left turns whose key was not available again: one that reads
  // now is held as an ended file turn and queued for the upload, one that
  // fails for another reason is lost.
  Messages read_unread() {
    Messages out;
    const auto& buffer = t_->files.buffer();
    // Without a buffer there is nothing to read from, and the list stays as it is.
    if (!buffer) return out;
    std::vector<UnreadTurn> still;
    for (const UnreadTurn& u : unread_) {
      auto read = buffer->read_all(u.turn, u.channel);
      // Only a missing key keeps a file waiting; any other failure is final.
      if (!read && read.error().key_not_available_now()) {
        still.push_back(u);
        continue;
      }
      Held h;
      h.epoch = u.epoch;
      h.channel = u.channel;
      h.origin = contract::TurnOrigin::Buffer;
      h.ended = true;
      if (read) {
        std::uint64_t samples = 0;
        for (const auto& p : *read) samples += p.samples;
        // The packet and sample counts come from the file; nothing counts as sent or announced
        // yet, so the whole turn goes up.
        h.audio = FileAudio{read->size(), samples, 0, 0, false, false};
        t_->held[u.turn] = std::move(h);
        t_->files.upload_queue.push_back(u.turn);
        info("turns: the file of turn " + std::to_string(u.turn) + " left in the folder reads now");
      } else {
        warn("turns: the file of turn " + std::to_string(u.turn) + " left in the folder does not read, declared lost");
        h.audio = FileAudio{};
        t_->held[u.turn] = std::move(h);
        // The turn must be in `held` before it is declared, as declare() gets it by its number.
        if (auto m = t_->files.declare(t_->held, u.turn, contract::TurnLossReason::HoldExceeded)) {
          out.push_back(std::move(*m));
        }
      }
    }
    unread_ = std::move(still);
    // With every left file read or lost, the folder goes with its last file.
    if (unread_.empty()) {
      // Set by new_turns() when it found the first file whose key was missing. It must be cleared
      // before the call below, or the folder would still be marked to keep.
      t_->files.keep_folder = false;
      t_->files.forget_folder_when_empty(t_->held);
    }
    return out;
  }

  void on_offline() {
    warn("turns: the live connection is offline");
    // Keeps offline_at() from firing again in this outage. Attempts go on as planned, and the next
    // open connection clears the flag.
    t_->files.offline = true;
    t_->files.pass_to_buffer(t_->held);
    t_->files.spill(t_->held);
    if (t_->connection_sink) t_->connection_sink(true);
  }

  void on_ceiling() {
    warn("turns: no connection past the ceiling with no contact: the capture stops");
    // The messages this gives are dropped, since the ceiling is reached only with no socket to
    // carry them. The segmenters are finished before capture_over is set.
    t_->segments(Channel::Rep, t_->rep_segmenter.finish());
    t_->segments(Channel::Counterpart, t_->counterpart_segmenter.finish());
    t_->capture_over = true;
    stop_capture();
    ended_by_itself_ = true;
    ended_ = true;
  }

  void start_attempt() {
    // Cleared first, or the timer would still be set once this attempt is over.
    link().next_attempt.reset();
    ++attempt_generation_;
    attempt_running_ = true;
    // Shared between the coroutine and drop_pending, because a cancellation slot is valid only
    // while its signal lives.
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The session, organization and trust are passed as copies: a later retry needs them again.
    auto work = attempt(t_->live, ports_.organization, ports_.trust, t_->timing, attempt_generation_, *events_, signal);
    asio::co_spawn(executor_, std::move(work), asio::bind_cancellation_slot(signal->slot(), asio::detached));
    // Dropping the link drops the attempt: its result no longer counts and
    // its operations are cancelled.
    link().drop_pending = [this, signal] {
      attempt_running_ = false;
      // Raised here as well as at the start, so a result already sent into the channel no longer
      // matches by the time it is sorted.
      ++attempt_generation_;
      signal->emit(asio::cancellation_type::terminal);
    };
  }

  void on_reading(std::optional<health::OutputReading> reading) {
    // The readers' channel closed, so its forwarder has nothing more to bring.
    if (!reading) {
      output_forwarder_.stop();
      return;
    }
    // A reading with no value in it is skipped rather than judged as silence.
    if (close_deadline_ || !*reading) return;
    t_->judge_output((*reading)->active);
  }

  void on_headset(std::optional<devices::HeadsetSignal> signal) {
    if (!signal) {
      device_forwarder_.stop();
      return;
    }
    // Device changes matter only while audio is being captured.
    if (close_deadline_ || t_->capture_over) return;
    info("turns: a default device of the session " + t_->live.session_id + " changed, headset " +
         std::string(audio_test::debug_name(*signal)));
    if (ports_.device_sink) ports_.device_sink(*signal);
  }

  Async<void> send_heartbeat() {
    // Before begin_health() has run, the default states go out.
    health::HealthStates states;
    if (t_->capture_health) states = t_->capture_health->last_judged();
    Messages out{heartbeat(t_->live, states.microphone, states.target)};
    auto sending = t_->transmit(std::move(out), t_->now());
    co_await std::move(sending);
  }

  void begin_health() {
    // One start only: the sources below are moved out of the ports and cannot be started twice.
    if (t_->capture_health) return;
    t_->capture_health.emplace(t_->live.capture_health_threshold);
    if (ports_.output_source) {
      auto source = std::move(*ports_.output_source);
      // A moved-from optional still holds a value, so the reset is what marks the source as taken.
      ports_.output_source.reset();
      auto readings = health::spawn_read_output(executor_, std::move(source));
      output_forwarder_ = spawn(executor_, forward_output(std::move(readings), *events_));
    }
    if (ports_.devices) {
      auto source = std::move(*ports_.devices);
      ports_.devices.reset();
      auto readings = devices::spawn_read_devices(executor_, std::move(source.devices), source.period);
      device_forwarder_ = spawn(executor_, forward_devices(std::move(readings), *events_));
    }
  }

  void stop_readers() {
    output_forwarder_.stop();
    device_forwarder_.stop();
  }

  void stop_capture() {
    // The service's closing, a refusal and the ceiling can all lead here, but the callback is
    // called at most once.
    if (capture_stopped_) return;
    capture_stopped_ = true;
    if (ports_.service_close.stop_capture) ports_.service_close.stop_capture();
  }

  Async<void> end() {
    if (!t_->waiting_receipts.empty()) {
      warn("turns: " + std::to_string(t_->waiting_receipts.size()) +
           " display receipts never went up, with no connection");
    }
    // Taken off the link first, so that nothing run from here on can still send on it.
    auto socket = std::exchange(link().socket, nullptr);
    if (link().drop_pending) {
      // Moved to a local and cleared before the call, so the callback is not destroyed or reached
      // again through the link while it runs.
      auto drop = std::move(link().drop_pending);
      link().drop_pending = nullptr;
      drop();
    }
    if (socket) {
      // The polite close is bounded by close_handshake; the drop below follows in either case.
      auto closing = close_within(socket, t_->timing.close_handshake);
      co_await std::move(closing);
      socket->drop();
    }
    const auto reason = t_->close_reason;
    // For these reasons the audio must not stay on the device. The check comes first, so it wins
    // over keeping an interrupted session for a resume.
    const bool forget = reason == contract::SessionCloseReason::AccessRemoved ||
                        reason == contract::SessionCloseReason::SignInRevoked ||
                        reason == contract::SessionCloseReason::Deleted;
    if (forget) {
      t_->files.forget_buffer(t_->held);
    } else if (interrupted_ && !t_->service_closed && !ended_by_itself_) {
      // An interrupted session keeps what the service has not confirmed, so
      // that a resume sends it.
      t_->files.pass_to_buffer(t_->held);
      t_->files.spill(t_->held);
    }
    // A session ended by its own Finish reports no reason here; only one the service closed, or
    // that ended by itself, does.
    if (t_->service_closed || ended_by_itself_) {
      if (ports_.service_close.close_reason) ports_.service_close.close_reason(reason);
    }
    // Signalled after the socket is closed and the buffer is settled, so whoever waits for it
    // finds the files in their final state.
    for (auto& done : dones_) done.try_send(true);
    dones_.clear();
    stop_readers();
    input_forwarder_.stop();
    // Senders still running, such as the detached socket reader, stop once a send is no longer
    // taken.
    events_rx_->close();
    t_->stop_readers = nullptr;
  }

  std::unique_ptr<Turns> t_;
  TurnTaskPorts ports_;
  Executor executor_;
  // Kept for the loop's whole life; each forwarder, reader and attempt gets a copy.
  std::optional<Events> events_;
  std::optional<ChannelReceiver<Event>> events_rx_;
  Task<void> input_forwarder_, output_forwarder_, device_forwarder_;
  std::deque<InputEvent> inputs_;
  std::deque<Frame> frames_;
  std::deque<Connected> attempts_;
  std::deque<ReadingEvent> readings_;
  std::deque<HeadsetEvent> headsets_;
  std::uint64_t socket_generation_ = 0;
  std::uint64_t attempt_generation_ = 0;
  bool attempt_running_ = false;
  Instant heartbeat_next_{};
  Instant upload_tick_{};
  // Set by the first Finish or by the service's closing. Its presence marks the session as closing
  // throughout the loop, and no code here clears it.
  std::optional<Instant> close_deadline_;
  std::vector<ChannelSender<bool>> dones_;
  // Ends the loop at its next pass, with no wait for confirmations.
  bool ended_ = false;
  // Set together with ended_ on a refusal or the ceiling, but not when the senders have gone.
  bool ended_by_itself_ = false;
  bool capture_stopped_ = false;
  bool interrupted_ = false;
  // Left files whose key was missing. They are not in `held`, so they do not hold up the closing.
  std::vector<UnreadTurn> unread_;
};

// The capture sink of a task: each event becomes an input.
class TaskSink final : public capture::CaptureSink {
 public:
  TaskSink(ChannelSender<Input> sender, TurnTimings timings)
      : sender_(std::move(sender)), timings_(std::move(timings)) {}
  void deliver(capture::CaptureEvent event) override {
    // The time is taken at delivery, on the caller's side, so it does not shift while the event
    // waits for the loop.
    sender_.try_send(Input{input::Capture{std::move(event), timings_.now()}});
  }

 private:
  ChannelSender<Input> sender_;
  TurnTimings timings_;
};

}  // namespace

// Builds the session's state and takes back what an earlier run left on disk. Readable files
// become ended turns ready for upload, unreadable ones become lost turns, and those whose key is
// missing go to `unread`.
std::unique_ptr<Turns> new_turns(const LiveSession& live, TurnTaskPorts& ports, std::vector<UnreadTurn>* unread) {
  std::optional<buffer::SessionBuffer> session_buffer;
  // Without a sweep port there is no buffer, so audio stays in memory only and no left files are
  // looked for.
  if (ports.sweep) session_buffer = buffer::SessionBuffer::of(ports.sweep->root, live);
  auto turns = std::make_unique<Turns>(live, ports.timings, session_buffer);
  // The session is held before its folder is read, so the hold is in place while the files are
  // being taken over.
  if (session_buffer && ports.sweep) turns->active_session.emplace(ports.sweep->sweep.hold(live.session_id));
  if (session_buffer) {
    auto left = buffer::left_turns(ports.sweep->root, live.session_id);
    for (const auto& l : left) {
      Held h;
      h.epoch = l.epoch;
      h.channel = l.channel;
      h.origin = contract::TurnOrigin::Buffer;
      h.ended = true;
      if (l.packets && l.samples) {
        h.audio = FileAudio{*l.packets, *l.samples, 0, 0, false, false};
      } else if (l.error && l.error->key_not_available_now()) {
        // Its key cannot be had now: the file may be sound. It stays where it
        // is and the loop tries it again; no turn is declared lost.
        warn("turns: the file of turn " + std::to_string(l.turn) +
             " left in the folder is kept, its key is not available now");
        turns->files.keep_folder = true;
        // Passed to the loop through the list and not through `held`; a caller that gives no list
        // gets no second try in this task.
        if (unread) unread->push_back(UnreadTurn{l.turn, l.channel, l.epoch});
        continue;
      } else {
        warn("turns: the file of turn " + std::to_string(l.turn) + " left in the folder does not read, declared lost");
        auto removed = session_buffer->remove(l.turn, l.channel);
        if (!removed) {
          warn("turns: the file of turn " + std::to_string(l.turn) + " was not deleted: " +
               std::string(buffer::kind_name(removed.error().kind)));
        }
        h.audio = MemoryAudio{};
        // The turn is held with no audio, only as lost, so its number still has an entry.
        h.lost = contract::TurnLossReason::HoldExceeded;
      }
      turns->held[l.turn] = std::move(h);
    }
    turns->files.files_written = !left.empty();
  }
  turns->card_sink = ports.card_sink;
  turns->notice_sink = ports.notice_sink;
  turns->connection_sink = ports.connection_sink;
  turns->health_sink = ports.health_sink;
  turns->interruption_sink = ports.interruption_sink;
  // Only after all left files are sorted can it be told whether the folder still has anything to
  // keep.
  turns->files.forget_folder_when_empty(turns->held);
  return turns;
}

Async<void> run(std::unique_ptr<Turns> turns, ChannelReceiver<Input> inputs, TurnTaskPorts ports,
                std::vector<UnreadTurn> unread) {
  // The loop lives in this coroutine's frame until body() is done. Its callbacks capture the
  // loop's address, so it must not move.
  auto loop = std::make_unique<Loop>(std::move(turns), std::move(ports), std::move(unread));
  auto running = loop->body(std::move(inputs));
  co_await std::move(running);
}

TurnTask TurnTask::spawn(const Executor& executor, LiveSession live, TurnTaskPorts ports) {
  auto [tx, rx] = channel<Input>();
  std::vector<UnreadTurn> unread;
  auto turns = new_turns(live, ports, &unread);
  // The counter and the timings are copied before the turns and the ports are moved into the
  // coroutine; they let the handle work without touching the loop's state.
  auto counter = turns->next_turn_counter;
  auto timings = ports.timings;
  auto task = tesk::spawn(executor, run(std::move(turns), std::move(rx), std::move(ports), std::move(unread)));
  return TurnTask(std::move(tx), std::move(task), std::move(counter), std::move(timings));
}

TurnTask TurnTask::spawn_upload(const Executor& executor, OrganizationController organization, LiveSession live,
                                std::optional<SweepPort> sweep, network::TrustAnchors trust, TurnTimings timings) {
  TurnTaskPorts ports{std::move(organization), std::move(trust), std::move(timings)};
  ports.sweep = std::move(sweep);
  auto [tx, rx] = channel<Input>();
  std::vector<UnreadTurn> unread;
  auto turns = new_turns(live, ports, &unread);
  // Marks a task that only sends what is left: no health readers and no heartbeats, while
  // attempts, uploads and receipts work as usual.
  turns->capture_over = true;
  auto counter = turns->next_turn_counter;
  auto kept = ports.timings;
  auto task = tesk::spawn(executor, run(std::move(turns), std::move(rx), std::move(ports), std::move(unread)));
  return TurnTask(std::move(tx), std::move(task), std::move(counter), std::move(kept));
}

void TurnTask::send(Input input) const {
  // A handle with no sender drops the input without a sign.
  if (sender_) sender_->try_send(std::move(input));
}

std::shared_ptr<capture::CaptureSink> TurnTask::sink() const {
  // The caller gets a sink in either case, so it needs no null check; this one ignores its events.
  if (!sender_) return std::make_shared<capture::CallbackSink>([](capture::CaptureEvent) {});
  return std::make_shared<TaskSink>(*sender_, timings_);
}

void TurnTask::start() const { send(input::Start{}); }
void TurnTask::keep_open() const { send(input::KeepOpen{}); }

void TurnTask::receipts(std::vector<display::Receipt> receipts) const {
  // An empty batch would only wake the loop for nothing.
  if (receipts.empty()) return;
  send(input::Receipts{std::move(receipts), timings_.now()});
}

// Gives two answers at different times: the last turn number as soon as the loop serves the
// Finish, and `done` only when the task has ended. Each channel has room for its single value, so
// the loop can answer without waiting for a reader.
TurnTask::Finishing TurnTask::finish(bool interrupted) const {
  auto [last_tx, last_rx] = channel<std::uint64_t>(1);
  auto [done_tx, done_rx] = channel<bool>(1);
  send(input::Finish{std::move(last_tx), std::move(done_tx), interrupted});
  return Finishing{std::move(last_rx), std::move(done_rx)};
}

}  // namespace tesk::turns
