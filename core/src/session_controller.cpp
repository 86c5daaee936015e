/*
 * Carries one live session from its start to its end or interruption. A start checks the machine,
 * activates the session at the service, then joins a turn task and a capture in the live slot;
 * callbacks from that task come back with the session's id and are dropped when the slot holds
 * another session. The operation lock is held across awaits and keeps starts, ends and
 * interruptions apart, while a short mutex guards each slot. Whoever empties the live slot owns
 * the record and must finish it. After a slot changes, tell_held recomputes the held flag, and it
 * must run with no slot mutex held.
 */
#include "core/src/session_controller.hpp"
#include "core/src/session_state.hpp"

#include <algorithm>
#include <mutex>

#include "base/src/async_mutex.hpp"
#include "base/src/log.hpp"
#include "base/src/random.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/log_upload.hpp"
#include "core/src/turns_task.hpp"

// The file follows the life of a session:
//   1. The controller's state: the slots, the held flag, the operation lock.
//   2. The start: the preconditions, then the start under the lock.
//   3. Activation at the service: the request and its one retry.
//   4. Turning on: turn task, capture, live record, call-end watch, windows.
//   5. Live events: the turn task's sinks, keep-open, continue; the session
//      window's reports are in session_window_reports.cpp.
//   6. End, interrupt, switch: the slot-takers, the finish helpers, the end
//      of a taken session, the interruption, and the close request.
//   7. Resume and the desktop sign-out's open sessions: session_resume.cpp.
//   8. The program's turn tasks.
// The records (the start's answer and input, the activation request and
// answer, the close body) are in session_records.cpp.

namespace tesk {

using njson = nlohmann::json;
using session::LiveSession;
using session_state::Live;

namespace {

constexpr std::string_view target = session_log_target;

// Folds only A to Z, so "App.EXE" equals "app.exe", while bytes outside ASCII must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Which live session an operation may take: any, or the one with that id.
using Which = std::optional<std::string>;

// The tasks a sink starts: each holds its own copy of the controller.
Async<void> run_interrupt(SessionController c, std::string id, session::Interruption i) {
  // The controller and the id are by-value parameters and so live in the coroutine's frame until
  // it ends. The captures of a coroutine lambda would stay in the lambda object, which may be gone
  // by the time the task runs.
  auto running = c.interrupt_of(std::move(id), i);
  co_await std::move(running);
}
Async<void> run_stop_capture(SessionController c, std::string id) {
  auto running = c.stop_capture_of(std::move(id));
  co_await std::move(running);
}
Async<void> run_closed(SessionController c, std::string id, std::optional<contract::SessionCloseReason> reason) {
  auto running = c.closed_by_service(std::move(id), reason);
  co_await std::move(running);
}
Async<void> run_call_ended(SessionController c, std::string id) {
  auto running = c.call_ended_of(std::move(id));
  co_await std::move(running);
}

}  // namespace

// ---------------------------------------------------------------------------
// 1. The controller's state (session_state.hpp)

SessionController::SessionController() : SessionController(SessionPorts{}) {}
// All copies of a controller share this one state, which lives until the last copy is gone; a Weak
// does not prolong it.
SessionController::SessionController(SessionPorts ports) : shared_(std::make_shared<Shared>(std::move(ports))) {}

SessionController::Weak SessionController::weak() const {
  Weak weak;
  weak.shared_ = shared_;
  return weak;
}

// Gives nothing once the last controller is gone. Otherwise the returned copy keeps the state
// alive for as long as the caller holds it.
std::optional<SessionController> SessionController::Weak::lock() const {
  auto shared = shared_.lock();
  if (!shared) return std::nullopt;
  return SessionController(std::move(shared));
}

// The live slot is looked at first. An interruption fills the interrupted slot before it lets go
// of the live mutex, so a reader that finds the live slot emptied by it finds the record in the
// second look. In the opposite order a reader could miss both.
bool SessionController::holds_session() const {
  {
    std::lock_guard lock(shared_->live_mutex);
    if (shared_->live) return true;
  }
  std::lock_guard lock(shared_->interrupted_mutex);
  return shared_->interrupted.has_value();
}

void SessionController::tell_held() const {
  // The mutex covers the computing and the sending together. Without it, a thread that computed an
  // older value could send it after a newer one and leave the watchers with the wrong state.
  std::lock_guard lock(shared_->held_mutex);
  const bool now = holds_session();
  shared_->held.send_if_changed(now);
}

WatchReceiver<bool> SessionController::held_watch() const { return shared_->held.subscribe(); }

// Hands out a copy, so the caller can go on using it after the slot has been emptied or refilled.
std::optional<LiveSession> SessionController::live() const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return std::nullopt;
  return shared_->live->session;
}

std::optional<EndedSession> SessionController::ended() const {
  std::lock_guard lock(shared_->ended_mutex);
  return shared_->ended;
}

std::optional<session::InterruptedRecord> SessionController::interrupted_slot() const {
  std::lock_guard lock(shared_->interrupted_mutex);
  return shared_->interrupted;
}

std::optional<session::OfferedSession> SessionController::offered_slot() const {
  std::lock_guard lock(shared_->offered_mutex);
  return shared_->offered;
}

const std::optional<buffer::BufferSweep>& SessionController::sweep() const { return shared_->sweep; }

// The guard is returned to the caller and the lock lasts as long as that guard lives. Unlike the
// slot mutexes, this lock is meant to be held across a co_await.
Async<AsyncMutex::Guard> SessionController::operation() const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  co_return guard;
}

void SessionController::forget_person() const {
  {
    std::lock_guard lock(shared_->ended_mutex);
    shared_->ended.reset();
  }
  // The id is copied out under the mutex so that the log upload is called with no slot locked. It
  // has to be read before forget_interruption empties the slot.
  std::optional<std::string> interrupted_id;
  {
    std::lock_guard lock(shared_->interrupted_mutex);
    if (shared_->interrupted) interrupted_id = shared_->interrupted->session_id;
  }
  if (interrupted_id) log_upload::SESSIONS_OF_THE_CORE.ended(*interrupted_id);
  forget_interruption();
}

void SessionController::forget_interruption() const {
  {
    std::lock_guard lock(shared_->interrupted_mutex);
    shared_->interrupted.reset();
  }
  {
    // The two slots are emptied under separate locks, one after the other, so no order between the
    // interrupted and the offered mutex has to be kept.
    std::lock_guard lock(shared_->offered_mutex);
    shared_->offered.reset();
  }
  tell_held();
}

// Replaces the live record, or empties the slot when nothing is given. Only the identity and the
// column template are set here, so code that uses the record has to test its turn task and its
// call-end watch first.
void SessionController::put_live(std::optional<LiveSession> live, contract::ColumnTemplate column_template) const {
  {
    std::lock_guard lock(shared_->live_mutex);
    // The old watch is stopped before its record goes, so it does not go on asking about a session
    // that has left the slot.
    if (shared_->live && shared_->live->call_end) shared_->live->call_end->stop();
    shared_->live.reset();
    if (live) {
      shared_->live.emplace();
      shared_->live->session = std::move(*live);
      shared_->live->column_template = column_template;
    }
  }
  tell_held();
}

// ---------------------------------------------------------------------------
// 2. The start

namespace {

// Runs a blocking call on the pool; nothing when it threw.
template <class F>
Async<std::optional<std::invoke_result_t<F&>>> guarded_blocking(F fn) {
  // Failure has two layers for callers: an empty outer optional means the call threw, while an
  // error that fn returned is still inside the value. fn must therefore return something, not
  // void.
  std::optional<std::invoke_result_t<F&>> out;
  try {
    auto running = blocking(std::move(fn));
    out.emplace(co_await std::move(running));
  } catch (...) {
    out.reset();
  }
  co_return out;
}

}  // namespace

Async<std::expected<SessionController::Ready, SessionStart>> SessionController::preconditions(
    std::string app_id) const {
  using S = SessionStartState;
  using Checked = std::expected<Ready, SessionStart>;
  // Wraps a state as the refusing side of the result, so each check below can leave with one line.
  auto answer = [](S state) -> Checked { return std::unexpected(SessionStart::of(state)); };
  const SessionPorts& ports = shared_->ports;
  bool live_now = false;
  {
    std::lock_guard lock(shared_->live_mutex);
    // Only a live session blocks a start. An interrupted one does not, and its record is dropped
    // later, once the new session is on.
    live_now = shared_->live.has_value();
  }
  if (live_now) co_return answer(S::Failed);
  const std::optional<std::string> organization_id = ports.organization.organization_id();
  if (!organization_id) co_return answer(S::Failed);
  const std::optional<CaptureTarget> capture_target = ports.audio_test.capture_of(app_id);
  // Without a known target, a process list or an exclusion port the checks below cannot be made,
  // so the start fails here, before anything on the machine has been touched.
  if (!capture_target || !ports.processes || !ports.exclusion) co_return answer(S::Failed);

  // The application runs.
  auto list = [processes = ports.processes] { return processes->running(); };
  auto listing = guarded_blocking(std::move(list));
  const auto processes = co_await std::move(listing);
  // Empty means the listing threw; the next test handles a listing that returned an error. Both
  // give Failed, but only the second has a text to log.
  if (!processes) co_return answer(S::Failed);
  if (!*processes) {
    log::warn(target, "session: the processes were not read: " + processes->error().text());
    co_return answer(S::Failed);
  }
  const auto& entries = **processes;
  const bool running = std::any_of(entries.begin(), entries.end(), [&](const capture::ProcessEntry& e) {
    return ascii_equal_ignoring_case(e.name, capture_target->process_name);
  });
  if (!running) co_return answer(S::AppNotRunning);

  // The microphone may be used.
  auto reading = ports.microphone.access();
  const MicrophoneAccess access = co_await std::move(reading);
  if (access == MicrophoneAccess::Blocked) co_return answer(S::MicrophoneBlocked);

  // The windows are kept out of screen captures.
  auto checking = checked_state(ports.exclusion);
  const auto state = co_await std::move(checking);
  // A check that did not finish counts as a refusal: the session starts only when the exclusion
  // gave an answer, and that answer was not Refused.
  if (!state) {
    log::warn(target, "session: the capture exclusion check did not finish: panicked");
    co_return answer(S::CaptureExclusionRefused);
  }
  if (*state == CaptureExclusionState::Refused) co_return answer(S::CaptureExclusionRefused);

  // A running audio test gives the devices back.
  auto stopping = ports.audio_test.stop();
  co_await std::move(stopping);
  co_return Checked(Ready{*organization_id, *capture_target});
}

Async<SessionStart> SessionController::start_in(StartInput input) const {
  // The answer for input that does not pass; such a start neither waits for the operation lock nor
  // reaches the service.
  SessionStart answer = SessionStart::of(SessionStartState::Failed);
  if (input_passes(input)) {
    // 2. Held until the answer is ready (the steps under it end early, never
    // this body: a co_return under a held guard is what g++ 12 miscompiles).
    auto locking = shared_->operation.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    auto starting = start_held(std::move(input));
    answer = co_await std::move(starting);
  }
  co_return answer;
}

// Must run under the operation lock, which start_in holds for it. The steps go from what is cheap
// to undo to what is not: once ask has succeeded the service has an open session, so each later
// failure has to request its close.
Async<SessionStart> SessionController::start_held(StartInput input) const {
  using S = SessionStartState;
  auto checking = preconditions(input.app_id);
  const auto ready = co_await std::move(checking);
  if (!ready) co_return ready.error();
  // Drawn once per start, before the request is built, so a repeated attempt in ask carries the
  // same key and not a new one.
  const std::optional<std::string> key = random_token();
  if (!key) co_return SessionStart::of(S::Failed);

  ActivationRequest request{*key,          input.app_id,          input.crm_record,
                            input.column_template, input.folder_choice, input.meeting_context};
  rest::Segments route{"organizations", ready->organization_id, "sessions"};
  auto asking = ask(std::move(route), std::move(request), false);
  const auto body = co_await std::move(asking);
  if (!body) co_return body.error();

  const LiveSession live = body->live_session(ready->organization_id);
  // Read a second time because the person may have chosen another organization during the await.
  // The session belongs to the one it was opened for, so it is closed with last turn 0 and never
  // turned on; its log mark has not begun yet, so none is ended.
  const std::optional<std::string> chosen = shared_->ports.organization.organization_id();
  if (!chosen || *chosen != live.organization_id) {
    // The organization changed while the service answered.
    auto closing = request_close(false, 0, live);
    co_await std::move(closing);
    co_return SessionStart::of(S::Failed);
  }
  auto turning = turn_on(live, ready->target, body->column_template);
  const auto on = co_await std::move(turning);
  // By now turn_on has begun the session's log mark and the service holds the session open, so
  // both are undone here before its error is returned.
  if (!on) {
    auto closing = request_close(false, 0, live);
    co_await std::move(closing);
    log_upload::SESSIONS_OF_THE_CORE.ended(live.session_id);
    co_return on.error();
  }
  // Only a successful start drops the interrupted record; after a failed one the earlier session
  // is still there to resume. The new live record is already in its slot, so the held flag stays
  // true throughout.
  forget_interruption();
  co_return SessionStart::of(S::Started);
}

// ---------------------------------------------------------------------------
// 3. Activation at the service

Async<std::expected<ActivationBody, SessionStart>> SessionController::ask(rest::Segments route,
                                                                          ActivationRequest request,
                                                                          bool resume) const {
  using S = SessionStartState;
  using Kind = RequestError::Kind;
  // Built once, so both attempts send identical JSON.
  const njson body = request.to_json();
  // The result for whatever no branch below claims: an unlisted refusal, an unexpected status, or
  // a complete 201 whose body cannot be read.
  std::expected<ActivationBody, SessionStart> out = std::unexpected(SessionStart::of(S::Failed));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // send takes the body over, so each attempt gets its own copy.
    std::optional<njson> sent_body = body;
    auto sending = shared_->ports.organization.send("POST", route, std::move(sent_body));
    const rest::Sent sent = co_await std::move(sending);
    bool unreachable = false;
    if (!sent) {
      const RequestError& error = sent.error();
      if (error.kind == Kind::Unreachable) {
        unreachable = true;
      } else if (error.kind == Kind::Refused && !resume &&
                 (error.reason == contract::RefusalReason::ContractVersionOutsideWindow ||
                  error.reason == contract::RefusalReason::NoIndexedDocument ||
                  error.reason == contract::RefusalReason::Suspended ||
                  error.reason == contract::RefusalReason::FolderRequired)) {
        // These four reasons reach the person as a refusal, and only for a new session; on a
        // resume the same refusals stay Failed.
        out = std::unexpected(SessionStart::refused(error.reason));
      }
    } else if (sent->status == 201) {
      // The session may exist at the service although its answer was cut off, so this counts as
      // unreachable and the same request is sent again.
      if (sent->broke_off) {
        unreachable = true;
      } else if (auto read = ActivationBody::read(sent->body)) {
        out = std::move(*read);
      }
    } else if (resume && (sent->status == 404 || sent->status == 409)) {
      // Only a resume names an existing session, so only there do 404 and 409 mean that it can no
      // longer be continued.
      out = std::unexpected(SessionStart::of(S::Gone));
    }
    // Any definite answer ends the loop. If attempt 1 is unreachable and attempt 2 gives a
    // readable 201, the start succeeds; if both are unreachable, the next line sets Unreachable.
    if (!unreachable) break;
    if (attempt == 2) out = std::unexpected(SessionStart::of(S::Unreachable));
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// 4. Turning on

namespace {

SessionStart answer_of_start_error(const StartError& error) {
  using S = SessionStartState;
  // The error is either about finding the application or about the audio devices. std::get below
  // relies on that: it throws when the variant holds anything but a CaptureError.
  if (const auto* t = std::get_if<capture::TargetError>(&error.error)) {
    switch (t->kind) {
      case capture::TargetError::Kind::NotRunning: return SessionStart::of(S::AppNotRunning);
      case capture::TargetError::Kind::Ambiguous: return SessionStart::of(S::AppAmbiguous);
      default: return SessionStart::of(S::Failed);
    }
  }
  const auto& c = std::get<capture::CaptureError>(error.error);
  using K = capture::CaptureError::Kind;
  // Format and device errors look alike on both channels, so the channel decides whether the
  // microphone or the application's audio is named.
  const bool rep = c.channel == capture::Channel::Rep;
  switch (c.kind) {
    case K::MicrophoneBlocked: return SessionStart::of(S::MicrophoneBlocked);
    case K::NoMicrophone: return SessionStart::of(S::NoMicrophone);
    case K::MicrophoneInUse: return SessionStart::of(S::MicrophoneInUse);
    case K::AudioServiceStopped: return SessionStart::of(S::AudioServiceStopped);
    case K::TargetLost: return SessionStart::of(S::AppNotRunning);
    case K::FormatRefused:
    case K::Device: return SessionStart::of(rep ? S::MicrophoneFailed : S::AppAudioFailed);
    default: return SessionStart::of(S::Failed);
  }
}

SessionDuration duration_of(std::chrono::nanoseconds d) {
  // A negative span becomes zero before the cast to unsigned, where it would turn into a huge
  // number. 1'500'000'000 ns gives 1 s and 500'000'000 ns.
  const auto n = std::max<std::int64_t>(0, d.count());
  return SessionDuration{std::uint64_t(n / 1'000'000'000), std::uint32_t(n % 1'000'000'000)};
}

// The service's session time plus the time since activation, added as
// seconds and nanoseconds (the sum of two nanosecond counts can overflow); a
// service time too long to hold shows as the longest time.
SessionDuration session_time_after(std::chrono::nanoseconds service, std::chrono::nanoseconds elapsed) {
  if (service == std::chrono::nanoseconds::max()) {
    return SessionDuration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  }
  const SessionDuration a = duration_of(service);
  const SessionDuration b = duration_of(elapsed);
  // For 59.7 s plus 0.6 s this first gives 59 s and 1'300'000'000 ns, and the carry below makes it
  // 60 s and 300'000'000 ns. Each nanosecond part is under one billion, so the sum fits 32 bits
  // and one carry is enough.
  SessionDuration out{a.seconds + b.seconds, a.nanos + b.nanos};
  if (out.nanos >= 1'000'000'000) {
    out.nanos -= 1'000'000'000;
    ++out.seconds;
  }
  return out;
}

}  // namespace

// Builds the session in dependency order: the capture needs the turn task's sink, and the live
// record needs both. On failure it aborts the task and leaves the live slot untouched; closing the
// session at the service is the caller's part.
Async<std::expected<void, SessionStart>> SessionController::turn_on(LiveSession live, CaptureTarget capture_target,
                                                                    contract::ColumnTemplate column_template) const {
  const SessionPorts& ports = shared_->ports;
  std::expected<void, SessionStart> out = std::unexpected(SessionStart::of(SessionStartState::Failed));
  // 1. The session mark of the log upload.
  log_upload::SESSIONS_OF_THE_CORE.began(live.organization_id, live.session_id);
  // 2. The turn task.
  std::shared_ptr<SessionTurns> turns;
  // Without this port no task exists, the capture below is not tried and the start ends as Failed.
  if (ports.spawn_turns) {
    TurnTaskSpec spec{ports.organization, live, shared_->sweep, capture_target, ports.outputs,
                      ports.output_interval, ports.devices, ports.device_interval};
    const std::string& id = live.session_id;
    // The task's hooks hold the controller weakly: the live record holds the task.
    spec.stop_capture = [w = weak(), id] {
      if (auto c = w.lock()) c->spawn_task(run_stop_capture(*c, id));
    };
    spec.closed = [w = weak(), id](std::optional<contract::SessionCloseReason> reason) {
      if (auto c = w.lock()) c->spawn_task(run_closed(*c, id, reason));
    };
    // Every sink is bound to this session's id, so an event that arrives late cannot reach a
    // session started afterwards.
    spec.interruption_sink = interruption_sink(id);
    spec.card_sink = card_sink(id);
    spec.notice_sink = notice_sink(id);
    spec.connection_sink = connection_sink(id);
    spec.health_sink = health_sink(id);
    spec.device_sink = device_sink(id);
    turns = ports.spawn_turns(std::move(spec));
  }
  // 3-4. The capture into the task's sink, on the blocking pool.
  std::optional<std::expected<std::unique_ptr<RunningCapture>, StartError>> started;
  if (turns && ports.capture) {
    // The lambda owns copies of all it uses, because it runs on a pool thread while this coroutine
    // is suspended.
    auto start = [capture = ports.capture, capture_target, sink = turns->sink()] {
      return capture->start(capture_target, sink);
    };
    auto starting = guarded_blocking(std::move(start));
    started = co_await std::move(starting);
  }
  // An empty `started` means the capture was not tried or threw, and the prepared Failed stands.
  // An error inside it is logged and mapped to a more exact answer.
  if (!started || !*started) {
    if (started) {
      log::warn(target, "session: the capture did not start: " + started->error().debug());
      out = std::unexpected(answer_of_start_error(started->error()));
    }
    if (turns) turns->abort();
  } else {
    SessionDuration session_time;
    {
      // 5-9. The live record, Start, the session time.
      std::lock_guard lock(shared_->live_mutex);
      {
        std::lock_guard ended_lock(shared_->ended_mutex);
        shared_->ended.reset();
      }
      shared_->live.emplace();
      Live& record = *shared_->live;
      record.session = live;
      record.capture = std::move(**started);
      record.turns = turns;
      record.column_template = column_template;
      // Started only when the record stands in the slot: the sinks drop events of a session they
      // do not find there, so anything shown earlier would be lost.
      turns->start();
      // 7. The call-end watch of this session.
      if (ports.microphones && ports.tasks) {
        record.call_end = call_end::CallEndTask::spawn(ports.tasks, ports.microphones, capture_target.process_name,
                                                       ports.call_end_interval, ports.call_end_grace,
                                                       call_end_sink(live.session_id));
      }
      // Activation lies some time back, because the capture had to start in between. This span is
      // added so that the window's clock does not begin behind.
      const auto elapsed = std::chrono::steady_clock::now() - live.started;
      session_time = session_time_after(live.session_time, elapsed);
    }
    // 10. The held flag, then the windows last.
    tell_held();
    if (ports.windows) {
      ports.windows->show_session(session_time, column_template);
      auto reading = ports.windows->session_monitor();
      session_window_monitor(co_await std::move(reading));
    }
    out = {};
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// 5. Live events

namespace {

// An empty `which` accepts any live session; an id accepts only its own.
bool is_which(const Live& live, const Which& which) { return !which || live.session.session_id == *which; }

// Question belongs to every template; the other columns belong to one side only. Pain passes for
// Sales and fails elsewhere, Idea the other way round. Any template that is not Sales gets the
// second set.
bool column_belongs(contract::Column column, contract::ColumnTemplate column_template) {
  using C = contract::Column;
  if (column == C::Question) return true;
  if (column_template == contract::ColumnTemplate::Sales) {
    return column == C::Objection || column == C::Competitor || column == C::Pain;
  }
  return column == C::Concern || column == C::Idea || column == C::NextStep;
}

}  // namespace

// The live slot as the live events and the ends reach it: every look at
// the record, and every emptying of the slot, goes through these.
struct SessionController::Slots {
  // Runs `f` on the live record when it is this session's; the port calls
  // come after the slot is released.
  template <class F>
  static bool with_same_session(const SessionController& c, const std::string& session_id, F f) {
    // `f` runs with the live mutex held, so it must stay short and must not call anything that
    // locks the slot again, such as live() or tell_held(). A false result means either a different
    // session or a false from `f`.
    std::lock_guard lock(c.shared_->live_mutex);
    if (!c.shared_->live || c.shared_->live->session.session_id != session_id) return false;
    return f(*c.shared_->live);
  }
  static std::optional<Live> take_live(const SessionController& c, const Which& which);
  static std::optional<Live> take_from_slot(const SessionController& c, const Which& which,
                                            session::Interruption interruption);
};

void SessionController::spawn_task(Async<void> work) const {
  const Executor& ex = shared_->ports.tasks;
  // Without an executor the work is dropped and never runs, so nothing may depend on a spawned
  // task having happened.
  if (ex) (void)spawn(ex, std::move(work));
}

// The sinks hold the controller weakly: the live record holds the turn task
// that holds them, and once every other copy went there is no session to reach.
turns::CardSink SessionController::card_sink(std::string session_id) const {
  return [w = weak(), session_id](const turns::Card& card) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    bool show = false;
    std::optional<contract::Column> foreign;
    // Checking the template and recording the card happen in one hold of the lock, so the session
    // cannot change in between. The log line and the window call follow after it is released,
    // using the two locals.
    Slots::with_same_session(c, session_id, [&](Live& live) {
      if (!column_belongs(card.column, live.column_template)) {
        foreign = card.column;
        return false;
      }
      // Recorded before the window is asked to show it, so that an end right after this still
      // finds the card and settles a receipt for it.
      live.card_display.add_card(card.card_id);
      show = true;
      return true;
    });
    if (foreign) {
      log::warn(target, "session: the card " + card.card_id + " of the column " +
                            std::string(contract::to_text(*foreign)) +
                            " is of no column of the session's template, dropped");
    }
    if (show && c.shared_->ports.windows) {
      CardShown shown{card.card_id, card.column, card.suggestion_state, card.suggestion,
                      std::nullopt};
      if (card.provenance) shown.provenance = card.provenance->to_json();
      c.shared_->ports.windows->show_card(shown);
    }
  };
}

turns::NoticeSink SessionController::notice_sink(std::string session_id) const {
  return [w = weak(), session_id](const turns::Notices& notices) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    const bool taken = std::find(notices.notices.begin(), notices.notices.end(),
                                 contract::NoticeKind::SessionTaken) != notices.notices.end();
    // One SessionTaken notice outweighs the rest of the batch: the session is interrupted and none
    // of the notices is shown.
    if (taken) {
      // Needs a task of its own, because the interruption waits for the operation lock and then
      // for the very turn task that is calling this sink.
      c.spawn_task(run_interrupt(c, session_id, session::Interruption::SessionTaken));
      return;
    }
    if (Slots::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_notices(notices.to_json());
    }
  };
}

turns::ConnectionSink SessionController::connection_sink(std::string session_id) const {
  return [w = weak(), session_id](bool offline) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    // The callback only answers true, so this asks nothing more than whether the session is still
    // the live one; a report from an earlier session ends here.
    if (Slots::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_connection(offline);
    }
  };
}

turns::HealthSink SessionController::health_sink(std::string session_id) const {
  return [w = weak(), session_id](const health::HealthStates& states) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    if (Slots::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_capture_health(states.target, states.microphone);
    }
  };
}

std::function<void(audio_test::HeadsetSignal)> SessionController::device_sink(std::string session_id) const {
  return [w = weak(), session_id](audio_test::HeadsetSignal signal) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    if (Slots::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_device_change(std::string(audio_test::wire_text(signal)));
    }
  };
}

turns::InterruptionSink SessionController::interruption_sink(std::string session_id) const {
  return [w = weak(), session_id](session::Interruption interruption) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    c.spawn_task(run_interrupt(c, session_id, interruption));
  };
}

// Connects the call-end watch to the session: ask shows the question with its remaining time,
// withdraw takes it away, and close ends the session. Only close is spawned, since it has to wait
// for the operation lock.
call_end::CallEndSink SessionController::call_end_sink(std::string session_id) const {
  call_end::CallEndSink sink;
  // Weakly, as the other sinks: the live record holds the call-end watch.
  sink.ask = [w = weak(), session_id](call_end::Clock::duration grace) {
    if (auto c = w.lock()) c->show_call_end_of(session_id, std::chrono::duration_cast<std::chrono::nanoseconds>(grace));
  };
  sink.withdraw = [w = weak(), session_id] {
    if (auto c = w.lock()) c->show_call_end_of(session_id, std::nullopt);
  };
  sink.close = [w = weak(), session_id] {
    if (auto c = w.lock()) c->spawn_task(run_call_ended(*c, session_id));
  };
  return sink;
}

void SessionController::show_call_end_of(const std::string& session_id,
                                         std::optional<std::chrono::nanoseconds> grace) const {
  if (!Slots::with_same_session(*this, session_id, [](Live&) { return true; }) || !shared_->ports.windows) return;
  std::optional<SessionDuration> shown;
  // Without a grace `shown` stays empty, and the window takes that as the question being
  // withdrawn.
  if (grace) shown = duration_of(*grace);
  shared_->ports.windows->show_call_end(shown);
}

void SessionController::keep_open() const {
  std::lock_guard lock(shared_->live_mutex);
  if (shared_->live && shared_->live->turns) shared_->live->turns->keep_open();
}

void SessionController::continue_session() const {
  bool withdrawn = false;
  {
    std::lock_guard lock(shared_->live_mutex);
    // The watch decides whether there was a question to withdraw. The window is told only then,
    // and only after the live mutex has been released.
    if (shared_->live && shared_->live->call_end) withdrawn = shared_->live->call_end->continue_session();
  }
  if (withdrawn && shared_->ports.windows) shared_->ports.windows->show_call_end(std::nullopt);
}

// ---------------------------------------------------------------------------
// 6. End, interrupt, switch

// Empties the live slot (the session is ending): its mark ends, it becomes
// the ended session, the held flag is told.
std::optional<Live> SessionController::Slots::take_live(const SessionController& c, const Which& which) {
  Shared& s = *c.shared_;
  std::optional<Live> taken;
  {
    std::lock_guard lock(s.live_mutex);
    // The first caller to get here takes the record and any later one finds the slot empty, so an
    // end by the user and one by the call or the service cannot both finish the same session.
    if (!s.live || !is_which(*s.live, which)) return std::nullopt;
    taken = std::move(s.live);
    // Moving from an optional leaves it engaged with a moved-from value, so without this reset the
    // slot would still count as holding a session.
    s.live.reset();
    if (taken->call_end) taken->call_end->stop();
  }
  log_upload::SESSIONS_OF_THE_CORE.ended(taken->session.session_id);
  {
    std::lock_guard lock(s.ended_mutex);
    s.ended = EndedSession{taken->session.organization_id, taken->session.session_id};
  }
  c.tell_held();
  return taken;
}

// Empties the live slot for an interruption and stores the interrupted
// record in the same step (under the live slot's mutex, then the
// interrupted slot's), so that the program holds a session all along: a
// quit or an update never finds neither while the turns still go to the
// buffer. The ended slot and the session mark are not touched. An open
// call-end question keeps a session whose target or capture failed: the
// question decides its end.
std::optional<Live> SessionController::Slots::take_from_slot(const SessionController& c, const Which& which,
                                                             session::Interruption interruption) {
  Shared& s = *c.shared_;
  std::lock_guard lock(s.live_mutex);
  if (!s.live || !is_which(*s.live, which)) return std::nullopt;
  using I = session::Interruption;
  // Only these three are failures that the end of a call can itself cause. Suspended, SessionTaken
  // and AppSwitch go through even while the question is open.
  const bool failure = interruption == I::TargetLost || interruption == I::MicrophoneFailed ||
                       interruption == I::AppAudioFailed;
  // With the question open, a TargetLost gives nothing back and interrupt() then changes nothing.
  // The session stays live until the watch closes it or the person continues.
  if (failure && s.live->call_end && s.live->call_end->state()->asked_or_closing()) return std::nullopt;
  std::optional<Live> taken = std::move(s.live);
  s.live.reset();
  if (taken->call_end) taken->call_end->stop();
  {
    std::lock_guard interrupted_lock(s.interrupted_mutex);
    // The last turn number is still unknown, because the turns have not been finished; interrupt()
    // adds it at its end.
    s.interrupted = session::InterruptedRecord{std::nullopt, taken->session.organization_id,
                                               taken->session.session_id, interruption};
  }
  return taken;
}

// The finish of a session that leaves the live slot, ended or interrupted.
struct SessionController::Finishing {
  // The window is no longer looked at: every shown card becomes unshown.
  static void unshow(Live& live) {
    // Must come before settle(), which works out the receipts from the display's state, so that it
    // sees the cards as no longer visible.
    live.card_display.visible = false;
    auto receipts = live.card_display.settle();
    if (live.turns) live.turns->receipts(std::move(receipts));
  }
  // Finds the number of the last turn from the best source at hand: the task's own report, else
  // the number before the task's next turn if it was still running, else the number before the
  // session's first turn of this run.
  static Async<std::uint64_t> finish_turns(std::shared_ptr<SessionTurns> turns, LiveSession session,
                                           bool interrupted) {
    // Guards the unsigned subtraction: 5 gives 4, while 0 stays 0 and does not wrap round.
    auto before = [](std::uint64_t n) { return n == 0 ? 0 : n - 1; };
    std::uint64_t last = before(session.next_turn);
    if (turns) {
      // Waits three seconds at most, so a dead connection cannot hold up the end; the abort after
      // it stops whatever is left.
      auto finishing = turns->finish(std::chrono::seconds(3), interrupted);
      const SessionTurns::Finished finished = co_await std::move(finishing);
      turns->abort();
      if (finished.last) {
        last = *finished.last;
      } else if (finished.delivered) {
        // With a session that began at turn 7 and a task whose next turn is now 10, this gives 9.
        // Had the task already ended without a report, the value set at the top, 6, would stay.
        last = before(turns->next_turn());
      }
    }
    co_return last;
  }
};

// Steps 3 to 8 of an end: unshown receipts, the capture stopped, the turns
// finished, the close sent, the end shown.
Async<void> SessionController::end_taken(Live live, bool call_end) const {
  // The order matters: receipts go to the turn task while it still runs, the capture stops so that
  // nothing new comes in, and the close comes after the turns because it carries the last turn's
  // number.
  Finishing::unshow(live);
  auto stopping = stop_blocking(std::move(live.capture));
  co_await std::move(stopping);
  auto finishing = Finishing::finish_turns(live.turns, live.session, false);
  const std::uint64_t last = co_await std::move(finishing);
  auto closing = request_close(call_end, last, live.session);
  co_await std::move(closing);
  const bool admin = shared_->ports.organization.administers(live.session.organization_id);
  if (shared_->ports.windows) shared_->ports.windows->show_session_end(std::nullopt, admin);
}

// Pauses a session without closing it at the service: it leaves the live slot for the interrupted
// one, and no close request is sent. When the slot is empty, holds another session or has its
// call-end question open for a failure, nothing happens.
Async<void> SessionController::interrupt(session::Interruption interruption, Which which) const {
  Shared& s = *shared_;
  auto locking = s.operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<Live> taken = Slots::take_from_slot(*this, which, interruption);
  if (taken) {
    // Copied, because the id and the settings are needed until the very end, after parts of the
    // record have been moved away.
    const LiveSession session = taken->session;
    log::warn(target, "session: the session " + session.session_id + " is interrupted: " +
                          std::string(session::log_name(interruption)));
    Finishing::unshow(*taken);
    auto stopping = stop_blocking(std::move(taken->capture));
    co_await std::move(stopping);
    tell_held();
    // The windows change before the turns are finished, so the person does not look at a stopped
    // session during that wait.
    if (s.ports.windows) {
      s.ports.windows->show_capture_paused();
      s.ports.windows->show_opening();
    }
    auto finishing = Finishing::finish_turns(taken->turns, session, true);
    const std::uint64_t last = co_await std::move(finishing);
    std::lock_guard lock(s.interrupted_mutex);
    // The slot may have been emptied during the await, since forgetting an interruption does not
    // take the operation lock. The number is written only if the record is still there and is this
    // session's.
    if (s.interrupted && s.interrupted->session_id == session.session_id) s.interrupted->last_turn_number = last;
  }
}

Async<void> SessionController::end() const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<Live> taken = Slots::take_live(*this, std::nullopt);
  if (!taken) {
    bool ended_empty = false;
    {
      // With nothing live, the opening is shown only if no ended session is remembered; otherwise
      // the windows are left as they are.
      std::lock_guard lock(shared_->ended_mutex);
      ended_empty = !shared_->ended;
    }
    if (ended_empty && shared_->ports.windows) shared_->ports.windows->show_opening();
  } else {
    auto ending = end_taken(std::move(*taken), false);
    co_await std::move(ending);
  }
}

Async<void> SessionController::call_ended_of(std::string session_id) const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  // The id matters because of the wait for the lock: by then the session may be over and another
  // one live, which must not be ended by the old call.
  std::optional<Live> taken = Slots::take_live(*this, session_id);
  if (taken) {
    log::info(target, "session: the end of the call closes the session");
    auto ending = end_taken(std::move(*taken), true);
    co_await std::move(ending);
  }
}

Async<void> SessionController::closed_by_service(std::string session_id,
                                                 std::optional<contract::SessionCloseReason> reason) const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<Live> taken = Slots::take_live(*this, session_id);
  if (taken) {
    // The service has closed the session itself, so no close request is sent and the turns are
    // aborted instead of finished. Its reason, when there is one, goes to the window.
    auto stopping = stop_blocking(std::move(taken->capture));
    co_await std::move(stopping);
    if (taken->turns) taken->turns->abort();
    const bool admin = shared_->ports.organization.administers(taken->session.organization_id);
    if (shared_->ports.windows) shared_->ports.windows->show_session_end(reason, admin);
  }
}

// Stops only the audio and the call-end watch; the session stays in the live slot. It does not
// take the operation lock, so it need not wait behind a running end or start.
Async<void> SessionController::stop_capture_of(std::string session_id) const {
  std::unique_ptr<RunningCapture> capture;
  std::optional<call_end::CallEndTask> watch;
  Slots::with_same_session(*this, session_id, [&](Live& live) {
    // Both are moved out under the live mutex and stopped after it is released, so a slow device
    // does not block the sinks that need the slot.
    capture = std::move(live.capture);
    watch = std::move(live.call_end);
    live.call_end.reset();
    return true;
  });
  if (watch) watch->stop();
  auto stopping = stop_blocking(std::move(capture));
  co_await std::move(stopping);
}

Async<void> SessionController::switch_app() const {
  log::info(target, "session: the rep switches the app");
  auto running = interrupt(session::Interruption::AppSwitch, std::nullopt);
  co_await std::move(running);
}

Async<void> SessionController::interrupt_of(std::string session_id, session::Interruption interruption) const {
  auto running = interrupt(interruption, session_id);
  co_await std::move(running);
}

Async<void> SessionController::suspended() const {
  log::info(target, "session: the machine suspends");
  auto running = interrupt(session::Interruption::Suspended, std::nullopt);
  co_await std::move(running);
}

// The close request

void SessionController::log_close(const rest::Sent& result) {
  // The result is only logged, so a close that failed does not keep the session from ending on
  // this machine. 204 is the one status that passes without a warning.
  if (!result) {
    log::warn(target, "session: the close got no answer: " + variant_name(result.error()));
  } else if (result->status != 204) {
    log::warn(target, "session: the close was answered with " + std::to_string(result->status));
  }
}

Async<void> SessionController::request_close(bool call_end, std::uint64_t last_turn_number,
                                             LiveSession session) const {
  std::optional<njson> body = close_body(call_end, last_turn_number, session.session_id);
  // Uses the organization stored in the session, not the one chosen now; the two differ when a
  // start is undone after a change of organization.
  rest::Segments route{"organizations", session.organization_id, "sessions", "close"};
  auto sending = shared_->ports.organization.send("POST", std::move(route), std::move(body));
  const rest::Sent sent = co_await std::move(sending);
  log_close(sent);
}

// ---------------------------------------------------------------------------
// 8. The program's turn tasks

namespace {

// Takes a pointer, so the Finishing must outlive the wait; finish() keeps it in its own frame and
// still reads `last` from it afterwards.
Async<void> wait_done(turns::TurnTask::Finishing* finishing) {
  auto receiving = finishing->done.recv();
  (void)co_await std::move(receiving);
}

class TaskTurns final : public SessionTurns {
 public:
  explicit TaskTurns(turns::TurnTask task) : task_(std::move(task)) {}
  // Dropping the last reference stops the task, so a live record that is discarded leaves no turn
  // task running.
  ~TaskTurns() override { task_.abort(); }
  CaptureCallback sink() override {
    // The callback holds the task's sink and not this object, so a capture that keeps the callback
    // does not keep the TaskTurns alive.
    return [sink = task_.sink()](capture::CaptureEvent event) { sink->deliver(std::move(event)); };
  }
  void start() override { task_.start(); }
  void receipts(std::vector<display::Receipt> receipts) override { task_.receipts(std::move(receipts)); }
  void keep_open() override { task_.keep_open(); }
  Async<Finished> finish(std::chrono::nanoseconds bound, bool interrupted) override {
    Finished out;
    // Read before finish() is requested, as the task may end because of that request. It tells a
    // task that was still running from one that had already ended.
    out.delivered = !task_.task().is_finished();
    turns::TurnTask::Finishing finishing = task_.finish(interrupted);
    if (out.delivered) {
      auto waiting = with_timeout(wait_done(&finishing), bound);
      (void)co_await std::move(waiting);
    }
    // Takes the number only if it is already there. After a time-out it may be missing, and
    // finish_turns then falls back to next_turn().
    out.last = finishing.last.try_recv();
    co_return out;
  }
  std::uint64_t next_turn() const override { return task_.next_turn(); }
  void abort() override { task_.abort(); }

 private:
  turns::TurnTask task_;
};

}  // namespace

SpawnTurns turn_tasks(Executor executor, network::TrustAnchors trust) {
  // The executor and the trust anchors are captured by value, so the returned factory can be used
  // long after this call.
  return [executor, trust](TurnTaskSpec spec) -> std::shared_ptr<SessionTurns> {
    turns::TurnTaskPorts ports;
    ports.organization = spec.organization;
    ports.trust = trust;
    ports.service_close = turns::ServiceClose{spec.stop_capture, spec.closed};
    ports.interruption_sink = spec.interruption_sink;
    ports.card_sink = spec.card_sink;
    ports.notice_sink = spec.notice_sink;
    ports.connection_sink = spec.connection_sink;
    // Sweep, output source and device source are optional: each port is set only when the session
    // was given one, and otherwise stays at its default.
    if (spec.sweep) ports.sweep = turns::SweepPort{*spec.sweep, spec.sweep->root()};
    if (spec.outputs) {
      ports.output_source = health::OutputSource{spec.outputs, spec.target.process_name, spec.target.capture_scope,
                                                 std::chrono::duration_cast<health::Clock::duration>(spec.output_interval)};
    }
    ports.health_sink = spec.health_sink;
    if (spec.devices) ports.devices = turns::DeviceSource{spec.devices, spec.device_interval};
    ports.device_sink = spec.device_sink;
    return std::make_shared<TaskTurns>(turns::TurnTask::spawn(executor, spec.live, std::move(ports)));
  };
}

SpawnUpload upload_tasks(Executor executor, network::TrustAnchors trust) {
  // Gives an upload task the same SessionTurns face as a live one, so a caller can finish or abort
  // it in the same way. It gets no window sinks, only the organization, the session, the sweep if
  // any, and the trust anchors.
  return [executor, trust](OrganizationController organization, LiveSession live,
                           std::optional<buffer::BufferSweep> sweep) -> std::shared_ptr<SessionTurns> {
    std::optional<turns::SweepPort> port;
    if (sweep) port = turns::SweepPort{*sweep, sweep->root()};
    return std::make_shared<TaskTurns>(
        turns::TurnTask::spawn_upload(executor, std::move(organization), std::move(live), std::move(port), trust));
  };
}

}  // namespace tesk
