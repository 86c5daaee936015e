// Interrupted sessions and their resume, and the sessions still open at the
// service when the person signs out of this machine: the service's answer for
// an organization's open session, the offer made to the "opening" window, the
// resume that continues after the buffered turns, and the close of every open
// session with its buffered turns sent up first.
#include <algorithm>
#include <array>
#include <mutex>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/random.hpp"
#include "base/src/task.hpp"
#include "core/src/buffer.hpp"
#include "core/src/history.hpp"
#include "core/src/log_upload.hpp"
#include "core/src/session_controller.hpp"
#include "core/src/session_state.hpp"
#include "core/src/text_scan.hpp"

namespace tesk {

using njson = nlohmann::json;
using session::LiveSession;

namespace {

constexpr std::string_view target = session_log_target;

// The loop has no increment of its own because next moves i past the character it returns. Empty
// text and text of nothing but spaces both give false.
bool has_non_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!text_scan::is_white_space(text_scan::next(text, i))) return true;
  }
  return false;
}

using tesk::json::has_exactly;

bool is_null_or_string(const njson& v) { return v.is_null() || v.is_string(); }

}  // namespace

// ---------------------------------------------------------------------------
// Records

std::expected<std::optional<OpenAnswer>, std::string> read_open_session(std::string_view text) {
  // The outer expected says whether the body kept its rules, and the optional inside it says
  // whether a session is open. Types are checked for all four members before the null id is looked
  // at, so a body without a session still fails on, say, a numeric meeting_context.
  auto parsed = tesk::json::parse_strict(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  const njson& v = *parsed;
  // This must stay ahead of the lookups below: on a const json, operator[] with a missing key is
  // undefined behaviour.
  if (!has_exactly(v, {"session_id", "column_template", "folder", "meeting_context"})) {
    return std::unexpected("not an open-session body");
  }
  const njson& id = v["session_id"];
  const njson& column = v["column_template"];
  const njson& folder = v["folder"];
  const njson& context = v["meeting_context"];
  if (!is_null_or_string(id)) return std::unexpected("session_id");
  if (!is_null_or_string(context)) return std::unexpected("meeting_context");
  // Null leaves this empty for now, because whether a template is required depends on the id,
  // which is looked at further down.
  std::optional<contract::ColumnTemplate> column_template;
  if (!column.is_null()) {
    if (!column.is_string()) return std::unexpected("column_template");
    auto read = contract::from_text<contract::ColumnTemplate>(column.get_ref<const std::string&>());
    if (!read) return std::unexpected("column_template");
    column_template = *read;
  }
  if (!folder.is_null()) {
    // The order of the conditions matters, since the two lookups need the keys that has_exactly
    // has confirmed. Only the shape is settled here; the form of the id and a blank name are
    // judged once a session is known to be open.
    if (!has_exactly(folder, {"folder_id", "name"}) || !folder["folder_id"].is_string() ||
        !folder["name"].is_string()) {
      return std::unexpected("folder");
    }
  }
  // With a null id the other three must be null as well. A body that carries, say, a folder but no
  // session is refused and not read as "nothing open".
  if (id.is_null()) {
    if (!column.is_null() || !folder.is_null() || !context.is_null()) {
      return std::unexpected("an open-session body without a session with other values");
    }
    // A successful result with an empty optional: the service answered, and no session is open.
    return std::optional<OpenAnswer>{};
  }
  OpenAnswer answer;
  answer.session_id = id.get<std::string>();
  if (!history::is_session_id(answer.session_id)) return std::unexpected("session_id");
  // An open session must name its template, although null passed the type check above.
  if (!column_template) return std::unexpected("column_template");
  answer.column_template = *column_template;
  if (!folder.is_null()) {
    const std::string& folder_id = folder["folder_id"].get_ref<const std::string&>();
    const std::string& name = folder["name"].get_ref<const std::string&>();
    // A blank folder name refuses the whole body, whereas a blank meeting context below is merely
    // left out.
    if (!is_uuid_text(folder_id) || !has_non_white_space(name)) return std::unexpected("folder");
    answer.folder_name = name;
  }
  if (context.is_string() && has_non_white_space(context.get_ref<const std::string&>())) {
    answer.meeting_context = context.get<std::string>();
  }
  return std::optional<OpenAnswer>{std::move(answer)};
}

nlohmann::ordered_json InterruptedSessionState::to_json() const {
  // With nothing interrupted, "state" is the sole key. Otherwise all five keys are written and an
  // unknown value becomes null, so a reader can tell "not known" from "nothing interrupted".
  if (!interrupted) return nlohmann::ordered_json{{"state", "none"}};
  nlohmann::ordered_json out;
  out["state"] = "interrupted";
  out["interruption"] = interruption ? nlohmann::ordered_json(std::string(session::to_text(*interruption))) : nullptr;
  out["column_template"] =
      column_template ? nlohmann::ordered_json(std::string(contract::to_text(*column_template))) : nullptr;
  out["folder_name"] = folder_name ? nlohmann::ordered_json(*folder_name) : nullptr;
  out["meeting_context"] = meeting_context ? nlohmann::ordered_json(*meeting_context) : nullptr;
  return out;
}

// Without a known last turn the body carries the session id alone, with neither a turn number nor
// a reason.
njson close_body_of(std::string_view session_id, std::optional<std::uint64_t> last_turn_number) {
  if (!last_turn_number) return njson{{"session_id", std::string(session_id)}};
  return close_body(false, *last_turn_number, session_id);
}

// ---------------------------------------------------------------------------
// The open session at the service

Async<std::expected<std::optional<OpenAnswer>, RequestError>> SessionController::request_open(
    std::string organization_id) const {
  rest::Segments route{"organizations", std::move(organization_id), "sessions", "open"};
  url::Pairs query{{"contract_version", "6"}};
  auto sending = shared_->ports.organization.send_with_query("GET", std::move(route), std::move(query));
  const rest::Sent sent = co_await std::move(sending);
  // The failure set here is what a whole 200 answer gets when read_open_session refuses its body:
  // no branch below assigns anything then, and the reader's own reason is dropped.
  std::expected<std::optional<OpenAnswer>, RequestError> out = std::unexpected(RequestError::failed());
  if (!sent) {
    out = std::unexpected(sent.error());
  } else if (sent->status != 200) {
    out = std::unexpected(RequestError::failed());
  } else if (sent->broke_off) {
    // A 200 whose body stopped midway counts as unreachable, not as a bad answer. The difference
    // matters in interrupted_session, which falls back on the local record for Unreachable alone.
    out = std::unexpected(RequestError::unreachable());
  } else if (auto read = read_open_session(sent->body)) {
    out = std::move(*read);
  }
  co_return out;
}

namespace {

// Drops the interrupted record of that session (the service no longer has it
// open): its session mark ends and the held flag is told. A record of another
// session that arrived meanwhile stays.
void forget_record(SessionController::Shared& s, const SessionController& c, const std::string& session_id) {
  log_upload::SESSIONS_OF_THE_CORE.ended(session_id);
  {
    // The block ends before tell_held is called, so interrupted_mutex is not held during that
    // call.
    std::lock_guard lock(s.interrupted_mutex);
    if (s.interrupted && s.interrupted->session_id == session_id) s.interrupted.reset();
  }
  c.tell_held();
}

}  // namespace

// Joins the local interruption record with the service's answer, and leaves in the offered slot
// the session that resume may continue. The service decides which session is open; the local
// record adds why it was interrupted and stands in when the service can't be reached.
Async<InterruptedSessionState> SessionController::interrupted_session() const {
  Shared& s = *shared_;
  InterruptedSessionState answer = InterruptedSessionState::none();
  const std::optional<std::string> organization_id = s.ports.organization.organization_id();
  // Starting from true makes a missing organization take the same way out as a live session: the
  // service is not asked, the offer stays as it was and the answer is none.
  bool live_now = true;
  if (organization_id) {
    std::lock_guard lock(s.live_mutex);
    live_now = s.live.has_value();
  }
  if (!live_now) {
    std::optional<session::InterruptedRecord> record;
    {
      std::lock_guard lock(s.interrupted_mutex);
      // The record is copied so that no mutex is held across the co_await below. A record of
      // another organization is left in place and plays no part here.
      if (s.interrupted && s.interrupted->organization_id == *organization_id) record = s.interrupted;
    }
    auto asking = request_open(*organization_id);
    const auto open = co_await std::move(asking);
    std::optional<std::string> offer;
    if (!open) {
      if (open.error().kind == RequestError::Kind::Unreachable) {
        // Offline, the record alone supports the offer. Template, folder name and context are the
        // service's to tell, so they go out as null.
        if (record) {
          answer.interrupted = true;
          answer.interruption = record->interruption;
          offer = record->session_id;
        }
      } else {
        // Any other failure offers nothing and empties the offered slot below, but the local
        // record stays for a later call.
        log::warn(target, "session: the open session was not read: " + to_text(open.error()));
      }
    } else if (!*open) {
      // The service has nothing open, so a local record of this organization is out of date.
      if (record) forget_record(s, *this, record->session_id);
    } else {
      const OpenAnswer& o = **open;
      if (record && record->session_id != o.session_id) forget_record(s, *this, record->session_id);
      answer.interrupted = true;
      // The reason belongs to the recorded session. If the service names another one, it stays
      // empty and is written as null.
      if (record && record->session_id == o.session_id) answer.interruption = record->interruption;
      answer.column_template = o.column_template;
      answer.folder_name = o.folder_name;
      answer.meeting_context = o.meeting_context;
      offer = o.session_id;
    }
    // Nothing is offered once a session went live meanwhile.
    std::lock_guard lock(s.live_mutex);
    // The request may have taken a while, so the live slot is looked at again. live_mutex stays
    // held while offered is written, so no session can enter the slot in between; code needing
    // both mutexes must take them in this order.
    if (s.live) {
      answer = InterruptedSessionState::none();
    } else {
      std::lock_guard offered_lock(s.offered_mutex);
      if (offer) {
        s.offered = session::OfferedSession{*organization_id, *offer};
      } else {
        s.offered.reset();
      }
    }
  }
  co_return answer;
}

// Continues the session that interrupted_session offered: preconditions, the resume request, the
// buffered turns, then turn_on. Steps that fail without setting an answer of their own leave the
// initial Failed.
Async<SessionStart> SessionController::resume(std::string app_id) const {
  using S = SessionStartState;
  Shared& s = *shared_;
  SessionStart answer = SessionStart::of(S::Failed);
  auto locking = s.operation.lock();
  // The guard lives in the coroutine until it returns, so the whole resume is one operation.
  // close_requested and open_history use try_lock and do nothing meanwhile.
  AsyncMutex::Guard guard = co_await std::move(locking);
  auto checking = preconditions(app_id);
  const auto ready = co_await std::move(checking);
  std::optional<session::OfferedSession> offered;
  std::optional<std::string> key;
  if (!ready) {
    answer = ready.error();
  } else {
    offered = offered_slot();
    // An offer made under organization A is not resumed once B is chosen. It is dropped from this
    // local copy, and the answer stays Failed.
    if (offered && offered->organization_id != ready->organization_id) offered.reset();
    if (offered) key = random_token();
  }
  std::optional<ActivationBody> body;
  // A key exists only if the preconditions held and an offer matched, which is what makes the uses
  // of ready and offered from here on valid.
  if (key) {
    ActivationRequest request;
    request.idempotency_key = *key;
    request.app_id = app_id;
    rest::Segments route{"organizations", ready->organization_id, "sessions", offered->session_id, "resume"};
    auto asking = ask(std::move(route), std::move(request), true);
    auto asked = co_await std::move(asking);
    if (asked) {
      body = std::move(*asked);
    } else if (asked.error().state == S::Gone) {
      // The service closed the session already, so both its mark and the local interruption go;
      // otherwise it would be offered again while offline.
      log::info(target, "session: the session offered closed already");
      log_upload::SESSIONS_OF_THE_CORE.ended(offered->session_id);
      forget_interruption();
      answer = asked.error();
    } else {
      answer = asked.error();
    }
  }
  // Turning on a session other than the one offered would mix up their turns, so the body is
  // dropped and the answer stays Failed.
  if (body && body->session_id != offered->session_id) {
    log::warn(target, "session: the continuation answered another session");
    body.reset();
  }
  if (body) {
    // With turns up to 12 still in the buffer, live_session starts at 13 or later, so new turns
    // don't reuse the number of a buffered one. Without a buffer folder there is no sweep, and the
    // service's number stands alone.
    std::optional<std::uint64_t> highest;
    if (s.sweep) {
      auto read = [root = s.sweep->root(), id = body->session_id] { return buffer::highest_left(root, id); };
      auto reading = blocking(std::move(read));
      highest = co_await std::move(reading);
    }
    const LiveSession live = body->live_session(ready->organization_id, highest);
    const std::optional<std::string> chosen = s.ports.organization.organization_id();
    // The chosen organization may have changed during the awaits above. The session is then not
    // turned on, and the answer stays Failed.
    if (chosen && *chosen == live.organization_id) {
      log::info(target, "session: the session " + live.session_id + " continues at epoch " +
                            std::to_string(live.epoch));
      auto turning = turn_on(live, ready->target, body->column_template);
      const auto on = co_await std::move(turning);
      if (on) {
        forget_interruption();
        answer = SessionStart::of(S::Started);
      } else {
        // After a failed turn_on the session keeps its mark if an interruption record for it
        // exists, since it can still be offered. Without such a record the mark ends here.
        bool recorded = false;
        {
          std::lock_guard lock(s.interrupted_mutex);
          recorded = s.interrupted && s.interrupted->session_id == live.session_id;
        }
        if (!recorded) log_upload::SESSIONS_OF_THE_CORE.ended(live.session_id);
        answer = on.error();
      }
    }
  }
  co_return answer;
}

// ---------------------------------------------------------------------------
// Open sessions at desktop sign-out

namespace {

using OpenRead = std::expected<std::optional<OpenAnswer>, RequestError>;
using BoundedRead = std::expected<OpenRead, TimedOut>;

// The controller is taken by value, so the spawned coroutine owns a handle to the shared state for
// as long as it runs. The result has two layers: the outer error is the timeout, the inner one the
// request's own.
Async<BoundedRead> read_open_within(SessionController c, std::string organization_id,
                                    std::chrono::nanoseconds bound) {
  auto asking = c.request_open(std::move(organization_id));
  auto bounded = with_timeout(std::move(asking), bound);
  BoundedRead out = co_await std::move(bounded);
  co_return out;
}

Async<void> close_one(SessionController c, OpenSession open_session) {
  auto closing = c.close_open_session(std::move(open_session));
  co_await std::move(closing);
}

// Tasks stopped when their owner goes (an abandoned close or query).
template <class T>
struct StoppedAtExit {
  std::vector<Task<T>> tasks;
  StoppedAtExit() = default;
  // A copy that went out of scope would stop tasks the other one still waits for.
  StoppedAtExit(const StoppedAtExit&) = delete;
  StoppedAtExit& operator=(const StoppedAtExit&) = delete;
  ~StoppedAtExit() {
    for (const Task<T>& t : tasks) t.stop();
  }
};

}  // namespace

// Gathers what sign-out has to close: the interruption record, the offer, and what the service
// reports for each organization. A service answer replaces the local entries of its organization;
// where none came in time, the local entries stand. With a live session the result is empty.
Async<std::vector<OpenSession>> SessionController::open_sessions(std::chrono::nanoseconds bound) const {
  Shared& s = *shared_;
  std::vector<OpenSession> known;
  bool live_now = false;
  {
    std::lock_guard lock(s.live_mutex);
    live_now = s.live.has_value();
  }
  std::vector<std::string> organizations;
  if (!live_now) {
    {
      std::lock_guard lock(s.interrupted_mutex);
      if (s.interrupted) {
        known.push_back({s.interrupted->last_turn_number, s.interrupted->organization_id, s.interrupted->session_id});
      }
    }
    {
      std::lock_guard lock(s.offered_mutex);
      // The record went in first because it carries a last turn number and the offer has none. The
      // same session is not listed twice.
      if (s.offered && std::none_of(known.begin(), known.end(), [&](const OpenSession& k) {
            return k.session_id == s.offered->session_id;
          })) {
        known.push_back({std::nullopt, s.offered->organization_id, s.offered->session_id});
      }
    }
    for (std::string& id : s.ports.organization.organization_ids()) {
      if (std::find(organizations.begin(), organizations.end(), id) == organizations.end()) {
        organizations.push_back(std::move(id));
      }
    }
    // An organization of a known session is asked too, even if it is no longer among the
    // organization ids.
    for (const OpenSession& k : known) {
      if (std::find(organizations.begin(), organizations.end(), k.organization_id) == organizations.end()) {
        organizations.push_back(k.organization_id);
      }
    }
  }
  Executor executor = s.ports.tasks;
  if (!executor) executor = co_await boost::asio::this_coro::executor;
  StoppedAtExit<BoundedRead> queries;
  // All queries are spawned before the first is joined, so their waits overlap: three
  // organizations with a bound of two seconds take about two seconds, not six. Task i belongs to
  // organizations[i].
  for (const std::string& id : organizations) queries.tasks.push_back(spawn(executor, read_open_within(*this, id, bound)));
  for (std::size_t i = 0; i < organizations.size(); ++i) {
    const std::string& organization_id = organizations[i];
    auto joining = queries.tasks[i].join();
    const auto joined = co_await std::move(joining);
    if (!joined || !*joined) {
      log::warn(target, "session: the open session was not read to sign out in time");
      continue;
    }
    const OpenRead& read = **joined;
    if (!read) {
      log::warn(target, "session: the open session was not read to sign out: " + to_text(read.error()));
      continue;
    }
    // The turn number must be picked up before the erase below removes its entry. With {7, A, s1}
    // known, the answer s1 gives {7, A, s1}, the answer s2 gives s2 without a number, and "none
    // open" leaves nothing for A.
    std::optional<std::uint64_t> last;
    if (*read) {
      for (const OpenSession& k : known) {
        if (k.session_id == (*read)->session_id) last = k.last_turn_number;
      }
    }
    std::erase_if(known, [&](const OpenSession& k) { return k.organization_id == organization_id; });
    if (*read) known.push_back({last, organization_id, (*read)->session_id});
  }
  co_return known;
}

Async<void> SessionController::close_open_sessions(std::vector<OpenSession> sessions) const {
  Executor executor = shared_->ports.tasks;
  if (!executor) executor = co_await boost::asio::this_coro::executor;
  StoppedAtExit<void> closes;
  // Every close is started before the first is waited for, so a slow one does not delay the start
  // of the rest. The join results are dropped.
  for (OpenSession& open_session : sessions) closes.tasks.push_back(spawn(executor, close_one(*this, std::move(open_session))));
  for (const Task<void>& t : closes.tasks) {
    auto joining = t.join();
    (void)co_await std::move(joining);
  }
}

namespace {

// What the buffer holds of a session: its left turns' highest number and
// whether its record is of the organization.
struct Buffered {
  std::optional<std::uint64_t> highest;
  bool uploadable = false;
  std::uint32_t epoch = 0;
};

// The highest number counts even if the turns can't go up: turns 4, 9 and 6 give 9. Uploading also
// needs a record of the same organization, so that turns are not sent under another one.
Buffered buffered_of(const std::filesystem::path& root, const OpenSession& open_session) {
  Buffered out;
  const auto left = buffer::left_turns(root, open_session.session_id);
  for (const auto& turn : left) out.highest = std::max(out.highest.value_or(0), turn.turn);
  const auto record = buffer::record_of(root, open_session.session_id);
  if (!left.empty() && record && record->organization_id == open_session.organization_id) {
    out.uploadable = true;
    out.epoch = record->epoch;
  }
  return out;
}

}  // namespace

// Sends up what the buffer still holds, then closes the session with the highest turn number
// known. The close is sent whatever became of the upload.
Async<void> SessionController::close_open_session(OpenSession open_session) const {
  Shared& s = *shared_;
  std::optional<std::uint64_t> last = open_session.last_turn_number;
  if (s.sweep) {
    auto read = [root = s.sweep->root(), open_session] { return buffered_of(root, open_session); };
    auto reading = blocking(std::move(read));
    const Buffered buffered = co_await std::move(reading);
    // The larger number wins: 7 from the record and 9 in the buffer close with 9. If both are
    // absent it stays empty, and the body names just the session.
    if (buffered.highest) last = std::max(last.value_or(0), *buffered.highest);
    if (buffered.uploadable && s.ports.spawn_upload) {
      log::info(target, "session: the buffer of the session " + open_session.session_id + " goes up before it closes");
      LiveSession live;
      live.session_id = open_session.session_id;
      live.organization_id = open_session.organization_id;
      live.started = std::chrono::steady_clock::now();
      // There is no activation answer here to take these values from, so fixed ones are set.
      live.heartbeat_interval = std::chrono::seconds(5);
      live.inactivity_ceiling = std::chrono::seconds(900);
      live.pass_wait = std::chrono::seconds(300);
      live.capture_health_threshold = std::chrono::seconds(30);
      // last has a value here, because uploadable requires at least one left turn. The number
      // after it is next, 10 after 9, except that the largest value stays put and does not wrap to
      // 0.
      live.next_turn = *last == std::numeric_limits<std::uint64_t>::max() ? *last : *last + 1;
      live.epoch = buffered.epoch;
      std::shared_ptr<SessionTurns> upload = s.ports.spawn_upload(s.ports.organization, live, s.sweep);
      if (upload) {
        upload->start();
        auto finishing = upload->finish(std::chrono::seconds(3), false);
        (void)co_await std::move(finishing);
        // Called whether or not finish got everything up, so the upload is over before the close
        // request goes out.
        upload->abort();
      }
    }
  }
  std::optional<njson> body = close_body_of(open_session.session_id, last);
  rest::Segments route{"organizations", open_session.organization_id, "sessions", "close"};
  auto sending = s.ports.organization.send("POST", std::move(route), std::move(body));
  const rest::Sent sent = co_await std::move(sending);
  log_close(sent);
  // The mark ends whatever the service answered to the close.
  log_upload::SESSIONS_OF_THE_CORE.ended(open_session.session_id);
}

}  // namespace tesk
