// The call-end watch inside a live session: its question reaches the session
// window, the rep going on withdraws it, an open question keeps the session
// through a lost target or a failed capture (not through a switch), the
// grace closes the session with "call_ended", and the watch stops with the
// capture and with the session.
#include "fixture.hpp"

#include "core/src/log_upload.hpp"

namespace session_test {
namespace {

using nlohmann::json;
using session::Interruption;
using call_end::InputHeld;
using call_end::InputReleased;

const Reading held = InputHeld{};
const Reading released = InputReleased{false};

// A live session over the scripted microphone, asked or not.
struct WatchedRig : Rig {
  explicit WatchedRig(std::chrono::nanoseconds grace = std::chrono::seconds(120)) {
    SessionPorts p = ports();
    p.call_end_interval = std::chrono::milliseconds(1);
    p.call_end_grace = grace;
    sessions.emplace(p);
    routes.activation({SessionRoutes::created(SessionRoutes::body())});
    auto starting = sessions->start_in(Rig::input());
    EXPECT_EQ(rt.block_on(std::move(starting)), SessionStart::of(SessionStartState::Started));
    task = turn(0);
  }
  ~WatchedRig() {
    if (sessions) sessions->put_live(std::nullopt);
  }
  void ask() {
    microphones->script->push({held, released, released});
    ASSERT_TRUE(eventually([&] { return windows->shown_call_ends().size() == 1; }));
  }
  void run(Async<void> work) { rt.block_on(std::move(work)); }
  std::size_t count_of(const std::string& call) {
    auto j = windows->journal();
    return std::size_t(std::count(j.begin(), j.end(), call));
  }
  std::optional<SessionController> sessions;
  std::shared_ptr<RecordingTurns> task;
};

TEST(CallEndInSession, TheQuestionReachesTheWindowAndTheRepGoingOnWithdrawsIt) {
  WatchedRig rig;
  rig.ask();
  EXPECT_EQ(rig.microphones->targets(), std::vector<std::string>{"Call"});  // the capture plan's process
  EXPECT_EQ(rig.windows->shown_call_ends(), std::vector<std::string>{"asked 120000"});
  rig.sessions->continue_session();
  EXPECT_EQ(rig.windows->shown_call_ends(), (std::vector<std::string>{"asked 120000", "withdrawn"}));
  rig.sessions->continue_session();  // nothing open any more: nothing sent
  EXPECT_EQ(rig.windows->shown_call_ends().size(), 2u);
  // The app takes the microphone back while asked: withdrawn by the watch.
  rig.microphones->script->push({held, released, released, held});
  ASSERT_TRUE(eventually([&] { return rig.windows->shown_call_ends().size() == 4; }));
  EXPECT_EQ(rig.windows->shown_call_ends(),
            (std::vector<std::string>{"asked 120000", "withdrawn", "asked 120000", "withdrawn"}));
  EXPECT_TRUE(rig.sessions->live());
}

TEST(CallEndInSession, AnOpenQuestionKeepsTheSessionThroughAFailureButNotThroughAnInterruption) {
  struct Case {
    Interruption interruption;
    bool asked;
    bool stays;
  };
  const std::vector<Case> cases{
      {Interruption::TargetLost, true, true},        {Interruption::MicrophoneFailed, true, true},
      {Interruption::AppAudioFailed, true, true},    {Interruption::AppSwitch, true, false},
      {Interruption::Suspended, true, false},        {Interruption::SessionTaken, true, false},
      {Interruption::TargetLost, false, false},      {Interruption::AppAudioFailed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(session::log_name(c.interruption)) + (c.asked ? " asked" : " not asked"));
    WatchedRig rig;
    if (c.asked) rig.ask();
    rig.run(rig.sessions->interrupt_of(session_a, c.interruption));
    EXPECT_EQ(rig.sessions->live().has_value(), c.stays);
    EXPECT_EQ(rig.sessions->interrupted_slot().has_value(), !c.stays);
    EXPECT_EQ(rig.audio.capture->live(), c.stays ? 1 : 0);
    if (!c.stays) continue;
    // The question still decides: the rep ends the session.
    rig.run(rig.sessions->end());
    ASSERT_TRUE(rig.routes.wait_closes(1));
    EXPECT_EQ(rig.routes.closes()[0]["reason"], "rep_ended");
  }
}

TEST(CallEndInSession, TheGraceEndingClosesTheSessionAsEndedByTheCall) {
  log::ScopedCapture capture;
  WatchedRig rig(std::chrono::milliseconds(300));
  rig.task->last = 7;
  rig.ask();
  EXPECT_EQ(rig.windows->shown_call_ends(), std::vector<std::string>{"asked 300"});
  // Nobody answers; the readings hang.
  ASSERT_TRUE(rig.routes.wait_closes(1));
  EXPECT_EQ(rig.routes.closes()[0],
            (json{{"session_id", session_a}, {"reason", "call_ended"}, {"last_turn_number", 7}}));
  ASSERT_TRUE(eventually([&] { return rig.count_of("show_session_end") == 1; }));
  EXPECT_EQ(rig.windows->shown_session_ends(), std::vector<std::string>{"null"});
  EXPECT_FALSE(rig.sessions->live());
  EXPECT_EQ(rig.sessions->ended(), (EndedSession{org, session_a}));
  EXPECT_FALSE(rig.task->finished_interrupted);
  EXPECT_FALSE(log_upload::SESSIONS_OF_THE_CORE.current());
  bool logged = false;
  for (auto& l : capture->lines()) logged = logged || l.message == "session: the end of the call closes the session";
  EXPECT_TRUE(logged);
}

TEST(CallEndInSession, TheWatchStopsWithTheCaptureAndWithTheSession) {
  for (const bool by_service : {true, false}) {
    SCOPED_TRACE(by_service ? "the service stops the capture" : "the rep ends");
    WatchedRig rig;
    ASSERT_TRUE(rig.microphones->script->wait_started(1));  // hung at the first reading
    if (by_service) {
      rig.task->spec.stop_capture();
      ASSERT_TRUE(eventually([&] { return rig.audio.capture->live() == 0; }));
      EXPECT_TRUE(rig.sessions->live());
    } else {
      rig.run(rig.sessions->end());
    }
    // The readings that would ask reach a stopped watch: the hung one ends, no other starts.
    rig.microphones->script->push({held, released, released});
    ASSERT_TRUE(rig.microphones->script->wait_done(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.microphones->script->count(), 1);
    EXPECT_TRUE(rig.windows->shown_call_ends().empty());
  }
}

}  // namespace
}  // namespace session_test
