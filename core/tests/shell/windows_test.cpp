// Window adapters, the hiding controller, the close rule, the capture
// exclusion, the taskbar option, the iconify observers and the window-error
// commands, on the headless framework.
#include <limits>

#include "core/src/app_windows.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/miniaturize.hpp"
#include "core/src/opening_window.hpp"
#include "core/src/session_place.hpp"
#include "core/src/shell_commands.hpp"
#include "base/src/task.hpp"
#include "core/tests/shell/fixture.hpp"

namespace tesk::testing_shell {
namespace {

using Op = WindowOp;
constexpr AppWindow O = AppWindow::Opening, S = AppWindow::Session;

// Keeps the messages of level Warn in the order they were logged and drops their targets. A line
// logged at another level goes unnoticed here, so a test that cares about the level or the target
// reads the sink itself.
std::vector<std::string> warnings(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (auto& l : sink.lines()) {
    if (l.level == log::Level::Warn) out.push_back(l.message);
  }
  return out;
}

// The place is state shared through the app and guarded by its own mutex, so the mode is copied
// out under the lock.
PlacementMode mode_of(framework::App& app) {
  auto p = app.managed().state<SessionWindowPlace>();
  std::lock_guard lock(p->mutex);
  return p->mode;
}

// ---------------------------------------------------------------------------
// Events

struct EventCase {
  // Names the case in a failure's trace and has no part in the checks.
  std::string slot;
  std::function<void(AppWindows&)> call;
  std::string event;
  // Compared as text with the dumped payload, so the order of the keys and the lack of spaces
  // count as well as the values.
  std::string payload;   // JSON text as emitted
  // This is the start of the line: the emit's error is appended to it, as in "...the session
  // window: WebviewGone".
  std::string warning;   // on a failed emit; empty: dropped silently
  // Without a value the mode is not looked at, so such a case says nothing about whether the slot
  // changes it.
  std::optional<PlacementMode> mode;  // set after the emit
  // True expects a single batch that hides the opening window and then shows the session window;
  // false expects no batch at all.
  bool presents_session = false;
};

class Events : public ShellFixture {};

// Runs the whole table twice over the same windows and controller, first with working emits and
// then with failing ones. The mode and the batches are checked alike in both passes, because a
// lost event must not stop the session window from being placed and presented.
TEST_F(Events, EverySlotReachesTheSessionWindowWithItsPayloadOrWarnsAndStillPlacesAndPresents) {
  start();
  auto port = std::make_shared<RecordingPort>();
  HidingController hiding(port, false, true);
  AppWindows windows(*app_, hiding);
  // The times in the table are pairs of seconds and nanoseconds: {2, 500'000'000} goes out as 2500
  // ms and {120, 0} as 120000 ms.
  const std::vector<EventCase> cases = {
      {"show_session", [](AppWindows& w) { w.show_session({2, 500'000'000}, contract::ColumnTemplate::Sales); },
       "core:session-time", R"({"sessionTimeMs":2500,"columnTemplate":"sales"})",
       "session: the session time did not reach the session window: ", PlacementMode::BackToPanel, true},
      {"show_capture_paused", [](AppWindows& w) { w.show_capture_paused(); }, "core:capture-paused", "null",
       "session: the capture paused did not reach the session window: "},
      {"show_session_end", [](AppWindows& w) { w.show_session_end(contract::SessionCloseReason::CallEnded, true); },
       "core:session-end", R"({"close_reason":"call_ended","admin":true})",
       "session: the end of the session did not reach the session window: ", PlacementMode::BackToPanel, true},
      {"show_session_end none", [](AppWindows& w) { w.show_session_end(std::nullopt, false); }, "core:session-end",
       R"({"close_reason":null,"admin":false})", "session: the end of the session did not reach the session window: ",
       PlacementMode::BackToPanel, true},
      {"show_history", [](AppWindows& w) { w.show_history(Json{{"sessionId", "s1"}, {"startedAt", 5}}); },
       "core:history", R"({"sessionId":"s1","startedAt":5})", "session: the history did not reach the session window: ",
       PlacementMode::TakeOpeningPlace, true},
      {"ask_to_end", [](AppWindows& w) { w.ask_to_end(); }, "core:session-close-requested", "null", ""},
      {"show_card",
       [](AppWindows& w) {
         w.show_card({"abcdefghijklmnopqrstuv", contract::Column::NextStep, contract::SuggestionState::Sourced, "Ligue",
                      Json{{"sourceType", "document"}, {"label", "Preços"}, {"age", "2d"}}});
       },
       "core:card",
       R"({"cardId":"abcdefghijklmnopqrstuv","column":"NEXT_STEP","suggestionState":"sourced","suggestion":"Ligue","provenance":{"sourceType":"document","label":"Preços","age":"2d"}})",
       "session: a card did not reach the session window: "},
      {"show_card unavailable",
       [](AppWindows& w) {
         // An absent suggestion or provenance is sent as an explicit null, so the page finds the
         // same five keys in each of the two card cases.
         w.show_card({"abcdefghijklmnopqrstuv", contract::Column::Question, contract::SuggestionState::Unavailable,
                      std::nullopt, std::nullopt});
       },
       "core:card",
       R"({"cardId":"abcdefghijklmnopqrstuv","column":"QUESTION","suggestionState":"unavailable","suggestion":null,"provenance":null})",
       "session: a card did not reach the session window: "},
      {"show_notices", [](AppWindows& w) { w.show_notices(Json{{"notices", Json::array()}, {"customerName", nullptr}}); },
       "core:notices", R"({"notices":[],"customerName":null})", "session: the notices did not reach the session window: "},
      {"show_call_end asked", [](AppWindows& w) { w.show_call_end(SessionDuration{120, 0}); }, "core:call-end",
       R"({"state":"asked","graceMs":120000})",
       "session: the question of the end of the call did not reach the session window: "},
      {"show_call_end withdrawn", [](AppWindows& w) { w.show_call_end(std::nullopt); }, "core:call-end",
       R"({"state":"withdrawn"})", "session: the question of the end of the call did not reach the session window: "},
      {"show_connection", [](AppWindows& w) { w.show_connection(true); }, "core:connection", R"({"offline":true})",
       "session: the state of the connection did not reach the session window: "},
      {"show_capture_health",
       [](AppWindows& w) { w.show_capture_health(contract::TargetHealth::AppSilent, contract::MicrophoneHealth::Silent); },
       "core:capture-health", R"({"target":"app_silent","microphone":"silent"})",
       "session: the health of the capture did not reach the session window: "},
      {"show_device_change", [](AppWindows& w) { w.show_device_change("confirmed"); }, "core:device-change",
       R"({"headset":"confirmed"})", "session: the device changed did not reach the session window: "},
  };
  for (const bool failing : {false, true}) {
    for (const EventCase& c : cases) {
      SCOPED_TRACE(c.slot + (failing ? " (failing)" : ""));
      // The empty option in the first pass leaves emits working; the second pass makes each of
      // them fail with this error.
      app_->fail_emits(failing ? std::optional<std::string>("WebviewGone") : std::nullopt);
      log::ScopedCapture capture;
      // Both the count of events and the emptied port mark the point just before the call, so that
      // what earlier cases left behind is not counted for this one.
      const auto before = app_->emitted().size();
      port->taken();
      c.call(windows);
      auto emitted = app_->emitted();
      if (failing) {
        // A failed emit leaves no record, so the count stays where it was and the warning is the
        // trace that remains. For ask_to_end not even a warning is expected.
        EXPECT_EQ(emitted.size(), before);
        const auto expected = c.warning.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.warning + "WebviewGone"};
        EXPECT_EQ(warnings(*capture), expected);
      } else {
        ASSERT_EQ(emitted.size(), before + 1);
        EXPECT_EQ(emitted.back().window, "session");
        EXPECT_EQ(emitted.back().name, c.event);
        EXPECT_EQ(emitted.back().payload.dump(), c.payload);
        EXPECT_TRUE(warnings(*capture).empty());
      }
      if (c.mode) {
        EXPECT_EQ(mode_of(*app_), *c.mode);
      }
      const auto batches = port->taken();
      if (c.presents_session) {
        // The session window is already the presented one from the second presenting case on, and
        // the full batch is still expected: presenting again is not skipped as a repeat.
        EXPECT_EQ(batches, (std::vector<WindowBatch>{{{Op::Hide, O}, {Op::Show, S}}}));
      } else {
        EXPECT_TRUE(batches.empty());
      }
    }
  }
}

// The limits are met from both sides. 18446744073709551 s and 615 ms make exactly
// 18446744073709551615, the largest 64-bit value; one millisecond more must stay there instead of
// wrapping to 0. The largest count of seconds would already overflow when multiplied by 1000.
TEST(SessionTime, MillisecondsSaturateAtTheLargest64BitValue) {
  EXPECT_EQ(whole_millis({2, 500'000'000}), 2500u);
  // Parts of a millisecond are cut off, not rounded: 999'999 ns is just short of 1 ms and gives 0.
  EXPECT_EQ(whole_millis({0, 999'999}), 0u);
  EXPECT_EQ(whole_millis({18446744073709551ull, 615'000'000}), 18446744073709551615ull);
  EXPECT_EQ(whole_millis({std::numeric_limits<std::uint64_t>::max(), 0}), 18446744073709551615ull);
  EXPECT_EQ(whole_millis({18446744073709551ull, 616'000'000}), 18446744073709551615ull);
}

TEST_F(Events, TheOpeningWindowPortsDropFailuresSilentlyAndOnlySignedInRaises) {
  start();
  auto port = std::make_shared<RecordingPort>();
  HidingController hiding(port, false, true);
  // The callback holds a copy of the controller, yet the present() made below on the original
  // changes what the copy's raise does. Copies therefore share one state, and the test depends on
  // it.
  OpeningWindow opening_window(*app_, [hiding] { hiding.raise(AppWindow::Opening); });
  log::ScopedCapture capture;
  // Being signed out is published to the page but must not bring the window forward, so the port
  // stays empty.
  opening_window.publish(SignInState::signed_out(SignedOutReason::SignInFailed));
  EXPECT_TRUE(port->taken().empty());
  opening_window.publish(SignInState::signed_in());
  EXPECT_EQ(port->taken(), (std::vector<WindowBatch>{{{Op::Show, O}}}));
  app_->fail_emits("WebviewGone");
  opening_window.publish(SignInState::signed_in());
  EXPECT_EQ(port->taken().size(), 1u);  // raised all the same
  hiding.present(AppWindow::Session);
  port->taken();
  opening_window.publish(SignInState::signed_in());  // not the presented window: nothing
  EXPECT_TRUE(port->taken().empty());
  EXPECT_TRUE(warnings(*capture).empty());
}

TEST_F(Events, TheDesktopSignOutTellsTheSessionWindowOrWarns) {
  start();
  SessionWindowPerson person(*app_);
  person.forget_person();
  ASSERT_FALSE(app_->emitted().empty());
  EXPECT_EQ(app_->emitted().back().name, "core:desktop-signed-out");
  EXPECT_EQ(app_->emitted().back().window, "session");
  // The capture starts after the emit that worked, so the one expected line belongs to the emit
  // that fails.
  log::ScopedCapture capture;
  app_->fail_emits("WebviewGone");
  person.forget_person();
  EXPECT_EQ(warnings(*capture), std::vector<std::string>{"desktop sign-out: the session window was not told: WebviewGone"});
}

// The first monitor has no name, so its key is its top left corner, "-1440,0"; the second is known
// as "DP-1". A window at x = -1000 lies in the first one's span from -1440 to 0, and one at
// 5000,5000 lies on neither.
TEST_F(Events, TheMonitorKeyIsTheNameOrThePhysicalPosition) {
  start({monitor("", -1440, 0, 1440, 900), monitor("DP-1", 0, 0, 1920, 1080)});
  ASSERT_TRUE(session().set_position({-1000, 100}));
  EXPECT_EQ(session_monitor_key(*app_), std::optional<std::string>("-1440,0"));
  ASSERT_TRUE(session().set_position({100, 100}));
  EXPECT_EQ(session_monitor_key(*app_), std::optional<std::string>("DP-1"));
  ASSERT_TRUE(session().set_position({5000, 5000}));
  EXPECT_EQ(session_monitor_key(*app_), std::nullopt);  // off every monitor
  // A window off every monitor and a window that cannot be read both give no key. The failed read
  // is told apart by its warning.
  log::ScopedCapture capture;
  session().fail_reads("WindowGone");
  EXPECT_EQ(session_monitor_key(*app_), std::nullopt);
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"session: the session window's screen was not read: WindowGone"});
}

// ---------------------------------------------------------------------------
// The hiding controller

struct Step {
  std::string what;
  std::function<void(const HidingController&)> op;
  // Empty means that the port receives no batch, not that it receives an empty one.
  WindowBatch batch;
};

// One controller goes through all the steps, so each starts from the state the one before left,
// and moving a step changes what later ones should yield. For example, present(O) after the panic
// hides just the session window, because everything is still hidden; bring() then shows the
// opening window that present(O) chose.
TEST(Hiding, EachOperationYieldsItsBatch) {
  auto port = std::make_shared<RecordingPort>();
  HidingController h(port, false, true);
  const std::vector<Step> steps = {
      {"raise opening", [](auto& h) { h.raise(O); }, {{Op::Show, O}}},
      {"raise session (not presented)", [](auto& h) { h.raise(S); }, {}},
      {"present session", [](auto& h) { h.present(S); }, {{Op::Hide, O}, {Op::Show, S}}},
      {"raise opening while session is presented", [](auto& h) { h.raise(O); }, {}},
      {"panic", [](auto& h) { h.panic(); }, {{Op::Hide, O}, {Op::Hide, S}}},
      {"present opening while all hidden", [](auto& h) { h.present(O); }, {{Op::Hide, S}}},
      {"raise while all hidden", [](auto& h) { h.raise(O); }, {}},
      {"bring", [](auto& h) { h.bring(); }, {{Op::Show, O}}},
      {"minimise the presented window", [](auto& h) { h.window_minimized(O); }, {}},
      {"minimise the other window", [](auto& h) { h.window_minimized(S); }, {{Op::Hide, S}}},
      {"collapse", [](auto& h) { h.collapse(); }, {{Op::Hide, O}, {Op::Hide, S}}},
      {"reopen", [](auto& h) { h.reopen(); }, {{Op::Reopen, O}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.op(h);
    // Taking the batches at each step also empties the port, so a step answers for its own batch
    // alone.
    auto batches = port->taken();
    if (s.batch.empty()) {
      EXPECT_TRUE(batches.empty());
    } else {
      EXPECT_EQ(batches, std::vector<WindowBatch>{s.batch});
    }
  }
}

// While everything is hidden, present() records which window comes next without showing it. It
// still hides the other window, and bring() later shows the recorded one.
TEST(Hiding, PanicThenPresentSessionOnlyHidesAndBringShowsTheSessionWindow) {
  auto port = std::make_shared<RecordingPort>();
  HidingController h(port, false, true);
  h.panic();
  port->taken();
  h.present(S);
  EXPECT_EQ(port->taken(), (std::vector<WindowBatch>{{{Op::Hide, O}}}));
  h.bring();
  EXPECT_EQ(port->taken(), (std::vector<WindowBatch>{{{Op::Show, S}}}));
}

TEST(Hiding, WithoutTheKeepFlagTheTaskbarOptionKeepsAMinimisedWindowAndPresentShowsItMinimised) {
  auto port = std::make_shared<RecordingPort>();
  // The second argument is the taskbar option and the third is the keep flag. Here the option
  // alone is on, and that is enough to keep a minimised window.
  HidingController h(port, true, false);
  h.window_minimized(O);  // the presented window stays in the taskbar
  EXPECT_TRUE(port->taken().empty());
  EXPECT_EQ(h.state().dock_kept, O);
  // The kept place passes from one window to the other: the opening window is hidden and the
  // session window arrives minimised, since showing it in full would undo the user's minimising.
  h.present(S);
  EXPECT_EQ(port->taken(), (std::vector<WindowBatch>{{{Op::Hide, O}, {Op::ShowMinimized, S}}}));
  EXPECT_EQ(h.state().dock_kept, S);
  // Raising a window that is kept minimised yields nothing, so an event in the background does not
  // open it again.
  h.raise(S);
  EXPECT_TRUE(port->taken().empty());
  h.present(S);  // kept there already: nothing more than the hide
  EXPECT_EQ(port->taken(), (std::vector<WindowBatch>{{{Op::Hide, O}}}));
  // The two arguments say whether the window is visible and whether it is minimised. Visible and
  // not minimised means the user has opened it, so it is no longer kept.
  h.session_window_reported(true, false);
  EXPECT_EQ(h.state().dock_kept, std::nullopt);

  // A second controller on the same port shows the fallback. With both flags off, minimising the
  // presented window counts as hiding everything, and both windows are hidden.
  HidingController bare(port, false, false);
  port->taken();
  bare.window_minimized(O);  // neither flag: everything hides
  EXPECT_EQ(port->taken(), (std::vector<WindowBatch>{{{Op::Hide, O}, {Op::Hide, S}}}));
  EXPECT_TRUE(bare.state().hidden_all);
}

TEST(Hiding, TheObserverHearsOfEverySessionActionAndOfTheReports) {
  auto port = std::make_shared<RecordingPort>();
  HidingController h(port, false, true);
  std::vector<bool> told;
  // The observer hears true when the session window is shown or reopened and false when it is
  // hidden. The Hide of the opening window in the same batches is not passed on, so four calls
  // give three values.
  h.tell_session([&](bool v) { told.push_back(v); });
  h.present(S);  // Hide(opening), Show(session)
  h.panic();     // Hide(opening), Hide(session)
  // The session window is the one reopened because it was presented before the panic, and the
  // panic did not change that.
  h.reopen();    // Reopen(session)
  h.raise(O);    // nothing
  EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
  told.clear();
  h.session_window_reported(true, false);  // presented and not hidden
  h.session_window_reported(false, false);
  h.session_window_reported(true, true);   // minimised, kept: false
  EXPECT_EQ(told, (std::vector<bool>{true, false, false}));
  log::ScopedCapture capture;
  // There is room for one observer. The second is refused with a log line, and as it would push
  // true, the false at the end proves that the first one was called.
  h.tell_session([&](bool) { told.push_back(true); });
  EXPECT_EQ(capture->messages("tesk_lib::hiding"),
            std::vector<std::string>{"hiding: the session window's visibility already had an observer"});
  h.session_window_reported(false, false);
  EXPECT_EQ(told.back(), false);  // the first observer stayed
}

class Actions : public ShellFixture {};

// apply() queues work for the main thread. Both batches are waiting by the time it runs, so the
// first closure carries out both in order and the second has nothing left to do.
TEST_F(Actions, TwoBatchesBeforeTheMainThreadRunsGoInOrderAndTheSecondClosureFindsNothing) {
  start();
  AppWindowPort port(*app_);
  // Starting the app may already have sent messages to the windows, so the records are emptied to
  // hold just what the two batches cause.
  session().clear_messages();
  opening().clear_messages();
  port.apply({{Op::Hide, O}, {Op::Show, S}});
  port.apply({{Op::Hide, S}, {Op::Show, O}});
  EXPECT_EQ(app_->pump(), 2u + 0u + 1u);  // two closures, and the state save after the session hid
  EXPECT_TRUE(opening().is_visible());
  EXPECT_FALSE(session().is_visible());
  // The content protection is set before the window is shown, so it is already in place when the
  // window appears. The last message, "hide", comes from the second batch and shows that the
  // batches were not swapped or merged.
  EXPECT_EQ(session().messages(), (std::vector<std::string>{"set_content_protected", "unminimize", "show",
                                                             "set_focus", "set_skip_taskbar", "hide"}));
  EXPECT_EQ(app_->window_state_saves(), 1);
}

TEST_F(Actions, AFailedHideWarnsAndAMissingWindowIsSkipped) {
  start();
  // Messages to the session window fail from here on. The action on the opening window that
  // follows must still work, as one window's failure is not carried over to the other.
  session().fail_messages("WindowGone");
  log::ScopedCapture capture;
  run_window_action(*app_, {Op::Hide, S});
  run_window_action(*app_, {Op::Show, O});
  EXPECT_EQ(warnings(*capture), std::vector<std::string>{"hiding: the session window did not hide: WindowGone"});
  EXPECT_TRUE(opening().is_visible());
}

TEST_F(Actions, AReopenThatCannotShowWithoutFocusWarnsAndShowsWithFocus) {
  start();
  // A minimised window cannot come back without taking the focus, so the reopen falls back to a
  // normal show with focus and gives the reason in its warning.
  ASSERT_TRUE(opening().minimize());
  log::ScopedCapture capture;
  run_window_action(*app_, {Op::Reopen, O});
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"hiding: the opening window reopens with the focus: the window is in the Dock"});
  EXPECT_FALSE(opening().is_minimized());
  EXPECT_EQ(app_->focused_window(), "opening");
  // Emptied so that the second warning is compared alone; otherwise the first would still be in
  // the list.
  capture->clear();
  // The second reason for the same fallback: the window is no longer minimised, but it is on
  // another space.
  opening().set_on_active_space(false);
  run_window_action(*app_, {Op::Reopen, O});
  EXPECT_EQ(warnings(*capture), std::vector<std::string>{
                                    "hiding: the opening window reopens with the focus: the window is not on the active space"});
}

// Three hides are compared by the running count of saves: a visible window without a stored panel
// place adds one, a visible window with a stored place adds none, and a window already hidden adds
// none.
TEST_F(Actions, HidingTheVisibleSessionWindowSavesItsStateOnlyWithoutAStoredPanelPlace) {
  start();
  (void)session().show();
  run_window_action(*app_, {Op::Hide, S});
  // The save is work for the main thread, so the count is read after a pump; without it a missing
  // save and a late one would look the same.
  app_->pump();
  EXPECT_EQ(app_->window_state_saves(), 1);
  (void)session().show();
  {
    // The lock ends with this block, before the hide whose choice to save depends on the same
    // place.
    auto p = app_->managed().state<SessionWindowPlace>();
    std::lock_guard lock(p->mutex);
    p->panel = Place{0, 0, 707, 517, false};
  }
  run_window_action(*app_, {Op::Hide, S});
  app_->pump();
  EXPECT_EQ(app_->window_state_saves(), 1);  // the panel's place is what gets saved
  run_window_action(*app_, {Op::Hide, S});  // not visible: no save either
  app_->pump();
  EXPECT_EQ(app_->window_state_saves(), 1);
}

// ---------------------------------------------------------------------------
// The close rule

class CloseRule : public ShellFixture {};

// With no core published, the close rule works on the windows directly. Closing the session window
// brings the opening window back, and closing the opening window hides it while the app keeps
// running.
TEST_F(CloseRule, WithoutACoreTheSessionWindowGivesWayToTheOpeningAndTheOpeningHides) {
  start();
  (void)session().show();
  (void)opening().hide();
  session().close();
  EXPECT_TRUE(app_->window("session"));  // prevented
  EXPECT_FALSE(session().is_visible());
  EXPECT_TRUE(opening().is_visible());
  opening().close();
  EXPECT_TRUE(app_->window("opening"));
  EXPECT_FALSE(opening().is_visible());
  // No exit code means the app was not asked to quit, although both windows are now hidden.
  EXPECT_FALSE(app_->exit_code());
}

TEST_F(CloseRule, WithACoreTheSessionAsksTheControllerAndTheOpeningCollapses) {
  start();
  Core core = publish();
  // With a live session the close button asks the session window to end it.
  core.session.put_live(session::LiveSession{.session_id = "SSSSSSSSSSSSSSSSSSSSS1", .organization_id = "org-1"});
  // Events sent while starting and publishing are left out by counting from here.
  const auto before = app_->emitted().size();
  session().close();
  app_->pump();
  auto asked = app_->emitted();
  std::size_t requests = 0;
  for (std::size_t i = before; i < asked.size(); ++i) {
    // The comparison adds 1 for a match and 0 otherwise. An exact count of one also catches a
    // request that is sent twice.
    requests += asked[i].window == "session" && asked[i].name == "core:session-close-requested";
  }
  EXPECT_EQ(requests, 1u);
  EXPECT_TRUE(app_->window("session"));  // the window stays
  // The live session is taken away first, so the opening window is closed with nothing left to
  // end.
  core.session.put_live(std::nullopt);
  opening().close();
  // The controller's state changes at once, but the window itself is hidden on the main thread,
  // which is why its visibility is checked after the pump.
  EXPECT_TRUE(core.hiding.state().hidden_all);
  app_->pump();
  EXPECT_FALSE(opening().is_visible());
  EXPECT_FALSE(app_->exit_code());
}

TEST_F(CloseRule, WithoutATrayTheOpeningWindowsCloseButtonQuits) {
  start();
  publish();
  // Without a tray there would be no way back to a hidden window, so this marker turns the close
  // button from hiding into quitting.
  app_->managed().manage(std::make_shared<TrayMissing>());
  app_->managed().manage(std::make_shared<Shell>(desktop_shell()));
  opening().close();
  // The exit does not come within close() itself, so the app is pumped until the code appears.
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(*app_->exit_code(), 0);
  // The same without a Core.
  app_.reset();
  // The first channel has already delivered a core. The second half needs a fresh sender and slot,
  // put in place before start(), so that the new app truly has none.
  auto [tx, rx] = core_channel();
  sender_.emplace(std::move(tx));
  slot_.emplace(rx);
  start();
  app_->managed().manage(std::make_shared<TrayMissing>());
  opening().close();
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
}

// ---------------------------------------------------------------------------
// Commands

class Commands : public ShellFixture {};

// Covers two commands: one logs a window's error as text, the other hands its code, file and line
// to a report function set for the whole program.
TEST_F(Commands, AWindowErrorIsLoggedAsItsCleanedLineAndReportedToDiagnostics) {
  start();
  struct Reported {
    std::string code;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
  };
  // The report may arrive on another thread than the test's, so the list is guarded both when it
  // is filled and when it is read.
  std::mutex mutex;
  std::vector<Reported> reported;
  set_window_error_report([&](const std::string& code, const std::optional<std::string>& file,
                              std::optional<std::uint32_t> line) {
    std::lock_guard lock(mutex);
    reported.push_back({code, file, line});
  });
  log::ScopedCapture capture;
  // The outer spaces are trimmed, and the newline and U+2028 each become a space. One error thus
  // stays one log line, with the calling window's label in front: "session: a b c".
  EXPECT_EQ(call("session", "log_window_error", {{"message", "  a\nb\u2028c  "}}), Json(nullptr));
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "tesk_window");
  EXPECT_EQ(lines[0].message, "session: a b c");
  EXPECT_EQ(call("opening", "log_window_error", Json::object()).error(),
            "invalid args `message` for command `log_window_error`: command log_window_error missing required key "
            "message");
  EXPECT_EQ(call("opening", "report_window_error", {{"code", "TypeError"}, {"file", "assets/a.js"}, {"line", 12u}}),
            Json(nullptr));
  // File and line may be left out; they must then reach the report as empty options, not as an
  // empty string or 0.
  EXPECT_EQ(call("session", "report_window_error", {{"code", "unknown"}}), Json(nullptr));
  // The report function refers to this test's local variables, so it is removed before they go out
  // of scope.
  set_window_error_report({});
  std::lock_guard lock(mutex);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].code, "TypeError");
  EXPECT_EQ(reported[0].file, std::optional<std::string>("assets/a.js"));
  EXPECT_EQ(reported[0].line, std::optional<std::uint32_t>(12));
  EXPECT_EQ(reported[1].file, std::nullopt);
  EXPECT_EQ(reported[1].line, std::nullopt);
}

TEST_F(Commands, TheCaptureExclusionIsUnverifiableEvenWithAWindowMissingOrAMainThreadThatDoesNotAnswer) {
  start();
  EXPECT_EQ(call("opening", "capture_exclusion"), Json::parse(R"({"state":"unverifiable"})"));
  EXPECT_TRUE(opening().content_protected());
  EXPECT_EQ(call("session", "capture_exclusion").error(), "Command capture_exclusion not allowed by ACL");
  // call() is stopped by the ACL before the command runs. Building the context by hand goes round
  // that and reaches the command's own check of which window is asking.
  CallContext from_session{app_.get(), "session", Json::object()};
  auto refused = runtime_.block_on(capture_exclusion_command(from_session));
  EXPECT_EQ(refused, std::unexpected(std::string("the capture exclusion is the opening window's")));

  log::ScopedCapture capture;
  // The short limit keeps the test quick, as the wait below runs for its full length before it
  // gives up.
  AppCaptureExclusion exclusion(*app_, 200ms);
  // The main thread does not answer in time.
  app_->set_main_thread_answers(false);
  EXPECT_EQ(runtime_.block_on(exclusion.state()), CaptureExclusionState::Unverifiable);
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"capture exclusion: the check did not answer from the main thread: Timeout"});
  // The main thread answers again and is pumped, so that work left waiting is run before the test
  // ends.
  app_->set_main_thread_answers(true);
  app_->pump();
}

// The smallest possible task. It can finish on a runtime with one worker only if that worker is
// free.
Async<int> seven() { co_return 7; }

TEST_F(Commands, AReadOfTheWindowsAfterTheEventLoopEndedHoldsNoWorkerAndTheRuntimeStillStops) {
  // A quit while a session turns on: the event loop has ended, and the turn-on
  // still asks for the session window's monitor and the capture exclusion.
  start();
  auto port = std::make_shared<RecordingPort>();
  HidingController hiding(port, false, true);
  AppWindows windows(*app_, hiding);
  // With a limit of one hour, the check cannot end by its own timeout during the test; being
  // stopped is what must end it.
  AppCaptureExclusion exclusion(*app_, std::chrono::hours(1));
  app_->set_main_thread_answers(false);
  // A single worker makes the proof strict: if either wait blocked its thread, nothing else could
  // run on this runtime.
  Runtime one(1);
  auto monitor = spawn(one.executor(), windows.session_monitor());
  auto check = spawn(one.executor(), exclusion.state());
  // Both wait, and the only worker still runs other work meanwhile (a worker
  // held by a wait would never come to it).
  EXPECT_EQ(one.block_on(seven()), 7);
  // Stopped as the program's stop stops its tasks, both end; then the
  // runtime stops (it would wait on a held worker for ever).
  monitor.stop();
  check.stop();
  auto monitor_end = one.block_on(monitor.join());
  auto check_end = one.block_on(check.join());
  // A stopped task joins with an error that says so, which tells it apart from a read that
  // finished with no monitor.
  ASSERT_FALSE(monitor_end);
  EXPECT_TRUE(monitor_end.error().stopped());
  ASSERT_FALSE(check_end);
  EXPECT_TRUE(check_end.error().stopped());
  // This read is still waiting when the runtime is stopped, and nobody stops or joins it first.
  // stop() must return all the same.
  auto left = spawn(one.executor(), windows.session_monitor());
  one.stop();
  EXPECT_TRUE(one.stopped());
}

TEST_F(Commands, TheOpeningScreenThatIsNotReadWarnsUnderTheLibrarysTarget) {
  start();
  log::ScopedCapture capture;
  OpeningWindowScreen screen(*app_);
  // The main thread does not answer: the wait is given up and the read fails.
  app_->set_main_thread_answers(false);
  // The reader gets no answer and has no limit of its own in this call, so the wait is cut off
  // from outside after 200 ms. The warning must be logged even though the read is abandoned and
  // not completed.
  auto read = runtime_.block_on(with_timeout(screen.screen(), 200ms));
  EXPECT_FALSE(read.has_value());
  // The target matters in this test and warnings() drops it, so the lines are gathered here as
  // pairs of target and message.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& l : capture->lines()) {
    if (l.level == log::Level::Warn) lines.emplace_back(l.target, l.message);
  }
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"tesk_lib", "one-time notices: the opening window's screen was not read: Failed"}}));
  app_->set_main_thread_answers(true);
  app_->pump();
}

TEST_F(Commands, TheTaskbarOptionStaysOffAndTheWindowsKeepSkippingTheTaskbar) {
  start();
  publish();
  (void)opening().set_skip_taskbar(false);
  EXPECT_EQ(call("opening", "taskbar_button"), Json(false));
  // Asking for the option to be on is answered with the value in force, which stays false.
  EXPECT_EQ(call("opening", "set_taskbar_button", {{"on", true}}), Json(false));
  // The opening window was taken out of skipping above, so its return to skipping shows that the
  // command applied the option again, and not that nothing happened.
  ASSERT_TRUE(app_->pump_until([&] { return opening().skips_taskbar(); }));
  EXPECT_TRUE(session().skips_taskbar());
  EXPECT_EQ(call("opening", "set_taskbar_button", {{"on", "yes"}}).error(),
            "invalid args `on` for command `set_taskbar_button`: invalid type: string \"yes\", expected a boolean");
  // The command is served directly with a context from the session window, so its own refusal is
  // what is tested.
  CallContext from_session{app_.get(), "session", Json::object()};
  EXPECT_EQ(runtime_.block_on(serve_task(*find_command("taskbar_button"), *slot_, from_session)),
            std::unexpected(std::string("the taskbar button's option is the opening window's")));
}

TEST(Taskbar, WithAStoreTheOptionIsWrittenAndAFailedWriteHolds) {
  class Store final : public TextStore {
   public:
    std::expected<std::optional<std::string>, std::string> read() override { return std::nullopt; }
    std::expected<void, std::string> write(const std::string& text) override {
      // The text is recorded before the failure is decided, so a refused write is still seen as an
      // attempt.
      written.push_back(text);
      if (fail) return std::unexpected(std::string("PermissionDenied"));
      return {};
    }
    std::vector<std::string> written;
    bool fail = false;
  };
  auto store = std::make_shared<Store>();
  TaskbarButtonController taskbar(store);
  // set() returns the option now in force, not whether the save worked.
  EXPECT_TRUE(taskbar.set(true));
  EXPECT_EQ(store->written, std::vector<std::string>{R"({"on":true})"});
  store->fail = true;
  log::ScopedCapture capture;
  // The write fails, yet the answer is the new value: the choice holds in memory, and the warning
  // says it will not outlast the app.
  EXPECT_FALSE(taskbar.set(false));
  EXPECT_EQ(capture->messages("tesk_lib::taskbar"),
            std::vector<std::string>{"taskbar: the option was not saved, and holds until the app closes: PermissionDenied"});
  // Without a store the answer to set(true) is false, so the option cannot be turned on at all.
  TaskbarButtonController none;
  EXPECT_FALSE(none.set(true));  // without a store nothing changes
}

TEST_F(Commands, PanelReportsReachTheSessionControllerOnlyFromTheSessionWindowAndAfterPublication) {
  start();
  // No core is published yet, so there is no controller to take the report. The page still gets a
  // plain null and no error.
  EXPECT_EQ(call("session", "panel_whole_cards", {{"cardIds", {"abcdefghijklmnopqrstuv"}}}), Json(nullptr));
  publish();
  log::ScopedCapture capture;
  // "short" is a string but does not pass as a card id, unlike the 22 letters used above. The
  // report is dropped with a log line that gives the number of cards and not their ids, and the
  // page again gets null.
  EXPECT_EQ(call("session", "panel_whole_cards", {{"cardIds", {"short"}}}), Json(nullptr));
  EXPECT_EQ(capture->messages("tesk_lib::session"),
            std::vector<std::string>{"session: a report of the panel ignored, with 1 cards"});
  // A value of the wrong type is refused while the arguments are read, so here the page does get
  // an error, unlike for a badly formed id.
  EXPECT_EQ(call("session", "panel_whole_cards", {{"cardIds", {1}}}).error(),
            "invalid args `cardIds` for command `panel_whole_cards`: invalid type: integer `1`, expected a string");
}

// ---------------------------------------------------------------------------
// Iconify

class Iconify : public ShellFixture {};

TEST_F(Iconify, IconifyHidesTheContentAndTheReturnShowsItAndTellsThePage) {
  start();
  Core core = publish();
  // Each window has to be watched before it is minimised, since the observers are what hide and
  // show its content.
  for (const char* label : {"opening", "session"}) miniaturize::watch(*app_, *app_->window(label));
  (void)session().show();
  // The session window is made the presented one and the batch is pumped through, so the
  // minimising below starts from a settled state.
  core.hiding.present(S);
  app_->pump();
  ASSERT_TRUE(session().minimize());
  EXPECT_FALSE(session().content_visible());
  ASSERT_TRUE(session().unminimize());
  EXPECT_TRUE(session().content_visible());
  auto emitted = app_->emitted();
  ASSERT_FALSE(emitted.empty());
  // The event goes to the window that came back and carries no payload; its arrival is the whole
  // message.
  EXPECT_EQ(emitted.back().window, "session");
  EXPECT_EQ(emitted.back().name, "core:window-restored");
  EXPECT_TRUE(emitted.back().payload.is_null());
  log::ScopedCapture capture;
  app_->fail_emits("WebviewGone");
  // The opening window goes through the same round with failing emits, which shows that it is
  // watched too and that the warning names the window concerned.
  ASSERT_TRUE(opening().minimize());
  ASSERT_TRUE(opening().unminimize());
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"miniaturize: the opening window was not told it is back from the Dock: WebviewGone"});
}

}  // namespace
}  // namespace tesk::testing_shell
