// The session controller: the one handle through which every session
// operation passes (start, the live session's reports, the closes), its
// ports to the windows, the capture and the service, the held flag the rest
// of the program asks before quitting or updating, and the activation of a
// session at the service.
//
//   SessionController sessions(SessionPorts{...});          // compose_core
//   auto answer = co_await sessions.start_in(app_id, ...);  // SessionStart
//   if (sessions.holds_session()) ...                       // quit, update
//
// State: an operation lock (held across the service calls and capture work
// of one operation; waiters served in arrival order) and four slots (live,
// ended, interrupted, offered), each a short mutex never held across a wait.
// Where two are held at once, the live slot's comes first (then the ended or
// the interrupted slot's); the held flag's comes before all of them.
// Log lines go to the target "tesk_lib::session".
//
// The class's members follow the life of a session, as session_controller.cpp
// does: 1. state, 2. the start, 3. activation, 4. turning on, 5. live events
// (the turn task's sinks; the window's reports), 6. end, interrupt, switch,
// 7. resume, 8. the desktop sign-out's open sessions. The records a start
// reads and answers are in session_records.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/async_mutex.hpp"
#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/audio_test.hpp"
#include "core/src/call_end.hpp"
#include "core/src/buffer_sweep.hpp"
#include "core/src/contract.hpp"
#include "core/src/crm.hpp"
#include "core/src/devices.hpp"
#include "core/src/display.hpp"
#include "core/src/health.hpp"
#include "core/src/microphone.hpp"
#include "core/src/organization.hpp"
#include "core/src/session.hpp"
#include "core/src/session_records.hpp"
#include "core/src/turns.hpp"

namespace tesk {

// The window and capture-exclusion ports (app_windows.hpp, capture_exclusion.hpp).
class SessionWindows;
class CaptureExclusion;
namespace history {
struct HistorySession;
}
namespace session_state {
struct Live;
}

inline constexpr std::string_view session_log_target = "tesk_lib::session";

// ---------------------------------------------------------------------------
// Open sessions at the service (session_resume.cpp)

// The user's open session in an organization, as the service names it.
struct OpenAnswer {
  std::string session_id;
  contract::ColumnTemplate column_template = contract::ColumnTemplate::Sales;
  std::optional<std::string> folder_name;
  std::optional<std::string> meeting_context;  // none when only white space
  friend bool operator==(const OpenAnswer&, const OpenAnswer&) = default;
};
// The open-session answer read strictly: every key of {"session_id",
// "column_template", "folder", "meeting_context"} present (null or a value),
// no other; nothing when no session is open; why not otherwise.
std::expected<std::optional<OpenAnswer>, std::string> read_open_session(std::string_view text);

// The answer of `interrupted_session`: {"state":"none"} or {"state":
// "interrupted","interruption","column_template","folder_name",
// "meeting_context"}, each null when unknown.
struct InterruptedSessionState {
  bool interrupted = false;
  std::optional<session::Interruption> interruption;
  std::optional<contract::ColumnTemplate> column_template;
  std::optional<std::string> folder_name;
  std::optional<std::string> meeting_context;

  static InterruptedSessionState none() { return {}; }
  friend bool operator==(const InterruptedSessionState&, const InterruptedSessionState&) = default;
  nlohmann::ordered_json to_json() const;
};

// One session open at the service that the desktop sign-out closes.
struct OpenSession {
  std::optional<std::uint64_t> last_turn_number;  // the highest turn known to be used
  std::string organization_id;
  std::string session_id;
  friend bool operator==(const OpenSession&, const OpenSession&) = default;
};

// The close body of a session closed at sign-out: with a last turn number
// {"last_turn_number", "reason": "rep_ended", "session_id"}, else
// {"session_id"} alone.
nlohmann::json close_body_of(std::string_view session_id, std::optional<std::uint64_t> last_turn_number);

// ---------------------------------------------------------------------------
// The turn task as the controller drives it

// What a session's turn task is made from.
struct TurnTaskSpec {
  OrganizationController organization;
  session::LiveSession live;
  std::optional<buffer::BufferSweep> sweep;
  CaptureTarget target;
  std::shared_ptr<health::AppOutputs> outputs;
  std::chrono::nanoseconds output_interval{0};
  std::shared_ptr<devices::AudioDevices> devices;
  std::chrono::nanoseconds device_interval{0};
  // The sinks, each bound to this session: they act only while it is live.
  std::function<void()> stop_capture;  // the service closes: the capture stops
  std::function<void(std::optional<contract::SessionCloseReason>)> closed;  // at the task's end
  turns::InterruptionSink interruption_sink;
  turns::CardSink card_sink;
  turns::NoticeSink notice_sink;
  turns::ConnectionSink connection_sink;
  turns::HealthSink health_sink;
  std::function<void(audio_test::HeadsetSignal)> device_sink;
};

// The handle the live record keeps.
class SessionTurns {
 public:
  virtual ~SessionTurns() = default;
  // The capture's sink: every event goes into the task's input.
  virtual CaptureCallback sink() = 0;
  // The capture runs: readers and the live link begin.
  virtual void start() = 0;
  // Display receipts; an empty list sends nothing.
  virtual void receipts(std::vector<display::Receipt> receipts) = 0;
  // Asks the service to keep the session open.
  virtual void keep_open() = 0;
  struct Finished {
    bool delivered = false;             // the finish input reached the task
    std::optional<std::uint64_t> last;  // the last turn number it sent
  };
  // Asks the task to finish its turns and waits for its end, at most `bound`.
  // `interrupted`: the turns not yet confirmed stay in the buffer for a resume.
  virtual Async<Finished> finish(std::chrono::nanoseconds bound, bool interrupted) = 0;
  // The shared next-turn counter.
  virtual std::uint64_t next_turn() const = 0;
  // Ends the task at once.
  virtual void abort() = 0;
};

using SpawnTurns = std::function<std::shared_ptr<SessionTurns>(TurnTaskSpec spec)>;

// The program's turn tasks (turns_task.hpp), spawned on `executor`, their
// live links trusting `trust`.
SpawnTurns turn_tasks(Executor executor, network::TrustAnchors trust);

// An upload task for the turns an earlier run left in a session's folder
// (the sign-out's close of an open session).
using SpawnUpload = std::function<std::shared_ptr<SessionTurns>(OrganizationController organization,
                                                                session::LiveSession live,
                                                                std::optional<buffer::BufferSweep> sweep)>;
// The program's upload tasks, spawned on `executor`.
SpawnUpload upload_tasks(Executor executor, network::TrustAnchors trust);

// ---------------------------------------------------------------------------
// The controller

struct SessionPorts {
  OrganizationController organization;
  AudioTestController audio_test;
  MicrophoneController microphone;
  std::shared_ptr<ProcessList> processes;
  std::shared_ptr<AudioCapture> capture;
  std::shared_ptr<SessionWindows> windows;
  std::shared_ptr<CaptureExclusion> exclusion;
  std::optional<std::filesystem::path> buffer_folder;
  std::shared_ptr<health::AppOutputs> outputs;
  std::shared_ptr<devices::AudioDevices> devices;
  // The call application's microphone use, for the call-end watch.
  std::shared_ptr<call_end::AppMicrophones> microphones;
  SpawnTurns spawn_turns;
  SpawnUpload spawn_upload;
  // Where the sinks' work runs (interruptions, closes): never inside a sink.
  Executor tasks;
  std::chrono::nanoseconds output_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds device_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds call_end_interval = std::chrono::seconds(1);
  std::chrono::nanoseconds call_end_grace = std::chrono::seconds(120);
};

// The session that ended last, kept for its summary.
struct EndedSession {
  std::string organization_id;
  std::string session_id;
  friend bool operator==(const EndedSession&, const EndedSession&) = default;
};

class SessionController {
 public:
  // No ports: nothing ever starts (a test's bare Core).
  SessionController();
  explicit SessionController(SessionPorts ports);

  // ---- 1. state: flags, reads and clears ----
  bool holds_session() const;
  void tell_held() const;
  WatchReceiver<bool> held_watch() const;
  std::optional<session::LiveSession> live() const;
  std::optional<EndedSession> ended() const;
  std::optional<session::InterruptedRecord> interrupted_slot() const;
  std::optional<session::OfferedSession> offered_slot() const;
  // Everything of the signed-in person: the ended session, the interrupted
  // and offered ones.
  void forget_person() const;
  // Empties the interrupted and offered slots.
  void forget_interruption() const;
  const std::optional<buffer::BufferSweep>& sweep() const;
  // The operation lock (the desktop sign-out holds it throughout).
  Async<AsyncMutex::Guard> operation() const;
  // Test support: a live session without capture or turn task, or none.
  void put_live(std::optional<session::LiveSession> live,
                contract::ColumnTemplate column_template = contract::ColumnTemplate::Sales) const;

  // ---- 2. the start ----
  Async<SessionStart> start_in(StartInput input) const;
  // The organization id and the capture target, or the answer.
  struct Ready {
    std::string organization_id;
    CaptureTarget target;
  };
  Async<std::expected<Ready, SessionStart>> preconditions(std::string app_id) const;

  // ---- 3. activation ----
  // The activation request with its one retry; the body or the answer.
  Async<std::expected<ActivationBody, SessionStart>> ask(rest::Segments route, ActivationRequest request,
                                                         bool resume) const;

  // ---- 4. turning on ----
  // Makes the activated session live: turn task, capture, live record.
  Async<std::expected<void, SessionStart>> turn_on(session::LiveSession live, CaptureTarget target,
                                                   contract::ColumnTemplate column_template) const;

  // ---- 5. live events: the turn task's sinks and the rep's requests ----
  turns::CardSink card_sink(std::string session_id) const;
  turns::NoticeSink notice_sink(std::string session_id) const;
  turns::ConnectionSink connection_sink(std::string session_id) const;
  turns::HealthSink health_sink(std::string session_id) const;
  std::function<void(audio_test::HeadsetSignal)> device_sink(std::string session_id) const;
  turns::InterruptionSink interruption_sink(std::string session_id) const;
  call_end::CallEndSink call_end_sink(std::string session_id) const;
  void show_call_end_of(const std::string& session_id, std::optional<std::chrono::nanoseconds> grace) const;
  void keep_open() const;
  void continue_session() const;

  // ---- 5. live events: the window's reports (session_window_reports.cpp;
  // nothing without a live session) ----
  void session_window_monitor(std::optional<std::string> key) const;
  void session_window_visible(bool visible) const;
  // The panel's wholly visible cards; a malformed report is ignored.
  void panel_whole_cards(const std::vector<std::string>& ids) const;
  // The session window's close button.
  void close_requested() const;
  // The live session's card display, copied (nothing live: nothing).
  std::optional<display::Display> display() const;
  // Shows a past session in the session window, unless a session is live,
  // another operation holds the lock, or no organization is chosen; a line
  // that breaks a rule is logged and shown nowhere.
  void open_history(const history::HistorySession& session) const;

  // ---- 6. ending, interrupting, switching ----
  Async<void> end() const;
  Async<void> switch_app() const;
  Async<void> interrupt_of(std::string session_id, session::Interruption interruption) const;
  Async<void> closed_by_service(std::string session_id, std::optional<contract::SessionCloseReason> reason) const;
  Async<void> stop_capture_of(std::string session_id) const;
  // The call-end watch closes that session.
  Async<void> call_ended_of(std::string session_id) const;
  // The machine goes to sleep: the live session is interrupted.
  Async<void> suspended() const;
  // The close request.
  Async<void> request_close(bool call_end, std::uint64_t last_turn_number, session::LiveSession session) const;
  static void log_close(const rest::Sent& result);

  // ---- 7. interrupted sessions and resume (session_resume.cpp) ----
  // The open session of the organization at the service, nothing, or why not.
  Async<std::expected<std::optional<OpenAnswer>, RequestError>> request_open(std::string organization_id) const;
  Async<InterruptedSessionState> interrupted_session() const;
  Async<SessionStart> resume(std::string app_id) const;

  // ---- 8. open sessions at desktop sign-out (session_resume.cpp) ----
  // The sessions to close: those known here and those the service names, each
  // organization asked at once under `bound`.
  Async<std::vector<OpenSession>> open_sessions(std::chrono::nanoseconds bound) const;
  // Closes every listed session, all at once.
  Async<void> close_open_sessions(std::vector<OpenSession> sessions) const;
  // Sends the session's buffered turns up (at most 3 s), then closes it.
  Async<void> close_open_session(OpenSession open_session) const;

  struct Shared;

  // A handle that keeps nothing alive, for observers the controller's own
  // ports reach back to (the hiding controller, through the windows): it
  // gives the controller while some other copy still holds it.
  class Weak {
   public:
    std::optional<SessionController> lock() const;

   private:
    friend class SessionController;
    std::weak_ptr<Shared> shared_;
  };
  Weak weak() const;

 private:
  explicit SessionController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The start's steps under the operation lock, each ending where it fails.
  Async<SessionStart> start_held(StartInput input) const;
  // Looks at and empties the live slot.
  struct Slots;
  // Unshows the cards and finishes the turns of a session that left the slot.
  struct Finishing;
  // Steps 3 to 8 of an end of the session taken from the live slot.
  Async<void> end_taken(session_state::Live live, bool call_end) const;
  // Interrupts the live session (`which`: any, or the one with that id).
  Async<void> interrupt(session::Interruption interruption, std::optional<std::string> which) const;
  // Runs a sink's or hook's work on the tasks executor, never inside the sink.
  void spawn_task(Async<void> work) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk
