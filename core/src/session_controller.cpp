#include "core/src/session_controller.hpp"
#include "core/src/session_state.hpp"

#include <algorithm>
#include <mutex>

#include "base/src/async_mutex.hpp"
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/random.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/history.hpp"
#include "core/src/log_upload.hpp"
#include "core/src/text_scan.hpp"
#include "core/src/turns_task.hpp"

namespace tesk {

using njson = nlohmann::json;
using session::LiveSession;
using session_state::Live;

namespace {

constexpr std::string_view target = session_log_target;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// ---------------------------------------------------------------------------
// Answers and input

std::string_view to_text(SessionStartState state) {
  switch (state) {
    case SessionStartState::Started: return "started";
    case SessionStartState::Unreachable: return "unreachable";
    case SessionStartState::Refused: return "refused";
    case SessionStartState::AppNotRunning: return "app_not_running";
    case SessionStartState::AppAmbiguous: return "app_ambiguous";
    case SessionStartState::MicrophoneBlocked: return "microphone_blocked";
    case SessionStartState::NoMicrophone: return "no_microphone";
    case SessionStartState::MicrophoneInUse: return "microphone_in_use";
    case SessionStartState::AudioServiceStopped: return "audio_service_stopped";
    case SessionStartState::MicrophoneFailed: return "microphone_failed";
    case SessionStartState::AppAudioFailed: return "app_audio_failed";
    case SessionStartState::CaptureExclusionRefused: return "capture_exclusion_refused";
    case SessionStartState::Failed: return "failed";
    case SessionStartState::Gone: return "gone";
  }
  return "failed";
}

nlohmann::ordered_json SessionStart::to_json() const {
  nlohmann::ordered_json out{{"state", std::string(to_text(state))}};
  if (state == SessionStartState::Refused && reason) out["reason"] = std::string(contract::to_text(*reason));
  return out;
}

std::expected<FolderChoice, std::string> read_folder_choice(const njson& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected internally tagged enum FolderChoice");
  if (!value.contains("kind")) return std::unexpected("missing field `kind`");
  const njson& kind = value["kind"];
  if (!kind.is_string()) return std::unexpected("invalid type: expected a string");
  const std::string& k = kind.get_ref<const std::string&>();
  if (k == "general") {
    if (value.size() != 1) return std::unexpected("unknown field, there are no fields");
    return FolderChoice{};
  }
  if (k != "folder") return std::unexpected("unknown variant `" + k + "`, expected `general` or `folder`");
  for (const auto& [key, _] : value.items()) {
    if (key != "kind" && key != "folderId") return std::unexpected("unknown field `" + key + "`, expected `folderId`");
  }
  if (!value.contains("folderId")) return std::unexpected("missing field `folderId`");
  if (!value["folderId"].is_string()) return std::unexpected("invalid type: expected a string");
  return FolderChoice{value["folderId"].get<std::string>()};
}

std::uint64_t meeting_context_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = text_scan::next(text, i);
    const bool separator = text_scan::is_white_space(c) || text_scan::is_control(c) || c == 0xFEFF;
    if (!separator && !in_word) ++words;
    in_word = !separator;
  }
  return words;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool input_passes(const StartInput& input) {
  if (input.crm_record && !crm::is_external_id(input.crm_record->external_id)) return false;
  if (input.meeting_context) {
    if (meeting_context_words(*input.meeting_context) > 150) return false;
    if (text_scan::scalar_count(*input.meeting_context) > 2000) return false;
  }
  if (input.folder_choice && input.folder_choice->folder_id && !is_uuid_text(*input.folder_choice->folder_id)) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Activation bodies

njson ActivationRequest::to_json() const {
  njson body = njson::object();
  body["contract_version"] = 6;
  body["platform"] = std::string(contract::to_text(contract::Platform::Macos));
  body["idempotency_key"] = idempotency_key;
  body["app_id"] = app_id;
  if (crm_record) body["crm_record"] = crm_record->wire();
  if (column_template) body["column_template"] = std::string(contract::to_text(*column_template));
  if (folder) body["folder_id"] = folder->folder_id ? njson(*folder->folder_id) : njson(nullptr);
  if (meeting_context && meeting_context_words(*meeting_context) > 0) body["meeting_context"] = *meeting_context;
  return body;
}

std::expected<ActivationBody, std::string> ActivationBody::read(std::string_view text) {
  auto parsed = tesk::json::parse_strict(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  const njson& v = *parsed;
  static constexpr std::array<std::string_view, 9> keys{
      "session_id",          "epoch",        "next_turn_number",
      "session_time_ms",     "heartbeat_interval_ms", "inactivity_ceiling_ms",
      "pass_wait_ms",        "capture_health_threshold_ms", "column_template"};
  if (!v.is_object()) return std::unexpected("not an object");
  for (const auto& [key, _] : v.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return std::unexpected("unknown field " + key);
  }
  for (std::string_view key : keys) {
    if (!v.contains(key)) return std::unexpected("missing field " + std::string(key));
  }
  ActivationBody out;
  auto unsigned_of = [&](std::string_view key, std::uint64_t max, std::uint64_t& into) {
    const njson& n = v[std::string(key)];
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > max) return false;
    into = n.get<std::uint64_t>();
    return true;
  };
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t epoch = 0;
  if (!v["session_id"].is_string()) return std::unexpected("session_id");
  out.session_id = v["session_id"].get<std::string>();
  if (!unsigned_of("epoch", 0xFFFFFFFFu, epoch)) return std::unexpected("epoch");
  out.epoch = static_cast<std::uint32_t>(epoch);
  if (!unsigned_of("next_turn_number", u64, out.next_turn_number)) return std::unexpected("next_turn_number");
  if (!unsigned_of("session_time_ms", u64, out.session_time_ms)) return std::unexpected("session_time_ms");
  if (!unsigned_of("heartbeat_interval_ms", u64, out.heartbeat_interval_ms)) return std::unexpected("heartbeat_interval_ms");
  if (!unsigned_of("inactivity_ceiling_ms", u64, out.inactivity_ceiling_ms)) return std::unexpected("inactivity_ceiling_ms");
  if (!unsigned_of("pass_wait_ms", u64, out.pass_wait_ms)) return std::unexpected("pass_wait_ms");
  if (!unsigned_of("capture_health_threshold_ms", u64, out.capture_health_threshold_ms)) {
    return std::unexpected("capture_health_threshold_ms");
  }
  const njson& column = v["column_template"];
  if (!column.is_string()) return std::unexpected("column_template");
  auto read_column = contract::from_text<contract::ColumnTemplate>(column.get_ref<const std::string&>());
  if (!read_column) return std::unexpected("column_template");
  out.column_template = *read_column;
  // The rules, in their order.
  if (!history::is_session_id(out.session_id)) return std::unexpected("session_id");
  if (out.epoch == 0) return std::unexpected("epoch");
  if (out.next_turn_number == 0) return std::unexpected("next_turn_number");
  auto within = [](std::uint64_t x, std::uint64_t lo, std::uint64_t hi) { return x >= lo && x <= hi; };
  if (!within(out.heartbeat_interval_ms, 1000, 60000)) return std::unexpected("heartbeat_interval_ms");
  if (!within(out.inactivity_ceiling_ms, 1000, 86400000)) return std::unexpected("inactivity_ceiling_ms");
  if (!within(out.pass_wait_ms, 1000, 86400000)) return std::unexpected("pass_wait_ms");
  if (!within(out.capture_health_threshold_ms, 1000, 600000)) return std::unexpected("capture_health_threshold_ms");
  return out;
}

LiveSession ActivationBody::live_session(std::string organization_id,
                                         std::optional<std::uint64_t> highest_buffered) const {
  LiveSession live;
  live.session_id = session_id;
  live.organization_id = std::move(organization_id);
  live.started = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  // Five values of at most 2^64 - 1 ms: kept as milliseconds would overflow
  // nanoseconds only far beyond any rule (the session time has no bound: one
  // too long to hold is kept as the longest duration, which the window shows
  // as the longest time).
  constexpr std::uint64_t most_ms = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  live.session_time = session_time_ms > most_ms ? std::chrono::nanoseconds::max() : milliseconds(session_time_ms);
  live.heartbeat_interval = milliseconds(heartbeat_interval_ms);
  live.inactivity_ceiling = milliseconds(inactivity_ceiling_ms);
  live.pass_wait = milliseconds(pass_wait_ms);
  live.capture_health_threshold = milliseconds(capture_health_threshold_ms);
  live.next_turn = next_turn_number;
  if (highest_buffered) {
    const std::uint64_t after = *highest_buffered == std::numeric_limits<std::uint64_t>::max()
                                    ? *highest_buffered
                                    : *highest_buffered + 1;
    live.next_turn = std::max(next_turn_number, after);
  }
  live.epoch = epoch;
  return live;
}

njson close_body(bool call_end, std::uint64_t last_turn_number, std::string_view session_id) {
  const auto reason = call_end ? contract::SessionCloseReason::CallEnded : contract::SessionCloseReason::RepEnded;
  return njson{{"session_id", std::string(session_id)},
              {"reason", std::string(contract::to_text(reason))},
              {"last_turn_number", last_turn_number}};
}

// ---------------------------------------------------------------------------
// The controller's state (session_state.hpp)

SessionController::SessionController() : SessionController(SessionPorts{}) {}
SessionController::SessionController(SessionPorts ports) : shared_(std::make_shared<Shared>(std::move(ports))) {}

SessionController::Weak SessionController::weak() const {
  Weak weak;
  weak.shared_ = shared_;
  return weak;
}

std::optional<SessionController> SessionController::Weak::lock() const {
  auto shared = shared_.lock();
  if (!shared) return std::nullopt;
  return SessionController(std::move(shared));
}

bool SessionController::holds_session() const {
  {
    std::lock_guard lock(shared_->live_mutex);
    if (shared_->live) return true;
  }
  std::lock_guard lock(shared_->interrupted_mutex);
  return shared_->interrupted.has_value();
}

void SessionController::tell_held() const {
  std::lock_guard lock(shared_->held_mutex);
  const bool now = holds_session();
  shared_->held.send_if_changed(now);
}

WatchReceiver<bool> SessionController::held_watch() const { return shared_->held.subscribe(); }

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
    std::lock_guard lock(shared_->offered_mutex);
    shared_->offered.reset();
  }
  tell_held();
}

// ---------------------------------------------------------------------------
// Window reports

void SessionController::session_window_monitor(std::optional<std::string> key) const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return;
  auto receipts = shared_->live->card_display.monitor(key);
  if (shared_->live->turns) shared_->live->turns->receipts(std::move(receipts));
}

void SessionController::session_window_visible(bool visible) const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return;
  shared_->live->card_display.visible = visible;
  auto receipts = shared_->live->card_display.settle();
  if (shared_->live->turns) shared_->live->turns->receipts(std::move(receipts));
}

void SessionController::panel_whole_cards(const std::vector<std::string>& ids) const {
  bool good = ids.size() <= 4096;
  for (const std::string& id : ids) good = good && history::is_session_id(id);
  if (!good) {
    log::warn(target, "session: a report of the panel ignored, with " + std::to_string(ids.size()) + " cards");
    return;
  }
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return;
  auto receipts = shared_->live->card_display.whole_cards(ids);
  if (shared_->live->turns) shared_->live->turns->receipts(std::move(receipts));
}

std::optional<display::Display> SessionController::display() const {
  std::lock_guard lock(shared_->live_mutex);
  if (!shared_->live) return std::nullopt;
  return shared_->live->card_display;
}

void SessionController::close_requested() const {
  auto guard = shared_->operation.try_lock();
  if (!guard) return;
  bool was_live = false;
  {
    std::lock_guard lock(shared_->live_mutex);
    was_live = shared_->live.has_value();
    if (!was_live) {
      std::lock_guard ended_lock(shared_->ended_mutex);
      shared_->ended.reset();
    }
  }
  const auto& windows = shared_->ports.windows;
  if (!windows) return;
  if (was_live) {
    windows->ask_to_end();
  } else {
    windows->show_opening();
  }
}

void SessionController::open_history(const history::HistorySession& session) const {
  if (auto misfit = history::check_line(session)) {
    log::warn(target, "history: the line was not read: " + *misfit);
    return;
  }
  // Never waits: while a start, resume, end, switch or close runs, nothing opens.
  auto guard = shared_->operation.try_lock();
  if (!guard) return;
  {
    std::lock_guard lock(shared_->live_mutex);
    if (shared_->live) return;
  }
  if (!shared_->ports.organization.organization_id()) return;
  if (shared_->ports.windows) shared_->ports.windows->show_history(session.to_json());
}

void SessionController::put_live(std::optional<LiveSession> live, contract::ColumnTemplate column_template) const {
  {
    std::lock_guard lock(shared_->live_mutex);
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
// Closes

void SessionController::log_close(const rest::Sent& result) {
  if (!result) {
    log::warn(target, "session: the close got no answer: " + variant_name(result.error()));
  } else if (result->status != 204) {
    log::warn(target, "session: the close was answered with " + std::to_string(result->status));
  }
}

Async<void> SessionController::request_close(bool call_end, std::uint64_t last_turn_number,
                                             LiveSession session) const {
  std::optional<njson> body = close_body(call_end, last_turn_number, session.session_id);
  rest::Segments route{"organizations", session.organization_id, "sessions", "close"};
  auto sending = shared_->ports.organization.send("POST", std::move(route), std::move(body));
  const rest::Sent sent = co_await std::move(sending);
  log_close(sent);
}

// ---------------------------------------------------------------------------
// The live session's sinks, ending and interrupting

namespace {

// Which live session an operation may take: any, or the one with that id.
using Which = std::optional<std::string>;

bool is_which(const Live& live, const Which& which) { return !which || live.session.session_id == *which; }

bool column_belongs(contract::Column column, contract::ColumnTemplate column_template) {
  using C = contract::Column;
  if (column == C::Question) return true;
  if (column_template == contract::ColumnTemplate::Sales) {
    return column == C::Objection || column == C::Competitor || column == C::Pain;
  }
  return column == C::Concern || column == C::Idea || column == C::NextStep;
}

SessionDuration duration_of(std::chrono::nanoseconds d) {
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
  SessionDuration out{a.seconds + b.seconds, a.nanos + b.nanos};
  if (out.nanos >= 1'000'000'000) {
    out.nanos -= 1'000'000'000;
    ++out.seconds;
  }
  return out;
}

// The tasks a sink starts: each holds its own copy of the controller.
Async<void> run_interrupt(SessionController c, std::string id, session::Interruption i) {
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

struct SessionController::Steps {
  // Empties the live slot (the session is ending): its mark ends, it becomes
  // the ended session, the held flag is told.
  static std::optional<Live> take_live(const SessionController& c, const Which& which) {
    Shared& s = *c.shared_;
    std::optional<Live> taken;
    {
      std::lock_guard lock(s.live_mutex);
      if (!s.live || !is_which(*s.live, which)) return std::nullopt;
      taken = std::move(s.live);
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
  static std::optional<Live> take_from_slot(const SessionController& c, const Which& which,
                                            session::Interruption interruption) {
    Shared& s = *c.shared_;
    std::lock_guard lock(s.live_mutex);
    if (!s.live || !is_which(*s.live, which)) return std::nullopt;
    using I = session::Interruption;
    const bool failure = interruption == I::TargetLost || interruption == I::MicrophoneFailed ||
                         interruption == I::AppAudioFailed;
    if (failure && s.live->call_end && s.live->call_end->state()->asked_or_closing()) return std::nullopt;
    std::optional<Live> taken = std::move(s.live);
    s.live.reset();
    if (taken->call_end) taken->call_end->stop();
    {
      std::lock_guard interrupted_lock(s.interrupted_mutex);
      s.interrupted = session::InterruptedRecord{std::nullopt, taken->session.organization_id,
                                                 taken->session.session_id, interruption};
    }
    return taken;
  }
  // The window is no longer looked at: every shown card becomes unshown.
  static void unshow(Live& live) {
    live.card_display.visible = false;
    auto receipts = live.card_display.settle();
    if (live.turns) live.turns->receipts(std::move(receipts));
  }
  static Async<std::uint64_t> finish_turns(std::shared_ptr<SessionTurns> turns, LiveSession session,
                                           bool interrupted) {
    auto before = [](std::uint64_t n) { return n == 0 ? 0 : n - 1; };
    std::uint64_t last = before(session.next_turn);
    if (turns) {
      auto finishing = turns->finish(std::chrono::seconds(3), interrupted);
      const SessionTurns::Finished finished = co_await std::move(finishing);
      turns->abort();
      if (finished.last) {
        last = *finished.last;
      } else if (finished.delivered) {
        last = before(turns->next_turn());
      }
    }
    co_return last;
  }
  // Steps 3 to 8 of an end: unshown receipts, the capture stopped, the turns
  // finished, the close sent, the end shown.
  static Async<void> end_taken(SessionController c, Live live, bool call_end) {
    unshow(live);
    auto stopping = stop_blocking(std::move(live.capture));
    co_await std::move(stopping);
    auto finishing = finish_turns(live.turns, live.session, false);
    const std::uint64_t last = co_await std::move(finishing);
    auto closing = c.request_close(call_end, last, live.session);
    co_await std::move(closing);
    const bool admin = c.shared_->ports.organization.administers(live.session.organization_id);
    if (c.shared_->ports.windows) c.shared_->ports.windows->show_session_end(std::nullopt, admin);
  }
  static Async<void> interrupt(SessionController c, session::Interruption interruption, Which which) {
    Shared& s = *c.shared_;
    auto locking = s.operation.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    std::optional<Live> taken = take_from_slot(c, which, interruption);
    if (taken) {
      const LiveSession session = taken->session;
      log::warn(target, "session: the session " + session.session_id + " is interrupted: " +
                            std::string(session::log_name(interruption)));
      unshow(*taken);
      auto stopping = stop_blocking(std::move(taken->capture));
      co_await std::move(stopping);
      c.tell_held();
      if (s.ports.windows) {
        s.ports.windows->show_capture_paused();
        s.ports.windows->show_opening();
      }
      auto finishing = finish_turns(taken->turns, session, true);
      const std::uint64_t last = co_await std::move(finishing);
      std::lock_guard lock(s.interrupted_mutex);
      if (s.interrupted && s.interrupted->session_id == session.session_id) s.interrupted->last_turn_number = last;
    }
  }
  // Runs `f` on the live record when it is this session's; the port calls
  // come after the slot is released.
  template <class F>
  static bool with_same_session(const SessionController& c, const std::string& session_id, F f) {
    std::lock_guard lock(c.shared_->live_mutex);
    if (!c.shared_->live || c.shared_->live->session.session_id != session_id) return false;
    return f(*c.shared_->live);
  }
  static void spawn_task(const SessionController& c, Async<void> work) {
    const Executor& ex = c.shared_->ports.tasks;
    if (ex) (void)spawn(ex, std::move(work));
  }
};

// The sinks hold the controller weakly: the live record holds the turn task
// that holds them, and once every other copy went there is no session to reach.
turns::CardSink SessionController::card_sink(std::string session_id) const {
  return [w = weak(), session_id](const turns::Card& card) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    bool show = false;
    std::optional<contract::Column> foreign;
    Steps::with_same_session(c, session_id, [&](Live& live) {
      if (!column_belongs(card.column, live.column_template)) {
        foreign = card.column;
        return false;
      }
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
    if (taken) {
      Steps::spawn_task(c, run_interrupt(c, session_id, session::Interruption::SessionTaken));
      return;
    }
    if (Steps::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_notices(notices.to_json());
    }
  };
}

turns::ConnectionSink SessionController::connection_sink(std::string session_id) const {
  return [w = weak(), session_id](bool offline) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    if (Steps::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_connection(offline);
    }
  };
}

turns::HealthSink SessionController::health_sink(std::string session_id) const {
  return [w = weak(), session_id](const health::HealthStates& states) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    if (Steps::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_capture_health(states.target, states.microphone);
    }
  };
}

std::function<void(audio_test::HeadsetSignal)> SessionController::device_sink(std::string session_id) const {
  return [w = weak(), session_id](audio_test::HeadsetSignal signal) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    if (Steps::with_same_session(c, session_id, [](Live&) { return true; }) && c.shared_->ports.windows) {
      c.shared_->ports.windows->show_device_change(std::string(audio_test::wire_text(signal)));
    }
  };
}

turns::InterruptionSink SessionController::interruption_sink(std::string session_id) const {
  return [w = weak(), session_id](session::Interruption interruption) {
    const auto held = w.lock();
    if (!held) return;
    const SessionController& c = *held;
    Steps::spawn_task(c, run_interrupt(c, session_id, interruption));
  };
}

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
    if (auto c = w.lock()) Steps::spawn_task(*c, run_call_ended(*c, session_id));
  };
  return sink;
}

void SessionController::show_call_end_of(const std::string& session_id,
                                         std::optional<std::chrono::nanoseconds> grace) const {
  if (!Steps::with_same_session(*this, session_id, [](Live&) { return true; }) || !shared_->ports.windows) return;
  std::optional<SessionDuration> shown;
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
    if (shared_->live && shared_->live->call_end) withdrawn = shared_->live->call_end->continue_session();
  }
  if (withdrawn && shared_->ports.windows) shared_->ports.windows->show_call_end(std::nullopt);
}

Async<void> SessionController::end() const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<Live> taken = Steps::take_live(*this, std::nullopt);
  if (!taken) {
    bool ended_empty = false;
    {
      std::lock_guard lock(shared_->ended_mutex);
      ended_empty = !shared_->ended;
    }
    if (ended_empty && shared_->ports.windows) shared_->ports.windows->show_opening();
  } else {
    auto ending = Steps::end_taken(*this, std::move(*taken), false);
    co_await std::move(ending);
  }
}

Async<void> SessionController::call_ended_of(std::string session_id) const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<Live> taken = Steps::take_live(*this, session_id);
  if (taken) {
    log::info(target, "session: the end of the call closes the session");
    auto ending = Steps::end_taken(*this, std::move(*taken), true);
    co_await std::move(ending);
  }
}

Async<void> SessionController::closed_by_service(std::string session_id,
                                                 std::optional<contract::SessionCloseReason> reason) const {
  auto locking = shared_->operation.lock();
  AsyncMutex::Guard guard = co_await std::move(locking);
  std::optional<Live> taken = Steps::take_live(*this, session_id);
  if (taken) {
    auto stopping = stop_blocking(std::move(taken->capture));
    co_await std::move(stopping);
    if (taken->turns) taken->turns->abort();
    const bool admin = shared_->ports.organization.administers(taken->session.organization_id);
    if (shared_->ports.windows) shared_->ports.windows->show_session_end(reason, admin);
  }
}

Async<void> SessionController::stop_capture_of(std::string session_id) const {
  std::unique_ptr<RunningCapture> capture;
  std::optional<call_end::CallEndTask> watch;
  Steps::with_same_session(*this, session_id, [&](Live& live) {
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
  auto running = Steps::interrupt(*this, session::Interruption::AppSwitch, std::nullopt);
  co_await std::move(running);
}

Async<void> SessionController::interrupt_of(std::string session_id, session::Interruption interruption) const {
  auto running = Steps::interrupt(*this, interruption, session_id);
  co_await std::move(running);
}


// ---------------------------------------------------------------------------
// The start

namespace {

// Runs a blocking call on the pool; nothing when it threw.
template <class F>
Async<std::optional<std::invoke_result_t<F&>>> guarded_blocking(F fn) {
  std::optional<std::invoke_result_t<F&>> out;
  try {
    auto running = blocking(std::move(fn));
    out.emplace(co_await std::move(running));
  } catch (...) {
    out.reset();
  }
  co_return out;
}

SessionStart answer_of_start_error(const StartError& error) {
  using S = SessionStartState;
  if (const auto* t = std::get_if<capture::TargetError>(&error.error)) {
    switch (t->kind) {
      case capture::TargetError::Kind::NotRunning: return SessionStart::of(S::AppNotRunning);
      case capture::TargetError::Kind::Ambiguous: return SessionStart::of(S::AppAmbiguous);
      default: return SessionStart::of(S::Failed);
    }
  }
  const auto& c = std::get<capture::CaptureError>(error.error);
  using K = capture::CaptureError::Kind;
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

}  // namespace

Async<std::expected<SessionController::Ready, SessionStart>> SessionController::preconditions(
    std::string app_id) const {
  using S = SessionStartState;
  const SessionPorts& ports = shared_->ports;
  std::expected<Ready, SessionStart> out = std::unexpected(SessionStart::of(S::Failed));
  bool live_now = false;
  {
    std::lock_guard lock(shared_->live_mutex);
    live_now = shared_->live.has_value();
  }
  std::optional<std::string> organization_id;
  if (!live_now) organization_id = ports.organization.organization_id();
  std::optional<CaptureTarget> capture_target;
  if (organization_id) capture_target = ports.audio_test.capture_of(app_id);
  bool go_on = capture_target && ports.processes && ports.exclusion;
  if (go_on) {
    auto list = [processes = ports.processes] { return processes->running(); };
    auto listing = guarded_blocking(std::move(list));
    const auto processes = co_await std::move(listing);
    go_on = false;
    if (processes && !*processes) {
      log::warn(target, "session: the processes were not read: " + processes->error().text());
    } else if (processes) {
      const auto& entries = **processes;
      const bool running = std::any_of(entries.begin(), entries.end(), [&](const capture::ProcessEntry& e) {
        return ascii_equal_ignoring_case(e.name, capture_target->process_name);
      });
      if (running) {
        go_on = true;
      } else {
        out = std::unexpected(SessionStart::of(S::AppNotRunning));
      }
    }
  }
  if (go_on) {
    auto reading = ports.microphone.access();
    const MicrophoneAccess access = co_await std::move(reading);
    if (access == MicrophoneAccess::Blocked) {
      go_on = false;
      out = std::unexpected(SessionStart::of(S::MicrophoneBlocked));
    }
  }
  if (go_on) {
    auto checking = checked_state(ports.exclusion);
    const auto state = co_await std::move(checking);
    if (!state) {
      log::warn(target, "session: the capture exclusion check did not finish: panicked");
      go_on = false;
      out = std::unexpected(SessionStart::of(S::CaptureExclusionRefused));
    } else if (*state == CaptureExclusionState::Refused) {
      go_on = false;
      out = std::unexpected(SessionStart::of(S::CaptureExclusionRefused));
    }
  }
  if (go_on) {
    auto stopping = ports.audio_test.stop();
    co_await std::move(stopping);
    out = Ready{*organization_id, *capture_target};
  }
  co_return out;
}

Async<std::expected<ActivationBody, SessionStart>> SessionController::ask(rest::Segments route,
                                                                          ActivationRequest request,
                                                                          bool resume) const {
  using S = SessionStartState;
  using Kind = RequestError::Kind;
  const njson body = request.to_json();
  std::expected<ActivationBody, SessionStart> out = std::unexpected(SessionStart::of(S::Failed));
  for (int attempt = 1; attempt <= 2; ++attempt) {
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
        out = std::unexpected(SessionStart::refused(error.reason));
      }
    } else if (sent->status == 201) {
      if (sent->broke_off) {
        unreachable = true;
      } else if (auto read = ActivationBody::read(sent->body)) {
        out = std::move(*read);
      }
    } else if (resume && (sent->status == 404 || sent->status == 409)) {
      out = std::unexpected(SessionStart::of(S::Gone));
    }
    if (!unreachable) break;
    if (attempt == 2) out = std::unexpected(SessionStart::of(S::Unreachable));
  }
  co_return out;
}

Async<std::expected<void, SessionStart>> SessionController::turn_on(LiveSession live, CaptureTarget capture_target,
                                                                    contract::ColumnTemplate column_template) const {
  const SessionPorts& ports = shared_->ports;
  std::expected<void, SessionStart> out = std::unexpected(SessionStart::of(SessionStartState::Failed));
  // 1. The session mark of the log upload.
  log_upload::SESSIONS_OF_THE_CORE.began(live.organization_id, live.session_id);
  // 2. The turn task.
  std::shared_ptr<SessionTurns> turns;
  if (ports.spawn_turns) {
    TurnTaskSpec spec{ports.organization, live, shared_->sweep, capture_target, ports.outputs,
                      ports.output_interval, ports.devices, ports.device_interval};
    const std::string& id = live.session_id;
    // The task's hooks hold the controller weakly: the live record holds the task.
    spec.stop_capture = [w = weak(), id] {
      if (auto c = w.lock()) Steps::spawn_task(*c, run_stop_capture(*c, id));
    };
    spec.closed = [w = weak(), id](std::optional<contract::SessionCloseReason> reason) {
      if (auto c = w.lock()) Steps::spawn_task(*c, run_closed(*c, id, reason));
    };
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
    auto start = [capture = ports.capture, capture_target, sink = turns->sink()] {
      return capture->start(capture_target, sink);
    };
    auto starting = guarded_blocking(std::move(start));
    started = co_await std::move(starting);
  }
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
      turns->start();
      // 7. The call-end watch of this session.
      if (ports.microphones && ports.tasks) {
        record.call_end = call_end::CallEndTask::spawn(ports.tasks, ports.microphones, capture_target.process_name,
                                                       ports.call_end_interval, ports.call_end_grace,
                                                       call_end_sink(live.session_id));
      }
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

Async<SessionStart> SessionController::start_in(StartInput input) const {
  using S = SessionStartState;
  SessionStart answer = SessionStart::of(S::Failed);
  if (input_passes(input)) {
    // 2. Held until the answer is ready.
    auto locking = shared_->operation.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    auto checking = preconditions(input.app_id);
    const auto ready = co_await std::move(checking);
    std::optional<std::string> key;
    if (!ready) {
      answer = ready.error();
    } else {
      key = random_token();
    }
    if (ready && key) {
      ActivationRequest request{*key,          input.app_id,          input.crm_record,
                                input.column_template, input.folder_choice, input.meeting_context};
      rest::Segments route{"organizations", ready->organization_id, "sessions"};
      auto asking = ask(std::move(route), std::move(request), false);
      const auto body = co_await std::move(asking);
      if (!body) {
        answer = body.error();
      } else {
        const LiveSession live = body->live_session(ready->organization_id);
        const std::optional<std::string> chosen = shared_->ports.organization.organization_id();
        if (!chosen || *chosen != live.organization_id) {
          // The organization changed while the service answered.
          auto closing = request_close(false, 0, live);
          co_await std::move(closing);
        } else {
          auto turning = turn_on(live, ready->target, body->column_template);
          const auto on = co_await std::move(turning);
          if (on) {
            forget_interruption();
            answer = SessionStart::of(S::Started);
          } else {
            auto closing = request_close(false, 0, live);
            co_await std::move(closing);
            log_upload::SESSIONS_OF_THE_CORE.ended(live.session_id);
            answer = on.error();
          }
        }
      }
    }
  }
  co_return answer;
}

Async<void> SessionController::suspended() const {
  log::info(target, "session: the machine suspends");
  auto running = Steps::interrupt(*this, session::Interruption::Suspended, std::nullopt);
  co_await std::move(running);
}

// ---------------------------------------------------------------------------
// The program's turn tasks

namespace {

Async<void> wait_done(turns::TurnTask::Finishing* finishing) {
  auto receiving = finishing->done.recv();
  (void)co_await std::move(receiving);
}

class TaskTurns final : public SessionTurns {
 public:
  explicit TaskTurns(turns::TurnTask task) : task_(std::move(task)) {}
  ~TaskTurns() override { task_.abort(); }
  CaptureCallback sink() override {
    return [sink = task_.sink()](capture::CaptureEvent event) { sink->deliver(std::move(event)); };
  }
  void start() override { task_.start(); }
  void receipts(std::vector<display::Receipt> receipts) override { task_.receipts(std::move(receipts)); }
  void keep_open() override { task_.keep_open(); }
  Async<Finished> finish(std::chrono::nanoseconds bound, bool interrupted) override {
    Finished out;
    out.delivered = !task_.task().is_finished();
    turns::TurnTask::Finishing finishing = task_.finish(interrupted);
    if (out.delivered) {
      auto waiting = with_timeout(wait_done(&finishing), bound);
      (void)co_await std::move(waiting);
    }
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
  return [executor, trust](TurnTaskSpec spec) -> std::shared_ptr<SessionTurns> {
    turns::TurnTaskPorts ports;
    ports.organization = spec.organization;
    ports.trust = trust;
    ports.service_close = turns::ServiceClose{spec.stop_capture, spec.closed};
    ports.interruption_sink = spec.interruption_sink;
    ports.card_sink = spec.card_sink;
    ports.notice_sink = spec.notice_sink;
    ports.connection_sink = spec.connection_sink;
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
  return [executor, trust](OrganizationController organization, LiveSession live,
                           std::optional<buffer::BufferSweep> sweep) -> std::shared_ptr<SessionTurns> {
    std::optional<turns::SweepPort> port;
    if (sweep) port = turns::SweepPort{*sweep, sweep->root()};
    return std::make_shared<TaskTurns>(
        turns::TurnTask::spawn_upload(executor, std::move(organization), std::move(live), std::move(port), trust));
  };
}

}  // namespace tesk
