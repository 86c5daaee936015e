// From the start's preconditions to a live session: their order, the
// organization switched while the service answers, each capture start
// failure, and a start that goes live.
#include "fixture.hpp"

#include "core/src/log_upload.hpp"
#include "platform/src/sim/world.hpp"

namespace session_test {
namespace {

using nlohmann::json;
using S = SessionStartState;

// The conditions in the order the start checks them; each case makes its own
// condition fail and every later one that can fail beside it.
enum Condition { Live, NoOrganization, UnknownApp, ProcessesUnreadable, NotRunning, MicBlocked, ExclusionRefused };

void make_fail(Rig& rig, Condition c, StartInput& in) {
  switch (c) {
    case Live: rig.controller.put_live(session::LiveSession{.session_id = session_a, .organization_id = org}); break;
    case NoOrganization: rig.organization.machine()->state = OrganizationState::idle(); break;
    case UnknownApp: in.app_id = "Call"; break;  // the id matched byte-wise, not the name
    case ProcessesUnreadable: rig.audio.processes->set(std::unexpected(capture::TargetError::unreadable("proc_listallpids: 5"))); break;
    case NotRunning: rig.audio.processes->set(std::vector<capture::ProcessEntry>{audiotest::process("Cal", 1)}); break;
    case MicBlocked: rig.probe->value = MicrophoneAccess::Blocked; break;
    case ExclusionRefused: rig.exclusion->value = CaptureExclusionState::Refused; break;
  }
}

TEST(Preconditions, TheFirstFailingConditionGivesTheAnswerAndNothingIsAsked) {
  struct Case {
    Condition first;
    S answer;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {Live, S::Failed, {}},
      {NoOrganization, S::Failed, {}},
      {UnknownApp, S::Failed, {}},
      {ProcessesUnreadable, S::Failed, {"session: the processes were not read: the processes could not be read: proc_listallpids: 5"}},
      {NotRunning, S::AppNotRunning, {}},
      {MicBlocked, S::MicrophoneBlocked, {}},
      {ExclusionRefused, S::CaptureExclusionRefused, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    StartInput in = Rig::input();
    for (int k = c.first; k <= ExclusionRefused; ++k) {
      if (k == NotRunning && c.first == ProcessesUnreadable) continue;  // one port for both
      make_fail(rig, Condition(k), in);
    }
    log::ScopedCapture capture;
    EXPECT_EQ(rig.start(in), SessionStart::of(c.answer)) << c.first;
    EXPECT_EQ(warnings_of(*capture, session_log_target), c.warnings) << c.first;
    EXPECT_TRUE(rig.routes.activations().empty()) << c.first;
    EXPECT_EQ(rig.exclusion->calls, c.first == ExclusionRefused ? 1 : 0) << c.first;
  }
}

TEST(Preconditions, AProcessNameMatchesInAnotherAsciiCaseOnly) {
  const std::vector<std::pair<std::string, S>> cases{
      {"CALL", S::Started},  {"call", S::Started}, {"Call ", S::AppNotRunning},
      {"Cal", S::AppNotRunning},
  };
  for (const auto& [name, answer] : cases) {
    Rig rig;
    rig.audio.processes->set(std::vector<capture::ProcessEntry>{audiotest::process(name, 5)});
    EXPECT_EQ(rig.start(Rig::input()).state, answer) << name;
  }
  // A non-ASCII letter in another case does not match.
  Rig rig;
  rig.audio.catalog->set(std::vector<RecognizedApp>{audiotest::app("zoom", "Zöom", "Zöom")});
  rig.audio.processes->set(std::vector<capture::ProcessEntry>{audiotest::process("ZÖOM", 5)});
  ASSERT_EQ(rig.audio.detected().running.size(), 0u);
  rig.audio.processes->set(std::vector<capture::ProcessEntry>{audiotest::process("Zöom", 5)});
  ASSERT_EQ(rig.audio.detected().running.size(), 1u);
  rig.audio.processes->set(std::vector<capture::ProcessEntry>{audiotest::process("ZÖOM", 5)});
  EXPECT_EQ(rig.start(Rig::input("zoom")).state, S::AppNotRunning);
}

TEST(Preconditions, AnExclusionCheckThatBreaksAnswersRefusedWithAWarning) {
  Rig rig;
  rig.exclusion->throws = true;
  log::ScopedCapture capture;
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::CaptureExclusionRefused));
  EXPECT_EQ(warnings_of(*capture, session_log_target),
            std::vector<std::string>{"session: the capture exclusion check did not finish: panicked"});
  // "held" goes on as "unverifiable" does.
  rig.exclusion->throws = false;
  rig.exclusion->value = CaptureExclusionState::Held;
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::Started));
}

TEST(Preconditions, TheRunningAudioTestIsStoppedBeforeTheServiceIsAsked) {
  Rig rig;
  ASSERT_EQ(rig.audio.start("call"), AudioTestStart::Started);
  ASSERT_EQ(rig.audio.capture->live(), 1);
  bool test_running_at_activation = true;
  rig.kit.route("POST", "/organizations/org-1/sessions", [&](const testkit::Request&) {
    test_running_at_activation = rig.audio.capture->live() > 0;
    return SessionRoutes::created(SessionRoutes::body());
  });
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::Started));
  EXPECT_FALSE(test_running_at_activation);
  EXPECT_EQ(rig.audio.capture->journal(), (std::vector<std::string>{"start 1", "stop 1", "start 2"}));
}

TEST(Start, TheSessionTimeShownIsNeverLessThanTheServices) {
  struct Case {
    std::uint64_t service_ms;
    std::uint64_t least, most;  // the shown milliseconds
  };
  constexpr std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Case> cases{
      {61000, 61000, 61000 + 60000},
      // The longest the nanoseconds of a session hold: a few milliseconds
      // more overflow a sum of nanosecond counts.
      {9223372036854ull, 9223372036854ull, 9223372036854ull + 60000},
      {9223372036855ull, longest, longest},
      {longest, longest, longest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service_ms);
    Rig rig;
    json body = SessionRoutes::body();
    body["session_time_ms"] = c.service_ms;
    rig.routes.activation({SessionRoutes::created(body)});
    EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::Started));
    EXPECT_GE(rig.windows->session_time_ms, c.least);
    EXPECT_LE(rig.windows->session_time_ms, c.most);
    rig.controller.put_live(std::nullopt);
    log_upload::SESSIONS_OF_THE_CORE.ended(session_a);
  }
}

TEST(Start, ANewSessionForgetsTheEndedOne) {
  Rig rig;
  rig.routes.activation({SessionRoutes::created(SessionRoutes::body()), SessionRoutes::created(SessionRoutes::body())});
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::Started));
  rig.rt.block_on(rig.controller.end());
  ASSERT_EQ(rig.controller.ended(), (EndedSession{org, session_a}));
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::Started));
  EXPECT_FALSE(rig.controller.ended());
  rig.controller.put_live(std::nullopt);
  log_upload::SESSIONS_OF_THE_CORE.ended(session_a);
}

TEST(Start, AnOrganizationSwitchedDuringTheActivationClosesTheNewSession) {
  Rig rig;
  rig.kit.route("POST", "/organizations/org-1/sessions", [&](const testkit::Request&) {
    rig.choose({"org-1", "org-2"}, 1);
    return SessionRoutes::created(SessionRoutes::body());
  });
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(S::Failed));
  ASSERT_TRUE(rig.routes.wait_closes(1));
  EXPECT_EQ(rig.routes.closes()[0], (json{{"session_id", session_a}, {"reason", "rep_ended"}, {"last_turn_number", 0}}));
  EXPECT_FALSE(rig.controller.live());
  EXPECT_EQ(rig.turn_count(), 0u);
  EXPECT_TRUE(rig.audio.capture->journal().empty());
  EXPECT_FALSE(rig.controller.holds_session());

  // No organization at all once the answer came: the same.
  Rig none;
  none.kit.route("POST", "/organizations/org-1/sessions", [&](const testkit::Request&) {
    none.organization.forget();
    return SessionRoutes::created(SessionRoutes::body());
  });
  EXPECT_EQ(none.start(Rig::input()), SessionStart::of(S::Failed));
  EXPECT_TRUE(none.routes.wait_closes(1));
}

TEST(Start, EachCaptureStartFailureClosesTheSessionAndEndsItsMark) {
  using K = capture::CaptureError::Kind;
  using capture::CaptureError;
  using capture::Channel;
  struct Case {
    StartError error;
    S answer;
    std::string warning;
  };
  const std::vector<Case> cases{
      {{capture::TargetError::not_running()}, S::AppNotRunning, "Target(NotRunning)"},
      {{capture::TargetError::ambiguous(2)}, S::AppAmbiguous, "Target(Ambiguous { roots: 2 })"},
      {{capture::TargetError::unreadable("x")}, S::Failed, ""},
      {{CaptureError::of(K::MicrophoneBlocked)}, S::MicrophoneBlocked, ""},
      {{CaptureError::of(K::NoMicrophone)}, S::NoMicrophone, ""},
      {{CaptureError::of(K::MicrophoneInUse)}, S::MicrophoneInUse, ""},
      {{CaptureError::of(K::AudioServiceStopped)}, S::AudioServiceStopped, ""},
      {{CaptureError::of(K::TargetLost)}, S::AppNotRunning, ""},
      {{CaptureError::format_refused(Channel::Rep)}, S::MicrophoneFailed, ""},
      {{CaptureError::format_refused(Channel::Counterpart)}, S::AppAudioFailed, ""},
      {{CaptureError::device(Channel::Rep, "AudioDeviceStart: 1")}, S::MicrophoneFailed, ""},
      {{CaptureError::device(Channel::Counterpart, "AudioDeviceStart: 1")}, S::AppAudioFailed, ""},
      {{CaptureError::of(K::Unsupported)}, S::Failed, ""},
  };
  Rig rig;
  std::size_t n = 0;
  for (const auto& c : cases) {
    rig.audio.capture->fail_next(c.error);
    log::ScopedCapture capture;
    EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(c.answer)) << c.error.debug();
    ++n;
    ASSERT_TRUE(rig.routes.wait_closes(n));
    EXPECT_EQ(rig.routes.closes().back(),
              (json{{"session_id", session_a}, {"reason", "rep_ended"}, {"last_turn_number", 0}}));
    EXPECT_EQ(warnings_of(*capture, session_log_target),
              std::vector<std::string>{"session: the capture did not start: " + c.error.debug()});
    if (!c.warning.empty()) {
      EXPECT_EQ(c.error.debug(), c.warning);
    }
    ASSERT_EQ(rig.turn_count(), n);
    EXPECT_TRUE(rig.turn(n - 1)->aborted) << c.error.debug();
    EXPECT_FALSE(rig.turn(n - 1)->started) << c.error.debug();
    EXPECT_FALSE(rig.controller.live());
    EXPECT_FALSE(rig.controller.holds_session());
    EXPECT_FALSE(log_upload::SESSIONS_OF_THE_CORE.current());  // the mark went with the session
  }
  EXPECT_TRUE(rig.windows->journal().empty());
}

TEST(Start, ASessionGoesLiveWithTheCaptureFlowingIntoItsTurnTask) {
  sim::ScopedWorld world;
  auto mic = world->add_input_device(sim::DeviceSpec{.uid = "mic"});
  auto speaker = world->add_output_device(sim::DeviceSpec{.uid = "speaker"});
  world->set_default_input(mic);
  world->set_default_output(speaker);
  world->add_process(sim::ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
  world->add_process(sim::ProcessSpec{.pid = 800, .parent = 1, .path = "/apps/Call", .audio_client = true,
                                      .running_output = true, .output = sim::Tone{300.0, 0.3f}});
  world->start_real_time_pump();

  Rig rig;
  SessionPorts ports = rig.ports();
  ports.processes = std::make_shared<SystemProcesses>();
  ports.capture = std::make_shared<SystemCapture>();
  ports.microphone = MicrophoneController(std::make_shared<SystemMicrophone>(), nullptr, PrivacyPane{}, SoundSettings{});
  SessionController sessions(ports);
  // An earlier session's end is forgotten once this one is live.
  json body = SessionRoutes::body();
  body["session_time_ms"] = 61000;
  body["column_template"] = "generic";
  rig.routes.activation({SessionRoutes::created(body)});
  auto held = sessions.held_watch();
  ASSERT_FALSE(held.borrow_and_update());

  auto starting = sessions.start_in(Rig::input());
  EXPECT_EQ(rig.rt.block_on(std::move(starting)), SessionStart::of(S::Started));
  auto live = sessions.live();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->session_id, session_a);
  EXPECT_EQ(live->organization_id, org);
  EXPECT_EQ(live->next_turn, 1u);
  EXPECT_TRUE(sessions.holds_session());
  EXPECT_TRUE(held.borrow_and_update());
  EXPECT_EQ(log_upload::SESSIONS_OF_THE_CORE.current(), (log_upload::SessionMark{org, session_a}));
  EXPECT_FALSE(sessions.ended());

  ASSERT_EQ(rig.turn_count(), 1u);
  auto turns = rig.turn(0);
  EXPECT_TRUE(turns->started);
  EXPECT_FALSE(turns->aborted);
  EXPECT_EQ(turns->spec.live, *live);
  EXPECT_EQ(turns->spec.target.process_name, "Call");
  EXPECT_EQ(turns->spec.output_interval, std::chrono::seconds(1));
  // Both channels' blocks reach the task.
  EXPECT_TRUE(eventually([&] { return turns->blocks >= 20; }));

  // The window shows the session's time (never less than the service's) and
  // its template, then its monitor goes to the display.
  EXPECT_EQ(rig.windows->journal(), (std::vector<std::string>{"show_session generic", "session_monitor"}));
  EXPECT_GE(rig.windows->session_time_ms, 61000u);
  EXPECT_EQ(sessions.display()->monitor_key(), std::optional<std::string>("DP-1"));
  EXPECT_TRUE(rig.routes.close_requests().empty());

  // A second start while this one is live is refused without asking.
  auto again = sessions.start_in(Rig::input());
  EXPECT_EQ(rig.rt.block_on(std::move(again)), SessionStart::of(S::Failed));
  EXPECT_EQ(rig.routes.activations().size(), 1u);
  sessions.put_live(std::nullopt);  // releases the capture
  EXPECT_FALSE(held.borrow_and_update());
}

}  // namespace
}  // namespace session_test
