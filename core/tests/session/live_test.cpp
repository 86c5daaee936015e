// A live session's sinks and its ways out: ending (the last turn number, the
// close body, the unshown receipts), interrupting (kept open at the service
// for a resume), the service's close, the capture stopped by the turn task,
// and the sinks of a session that is no longer live staying silent.
#include "fixture.hpp"

#include "core/src/log_upload.hpp"

namespace session_test {
namespace {

using nlohmann::json;
using session::Interruption;

// The two ids must differ: tests send one card through the sink and name the other to show that an
// unknown or late card is ignored.
const char* card_a = "CardAAAAAAAAAAAAAAAAA1";
const char* card_b = "CardBBBBBBBBBBBBBBBBB2";

// Fills the fields a card needs to pass the sink, with an unsourced suggestion and turn 1 as its
// origin. Tests that need a sourced or missing suggestion overwrite the fields afterwards.
turns::Card card(const char* id, contract::Column column) {
  turns::Card c;
  c.card_id = id;
  c.column = column;
  c.suggestion_state = contract::SuggestionState::Unsourced;
  c.suggestion = "Ask about the budget";
  c.origin_turns = {1};
  return c;
}

// A rig with a live session whose turn task is recorded.
struct LiveRig : Rig {
  // Starts a session through the activation route and keeps the turn task that the start spawned.
  // The start is checked with EXPECT because gtest's fatal assertions return from the function and
  // cannot be used in a constructor, so after a failed start turn(0) still runs.
  explicit LiveRig(const char* column_template = "sales") {
    json body = SessionRoutes::body();
    // The undelivered row of the last-turn test depends on this 4: it expects 4 - 1 = 3 as the
    // last turn number.
    body["next_turn_number"] = 4;
    body["column_template"] = column_template;
    routes.activation({SessionRoutes::created(body)});
    EXPECT_EQ(start(Rig::input()), SessionStart::of(SessionStartState::Started));
    task = turn(0);
  }
  // Blocks until the controller's work has finished. Effects that go on in the background still
  // have to be waited for with eventually() or wait_closes().
  void run(Async<void> work) { rt.block_on(std::move(work)); }
  // Counts the journal entries equal to the whole text of the call, so a call journalled with
  // arguments in its text would not match its bare name.
  std::size_t count(const std::string& call) {
    auto j = windows->journal();
    return std::size_t(std::count(j.begin(), j.end(), call));
  }
  // Tests play the turn task's part by calling the sinks in its spec. The ownership is shared, so
  // a copy of the pointer can outlive the rig and its controller.
  std::shared_ptr<RecordingTurns> task;
};

TEST(End, TheLastTurnNumberComesFromTheTaskItsCounterOrTheSession) {
  struct Case {
    bool delivered, hangs;
    std::optional<std::uint64_t> last;
    std::uint64_t counter, expected;
  };
  // Each row sets a counter that would give a wrong answer if the wrong source were used. In the
  // first, the answer 9 wins over the counter 5. In the third, a counter of 0 gives 0 and does not
  // wrap below zero. In the last, the counter 12 is ignored and the session's own 4 gives 3.
  const std::vector<Case> cases{
      {true, false, 9, 5, 9},              // the task's own answer
      {true, true, std::nullopt, 12, 11},  // no answer within the bound: the counter minus one
      {true, true, std::nullopt, 0, 0},
      {false, false, std::nullopt, 12, 3},  // not delivered: the session's next turn minus one
  };
  for (const auto& c : cases) {
    LiveRig rig;
    rig.task->delivered = c.delivered;
    rig.task->hangs = c.hangs;
    rig.task->last = c.last;
    rig.task->counter = c.counter;
    rig.run(rig.controller.end());
    // The wait comes before closes()[0] is read, and it is fatal on failure because indexing an
    // empty list would be undefined.
    ASSERT_TRUE(rig.routes.wait_closes(1));
    EXPECT_EQ(rig.routes.closes()[0],
              (json{{"session_id", session_a}, {"reason", "rep_ended"}, {"last_turn_number", c.expected}}));
    EXPECT_EQ(rig.task->finish_bound, std::chrono::seconds(3));
    EXPECT_FALSE(rig.task->finished_interrupted);  // an end gives its turns up
    // The abort is expected in every row, even where the task has already given its answer.
    EXPECT_TRUE(rig.task->aborted);
  }
}

TEST(End, EndingRecordsTheEndedSessionStopsTheCaptureAndUnshowsTheCards) {
  LiveRig rig;
  // The watch is taken while the session is live, so the same receiver sees the change from held
  // to not held once the end is done.
  auto held = rig.controller.held_watch();
  ASSERT_TRUE(held.borrow_and_update());
  // A card shown in the visible window.
  rig.task->spec.card_sink(card(card_a, contract::Column::Question));
  // A card counts as shown once it has gone through the sink, the window is visible and the panel
  // reports it whole. Without these steps the end would have no card to report as unshown.
  rig.controller.session_window_visible(true);
  rig.controller.panel_whole_cards({card_a});
  log::ScopedCapture capture;
  rig.run(rig.controller.end());
  {
    std::lock_guard lock(rig.task->mutex);
    // Fatal on failure, since back() on an empty vector is undefined. The last entry alone is
    // compared because receipts for showing the card may come before it.
    ASSERT_FALSE(rig.task->receipts_seen.empty());
    EXPECT_EQ(rig.task->receipts_seen.back(),
              (std::vector<display::Receipt>{{card_a, contract::ReceiptKind::Unshown}}));
  }
  EXPECT_EQ(rig.audio.capture->journal(), (std::vector<std::string>{"start 1", "stop 1"}));
  EXPECT_FALSE(rig.controller.live());
  EXPECT_EQ(rig.controller.ended(), (EndedSession{org, session_a}));
  EXPECT_FALSE(held.borrow_and_update());
  // An end by the rep carries no close reason, so the window gets "null". A close by the service
  // can carry one, such as "no_speech".
  EXPECT_EQ(rig.windows->shown_session_ends(), std::vector<std::string>{"null"});
  // This mark is shared by the whole process, not owned by the rig, and an end must clear it. An
  // interruption leaves it set.
  EXPECT_FALSE(log_upload::SESSIONS_OF_THE_CORE.current());
  // Ending again: nothing live, an ended session kept: nothing shown.
  rig.run(rig.controller.end());
  EXPECT_EQ(rig.count("show_opening"), 0u);
  EXPECT_EQ(rig.routes.close_requests().size(), 1u);
  // The close button forgets the ended session; a later end shows the opening window.
  rig.controller.close_requested();
  EXPECT_FALSE(rig.controller.ended());
  rig.run(rig.controller.end());
  // The count was 0 before the close button, so the button and the end after it account for both
  // calls.
  EXPECT_EQ(rig.count("show_opening"), 2u);
  // The ended session's sinks stay silent.
  rig.task->spec.card_sink(card(card_b, contract::Column::Idea));
  rig.task->spec.connection_sink(true);
  // The count stays at 1 from the first card. The late card's column, Idea, is not in the "sales"
  // template and would cause a warning in a live session, so the empty warning list below also
  // shows that liveness is decided before the template is looked at.
  EXPECT_EQ(rig.count("show_card"), 1u);
  EXPECT_EQ(rig.count("show_connection"), 0u);
  EXPECT_TRUE(warnings_of(*capture, session_log_target).empty());
}

TEST(Interrupt, EachInterruptionKeepsTheSessionOpenForAResume) {
  // One way to interrupt and the reason it must leave in the record. Three rows go through the
  // turn task's sinks, two through the controller's own calls.
  struct Case {
    std::string name;
    std::function<void(LiveRig&)> act;
    Interruption interruption;
  };
  const std::vector<Case> cases{
      {"target lost", [](LiveRig& r) { r.task->spec.interruption_sink(Interruption::TargetLost); },
       Interruption::TargetLost},
      {"microphone failed", [](LiveRig& r) { r.task->spec.interruption_sink(Interruption::MicrophoneFailed); },
       Interruption::MicrophoneFailed},
      {"session taken",
       [](LiveRig& r) {
         turns::Notices n;
         // SessionTaken comes second on purpose: the sink has to look through the whole list, not
         // just its first entry. The list then counts as an interruption, and none of it reaches
         // the window as notices.
         n.notices = {contract::NoticeKind::NoDocuments, contract::NoticeKind::SessionTaken};
         r.task->spec.notice_sink(n);
       },
       Interruption::SessionTaken},
      {"switch", [](LiveRig& r) { r.run(r.controller.switch_app()); }, Interruption::AppSwitch},
      {"sleep", [](LiveRig& r) { r.run(r.controller.suspended()); }, Interruption::Suspended},
  };
  for (const auto& c : cases) {
    LiveRig rig;
    rig.task->last = 6;
    log::ScopedCapture capture;
    c.act(rig);
    // The record appears before its last turn number is known, so the wait is for the number.
    // Waiting for the record alone could compare it too early, above all for the sinks, which
    // return without the interruption being awaited here.
    ASSERT_TRUE(eventually([&] {
      auto record = rig.controller.interrupted_slot();
      return record && record->last_turn_number;
    })) << c.name;
    EXPECT_EQ(rig.controller.interrupted_slot(),
              (session::InterruptedRecord{6, org, session_a, c.interruption}))
        << c.name;
    EXPECT_TRUE(rig.task->finished_interrupted) << c.name;  // the unconfirmed turns stay for a resume
    EXPECT_FALSE(rig.controller.live()) << c.name;
    // Held and live are separate states: an interrupted session is no longer live, but the program
    // still holds it until it is resumed or found closed.
    EXPECT_TRUE(rig.controller.holds_session()) << c.name;
    EXPECT_FALSE(rig.controller.ended()) << c.name;
    EXPECT_TRUE(rig.routes.close_requests().empty()) << c.name;  // still open at the service
    EXPECT_EQ(log_upload::SESSIONS_OF_THE_CORE.current(), (log_upload::SessionMark{org, session_a})) << c.name;
    auto journal = rig.windows->journal();
    // The last two calls are compared in order: the paused capture is shown before the opening
    // window.
    EXPECT_EQ(std::vector<std::string>(journal.end() - 2, journal.end()),
              (std::vector<std::string>{"show_capture_paused", "show_opening"}))
        << c.name;
    EXPECT_EQ(rig.count("show_notices"), 0u) << c.name;
    EXPECT_EQ(warnings_of(*capture, session_log_target),
              std::vector<std::string>{"session: the session SessAAAAAAAAAAAAAAAAA1 is interrupted: " +
                                       std::string(session::log_name(c.interruption))})
        << c.name;
    EXPECT_EQ(rig.audio.capture->live(), 0) << c.name;
    // An interruption of a session that is no longer live does nothing.
    rig.run(rig.controller.interrupt_of(session_a, Interruption::AppAudioFailed));
    // The second interruption uses a reason found in no row, so an overwritten record would show
    // up here in every case.
    EXPECT_EQ(rig.controller.interrupted_slot()->interruption, c.interruption) << c.name;
    // An interruption leaves the process-wide mark set, so it is cleared by hand before the next
    // rig or test reads it.
    log_upload::SESSIONS_OF_THE_CORE.ended(session_a);
  }
}

TEST(Interrupt, TheProgramHoldsTheSessionAllAlongWhileTheCaptureStops) {
  LiveRig rig;
  rig.task->last = 6;
  // Atomic because the stop callback may run on another thread. The record beside it is a plain
  // value and is read after run() has returned.
  std::atomic<bool> held_meanwhile{false};
  std::optional<session::InterruptedRecord> record_meanwhile;
  // The callback looks at the controller from inside the capture's stop, the moment at which a gap
  // between live and interrupted would be visible.
  rig.audio.capture->shared->on_stop = [&] {
    held_meanwhile = rig.controller.holds_session();
    record_meanwhile = rig.controller.interrupted_slot();
  };
  rig.run(rig.controller.suspended());
  EXPECT_TRUE(held_meanwhile);
  // During the stop the record exists without a turn number; the 6 from the turn task is filled in
  // afterwards. Writing the record only once the number is known would leave the session unheld in
  // between.
  EXPECT_EQ(record_meanwhile, (session::InterruptedRecord{std::nullopt, org, session_a, Interruption::Suspended}));
  EXPECT_EQ(rig.controller.interrupted_slot(), (session::InterruptedRecord{6, org, session_a, Interruption::Suspended}));
  // The callback refers to locals that are destroyed before the rig, so a stop during the rig's
  // teardown would write to dead variables if it were still set.
  rig.audio.capture->shared->on_stop = nullptr;
  log_upload::SESSIONS_OF_THE_CORE.ended(session_a);
}

TEST(Sinks, CardsOfTheTemplateAreShownAndOthersDroppedWithAWarning) {
  struct Case {
    const char* column_template;
    contract::Column column;
    bool shown;
  };
  // Pain passes under "sales" and is dropped under "generic", so the result depends on the
  // template and not on the column alone. Question belongs to both.
  const std::vector<Case> cases{
      {"sales", contract::Column::Question, true},   {"sales", contract::Column::Pain, true},
      {"sales", contract::Column::Idea, false},      {"generic", contract::Column::Pain, false},
      {"generic", contract::Column::NextStep, true}, {"generic", contract::Column::Question, true},
  };
  for (const auto& c : cases) {
    LiveRig rig(c.column_template);
    log::ScopedCapture capture;
    rig.task->spec.card_sink(card(card_a, c.column));
    EXPECT_EQ(rig.count("show_card"), c.shown ? 1u : 0u) << c.column_template;
    std::vector<std::string> expected;
    if (!c.shown) {
      expected.push_back("session: the card CardAAAAAAAAAAAAAAAAA1 of the column " +
                         std::string(contract::to_text(c.column)) + " is of no column of the session's template, dropped");
    }
    EXPECT_EQ(warnings_of(*capture, session_log_target), expected);
    // Only this session's cards count as wholly visible.
    rig.controller.session_window_visible(true);
    // The panel names both cards, but card_b was never sent. The count is therefore 1 when card_a
    // was accepted and 0 when it was dropped.
    rig.controller.panel_whole_cards({card_a, card_b});
    EXPECT_EQ(rig.controller.display()->shown().size(), c.shown ? 1u : 0u);
  }
}

TEST(Sinks, ACardReachesTheWindowWithoutItsTurnsAndWithANullSuggestionWhenItHasNone) {
  LiveRig rig;
  auto sourced = card(card_a, contract::Column::Objection);
  sourced.suggestion_state = contract::SuggestionState::Sourced;
  sourced.provenance = turns::Provenance{contract::SourceType::Document, "Preços", "2d"};
  rig.task->spec.card_sink(sourced);
  auto none = card(card_b, contract::Column::Question);
  none.suggestion_state = contract::SuggestionState::Unavailable;
  // The missing suggestion must still appear as a null key in the window's JSON, as must the
  // missing provenance.
  none.suggestion.reset();
  rig.task->spec.card_sink(none);
  const auto cards = rig.windows->shown_cards();
  ASSERT_EQ(cards.size(), 2u);
  // Comparing the dumped text fixes the key order as well as the values, and shows that the origin
  // turn set by card() is not passed on.
  EXPECT_EQ(cards[0].dump(),
            R"({"cardId":"CardAAAAAAAAAAAAAAAAA1","column":"OBJECTION","suggestionState":"sourced",)"
            R"("suggestion":"Ask about the budget","provenance":{"sourceType":"document","label":"Preços","age":"2d"}})");
  EXPECT_EQ(cards[1].dump(),
            R"({"cardId":"CardBBBBBBBBBBBBBBBBB2","column":"QUESTION","suggestionState":"unavailable",)"
            R"("suggestion":null,"provenance":null})");
}

TEST(Sinks, TheOtherSinksReachTheWindowOnlyForTheLiveSession) {
  LiveRig rig;
  rig.task->spec.connection_sink(true);
  rig.task->spec.health_sink(health::HealthStates{});
  rig.task->spec.device_sink(audio_test::HeadsetSignal::Absent);
  turns::Notices notices;
  notices.notices = {contract::NoticeKind::NoDocuments};
  rig.task->spec.notice_sink(notices);
  rig.controller.show_call_end_of(session_a, std::chrono::seconds(120));
  // Another session's id must be ignored: the loop below expects exactly one show_call_end from
  // the two calls.
  rig.controller.show_call_end_of("SessOtherAAAAAAAAAAAA2", std::chrono::seconds(120));
  for (const char* call : {"show_connection", "show_capture_health", "show_device_change", "show_notices",
                           "show_call_end"}) {
    EXPECT_EQ(rig.count(call), 1u) << call;
  }
  rig.controller.keep_open();
  EXPECT_EQ(rig.task->keep_opens, 1);
  rig.controller.continue_session();
  EXPECT_EQ(rig.count("show_call_end"), 1u);  // no question open: nothing withdrawn
}

TEST(Sinks, ALiveTurnTaskKeepsNoControllerAliveAndItsSinksFallSilentOnceItWent) {
  SessionController::Weak weak;
  std::shared_ptr<RecordingTurns> task;
  std::shared_ptr<RecordingWindows> windows;
  std::size_t shown = 0;
  {
    // The inner scope destroys the rig and its controller while the copied task and windows live
    // on. If a sink owned the controller, the weak handle could still be locked afterwards.
    LiveRig rig;
    weak = rig.controller.weak();
    task = rig.task;
    windows = rig.windows;
    ASSERT_TRUE(weak.lock().has_value());
    rig.task->spec.connection_sink(true);
    // Taken before the rig is destroyed, so the final comparison covers the teardown as well as
    // the late sink calls.
    shown = windows->journal().size();
    EXPECT_EQ(rig.count("show_connection"), 1u);
  }
  // The task outlives the rig (as a task still finishing would): the
  // controller went with the rig's copy all the same.
  EXPECT_FALSE(weak.lock().has_value());
  task->spec.connection_sink(false);
  task->spec.card_sink(card(card_a, contract::Column::Question));
  task->spec.health_sink(health::HealthStates{});
  task->spec.device_sink(audio_test::HeadsetSignal::Absent);
  task->spec.notice_sink(turns::Notices{});
  task->spec.interruption_sink(Interruption::SessionTaken);
  task->spec.stop_capture();
  task->spec.closed(std::nullopt);
  EXPECT_EQ(windows->journal().size(), shown);
}

TEST(ServiceClose, TheServiceClosingEndsTheSessionWithoutAClose) {
  for (const auto reason : {std::optional(contract::SessionCloseReason::NoSpeech),
                            std::optional<contract::SessionCloseReason>()}) {
    SCOPED_TRACE(reason ? "with a reason" : "without a reason");
    LiveRig rig;
    // The turn task stops the capture first: the session stays live.
    rig.task->spec.stop_capture();
    ASSERT_TRUE(eventually([&] { return rig.audio.capture->live() == 0; }));
    EXPECT_TRUE(rig.controller.live());
    rig.task->spec.closed(reason);
    ASSERT_TRUE(eventually([&] { return !rig.controller.live(); }));
    // Waited for separately, because the session can stop being live before the window has been
    // told.
    ASSERT_TRUE(eventually([&] { return rig.count("show_session_end") == 1; }));
    EXPECT_EQ(rig.controller.ended(), (EndedSession{org, session_a}));
    EXPECT_TRUE(rig.task->aborted);
    // The task is aborted without being asked to finish: the service has already closed the
    // session, so no close body needs a last turn number.
    EXPECT_EQ(rig.task->finishes, 0);
    EXPECT_TRUE(rig.routes.close_requests().empty());
    EXPECT_FALSE(rig.controller.holds_session());
    EXPECT_EQ(rig.windows->shown_session_ends(), std::vector<std::string>{reason ? "no_speech" : "null"});
  }
}

TEST(Switch, SwitchingWithNothingLiveOnlyLogs) {
  Rig rig;
  log::ScopedCapture capture;
  rig.rt.block_on(rig.controller.switch_app());
  std::vector<std::string> infos;
  // Lines of other targets are left out, so logging elsewhere in the process cannot break the
  // exact comparison below.
  for (auto& l : capture->lines()) {
    if (l.target == session_log_target) infos.push_back(l.message);
  }
  EXPECT_EQ(infos, std::vector<std::string>{"session: the rep switches the app"});
  EXPECT_FALSE(rig.controller.interrupted_slot());
  EXPECT_FALSE(rig.controller.holds_session());
  EXPECT_TRUE(rig.windows->journal().empty());
}

}  // namespace
}  // namespace session_test
