// The session window's place: the history view over the opening window, the
// way back to the panel, the fit at start on several monitor layouts, the
// floor that follows the width and the growth to the content minimum.
#include "core/src/app_windows.hpp"
#include "core/src/session_place.hpp"
#include "core/tests/shell/fixture.hpp"

namespace tesk::testing_shell {
namespace {

using framework::Position;
using framework::Size;

std::vector<std::string> warnings(const log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (auto& l : sink.lines()) {
    if (l.level == log::Level::Warn) out.push_back(l.message);
  }
  return out;
}

std::optional<Place> panel_of(framework::App& app) {
  auto p = app.managed().state<SessionWindowPlace>();
  std::lock_guard lock(p->mutex);
  return p->panel;
}

class Placement : public ShellFixture {};

TEST_F(Placement, AHistoryOverAMaximisedOpeningWindowCentresTheMinimumAndMaximisesThenThePanelComesBack) {
  start({monitor("Built-in", 0, 0, 1440, 900)});
  Core core = publish();
  ASSERT_TRUE(session().set_position({20, 30}));
  ASSERT_TRUE(opening().maximize());
  AppWindows windows(*app_, core.hiding);
  windows.show_history(Json{{"sessionId", "s1"}});
  app_->pump();
  EXPECT_EQ(session().position(), (Position{366, 191}));
  EXPECT_EQ(session().size(), (Size{707, 517}));
  EXPECT_TRUE(session().is_maximized());
  EXPECT_TRUE(session().is_visible());
  EXPECT_FALSE(opening().is_visible());
  EXPECT_EQ(panel_of(*app_), (Place{20, 30, 707, 517, false}));

  windows.show_session_end(std::nullopt, false);
  app_->pump();
  EXPECT_FALSE(session().is_maximized());
  EXPECT_EQ(session().position(), (Position{20, 30}));
  EXPECT_EQ(panel_of(*app_), std::nullopt);
}

TEST_F(Placement, AHistoryOverAPlainOpeningWindowTakesItsPlaceAndAtLeastTheScaledMinimum) {
  start({monitor("", 0, 0, 2560, 1600)});
  Core core = publish();
  opening().place({100, 50}, {690, 600});
  AppWindows windows(*app_, core.hiding);
  windows.show_history(Json::object());
  app_->pump();
  EXPECT_EQ(session().position(), (Position{100, 50}));
  EXPECT_EQ(session().size(), (Size{707, 600}));
  EXPECT_FALSE(session().is_maximized());
  // No monitor under the opening window: nothing is placed, with a warning.
  opening().place({9000, 9000}, {690, 600});
  log::ScopedCapture capture;
  windows.show_history(Json::object());
  app_->pump();
  EXPECT_EQ(warnings(*capture), std::vector<std::string>{"session place: the opening window's monitor was not found"});
  EXPECT_EQ(session().position(), (Position{100, 50}));
}

TEST_F(Placement, AFailedReturnToThePanelKeepsThePlaceForTheNextShow) {
  start({monitor("Built-in", 0, 0, 1440, 900)});
  Core core = publish();
  {
    auto p = app_->managed().state<SessionWindowPlace>();
    std::lock_guard lock(p->mutex);
    p->panel = Place{40, 60, 800, 600, false};
  }
  AppWindows windows(*app_, core.hiding);
  session().fail_messages("WindowGone");
  log::ScopedCapture capture;
  windows.show_session({1, 0}, contract::ColumnTemplate::Generic);
  app_->pump();
  EXPECT_EQ(warnings(*capture)[0], "session place: the session window did not go back to the panel's place: WindowGone");
  EXPECT_EQ(panel_of(*app_), (Place{40, 60, 800, 600, false}));
  session().fail_messages(std::nullopt);
  windows.show_session({1, 0}, contract::ColumnTemplate::Generic);
  app_->pump();
  EXPECT_EQ(session().position(), (Position{40, 60}));
  EXPECT_EQ(session().size(), (Size{800, 600}));
  EXPECT_EQ(panel_of(*app_), std::nullopt);
}

TEST_F(Placement, ThePanelsPlaceIsGivenBackAtTheExitOnlyWhenOneIsStored) {
  start();
  EXPECT_FALSE(put_panel_back(*app_));
  {
    auto p = app_->managed().state<SessionWindowPlace>();
    std::lock_guard lock(p->mutex);
    p->panel = Place{5, 6, 710, 520, true};
  }
  EXPECT_TRUE(put_panel_back(*app_));
  EXPECT_EQ(session().position(), (Position{5, 6}));
  EXPECT_TRUE(session().is_maximized());
  EXPECT_EQ(panel_of(*app_), std::nullopt);
}

// ---------------------------------------------------------------------------
// The fit at start

struct FitCase {
  std::string what;
  std::vector<framework::Monitor> layout;
  std::optional<HeadlessApp::RestoredState> restored;
  Position position;
  Size size;
};

TEST_F(Placement, TheFitAtStartOnSeveralLayouts) {
  const std::vector<FitCase> cases = {
      {"half off every monitor: centred on the one it overlaps most",
       {monitor("A", 0, 0, 1920, 1080), monitor("B", 1920, 0, 1920, 1080)},
       HeadlessApp::RestoredState{{100, -400}, {707, 517}},
       {606, 281},
       {707, 517}},
      {"larger than its monitor: shrunk, then clamped into the work area",
       {monitor("Laptop", 0, 0, 1366, 768, 1.0, 32)},
       HeadlessApp::RestoredState{{10, 40}, {1600, 900}},
       {0, 32},
       {1366, 736}},
      {"on the second monitor of three, in place: left alone",
       {monitor("L", -1280, 0, 1280, 1024), monitor("M", 0, 0, 1920, 1080), monitor("R", 1920, 0, 2560, 1440)},
       HeadlessApp::RestoredState{{2100, 300}, {900, 600}},
       {2100, 300},
       {900, 600}},
      {"on a monitor that went away: centred on what is left",
       {monitor("M", 0, 0, 1920, 1080)},
       HeadlessApp::RestoredState{{-1200, 200}, {707, 517}},
       {606, 281},
       {707, 517}},
      {"never moved (no saved state): centred",
       {monitor("M", 0, 0, 1920, 1080)},
       std::nullopt,
       {606, 281},
       {707, 517}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.layout, c.restored);
    log::ScopedCapture capture;
    keep_session_window_on_screen(*app_);
    EXPECT_EQ(session().position(), c.position);
    EXPECT_EQ(session().size(), c.size);
    EXPECT_TRUE(warnings(*capture).empty());
    app_.reset();
  }
}

TEST_F(Placement, AMaximisedWindowIsLeftAloneAndAFailedReadWarns) {
  start({monitor("M", 0, 0, 1366, 768)}, HeadlessApp::RestoredState{{-3000, 0}, {707, 517}, true});
  keep_session_window_on_screen(*app_);
  EXPECT_EQ(session().position(), (Position{-3000, 0}));
  app_.reset();
  start({monitor("M", 0, 0, 1366, 768)}, HeadlessApp::RestoredState{{-3000, 0}, {707, 517}});
  session().fail_reads("WindowGone");
  log::ScopedCapture capture;
  keep_session_window_on_screen(*app_);
  EXPECT_EQ(warnings(*capture),
            std::vector<std::string>{"window state: the session window was not kept on a screen: WindowGone"});
}

TEST(FitStep, AWindowThatNeverSettlesStopsAfterEightActions) {
  // The same reading every time, as when the window ignores the moves.
  FitReading r;
  r.inner = {800, 600};
  r.outer = {800, 600};
  r.inner_position = r.outer_position = {5000, 5000};
  r.monitors = {{0, 0, 1920, 1080}};
  FitMemory m;
  EXPECT_EQ(next_fit_step(r, {}, m).kind, FitStep::Kind::Center);
  m.centre = FitMemory::Centre::WithoutMonitor;
  EXPECT_EQ(next_fit_step(r, {}, m).kind, FitStep::Kind::Done);
  r.monitor = Rect{0, 0, 1920, 1080};
  EXPECT_EQ(next_fit_step(r, {}, m).kind, FitStep::Kind::Center);  // a monitor appeared
}

TEST(FitStep, TheSizeStepKeepsTheFloorOfTheWidthAndIsNotRepeatedOnTheSameMonitor) {
  FitReading r;
  r.scale = 2.0;
  r.inner = {3000, 800};
  r.outer = {3000, 860};
  r.inner_position = {0, 60};
  r.outer_position = {0, 0};
  r.monitor = Rect{0, 0, 2880, 1800};
  r.monitors = {*r.monitor};
  FitSettings s;
  s.minimum = std::pair{707.0, 517.0};
  FitMemory m;
  m.centre = FitMemory::Centre::WithMonitor;
  m.centre_monitor = *r.monitor;
  // 2880 wide (1440 logical: the low floor, 734 physical) and 800 high stays.
  EXPECT_EQ(next_fit_step(r, s, m), (FitStep{FitStep::Kind::SetSize, {2880, 800}, {}}));
  m.last_size = std::pair{*r.monitor, Size{2880, 800}};
  m.shrunk = true;
  // Not again on the same monitor; the position step finds nothing to move.
  EXPECT_EQ(next_fit_step(r, s, m).kind, FitStep::Kind::Done);  // already inside as far as it can be
  r.inner = {1000, 300};
  r.outer = {1000, 360};
  m = {};
  m.centre = FitMemory::Centre::WithMonitor;
  m.centre_monitor = *r.monitor;
  // 1414 wide at least (707 × 2); below 945 logical the floor is 517 × 2.
  EXPECT_EQ(next_fit_step(r, s, m), (FitStep{FitStep::Kind::SetSize, {1414, 1034}, {}}));
}

// ---------------------------------------------------------------------------
// The floor and the growth

class Floor : public ShellFixture {};

TEST_F(Floor, TheMinimumHeightFollowsTheWidth) {
  struct Case {
    double scale;
    int width;  // logical
    int floor;  // logical minimum height
  };
  for (const Case& c : {Case{1.0, 707, 517}, Case{1.0, 944, 517}, Case{1.0, 945, 367}, Case{1.0, 1400, 367},
                        Case{2.0, 944, 517}, Case{2.0, 945, 367}}) {
    SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.scale));
    start({monitor("M", 0, 0, 2560, 1440, c.scale)});
    session().place(session().position(), {c.width, 700});
    step_session_floor(*app_, session());
    EXPECT_EQ(session().min_size(), (Size{707, c.floor}));
    app_.reset();
  }
}

TEST_F(Floor, ABurstOfResizesStepsOnceAndAQueuedStepHoldsBackARaise) {
  start({monitor("M", 0, 0, 2560, 1440)});
  EXPECT_EQ(session().min_size(), (Size{707, 367}));  // framed at creation
  session().place(session().position(), {800, 700});
  queue_session_floor(*app_);
  queue_session_floor(*app_);
  EXPECT_EQ(app_->pump(), 1u);
  EXPECT_EQ(session().min_size(), (Size{707, 517}));
  // Wide again; a step already queued, so a raise would wait: a lower floor goes through.
  session().place(session().position(), {1200, 700});
  auto stairs = app_->managed().state<SessionStairs>();
  stairs->queued->store(true);
  step_session_floor(*app_, session());
  EXPECT_EQ(session().min_size(), (Size{707, 367}));
  session().place(session().position(), {800, 700});
  step_session_floor(*app_, session());
  EXPECT_EQ(session().min_size(), (Size{707, 367}));  // the raise waits for the queued step
  stairs->queued->store(false);
  step_session_floor(*app_, session());
  EXPECT_EQ(session().min_size(), (Size{707, 517}));
  // Maximised or minimised: no step.
  session().place(session().position(), {1200, 700});
  ASSERT_TRUE(session().maximize());
  step_session_floor(*app_, session());
  EXPECT_EQ(session().min_size(), (Size{707, 517}));
}

TEST_F(Floor, GrowingToTheMinimumMovesUpFirstWhenTheBottomWouldPassTheWorkArea) {
  start({monitor("M", 0, 0, 1366, 768)});
  opening().place({30, 600}, {600, 400});
  ASSERT_TRUE(grow_to_content_minimum(opening(), 680, 560));
  EXPECT_EQ(opening().position(), (Position{30, 208}));
  EXPECT_EQ(opening().size(), (Size{680, 560}));
  // Large enough already: nothing.
  opening().clear_messages();
  ASSERT_TRUE(grow_to_content_minimum(opening(), 680, 560));
  EXPECT_TRUE(opening().messages().empty());
}

TEST_F(Floor, TheSessionReportsTellHidingAndTheMonitorKey) {
  start({monitor("DP-1", 0, 0, 1920, 1080)});
  Core core = publish();
  core.session.put_live(session::LiveSession{.session_id = "SSSSSSSSSSSSSSSSSSSSS1", .organization_id = "org-1"});
  core.hiding.present(AppWindow::Session);
  app_->pump();
  core.session.session_window_visible(false);
  report_session_window(*app_, session());
  ASSERT_TRUE(core.session.display());
  EXPECT_TRUE(core.session.display()->visible);
  EXPECT_EQ(core.session.display()->monitor_key(), std::optional<std::string>("DP-1"));
  log::ScopedCapture capture;
  session().fail_reads("WindowGone");
  report_session_window(*app_, session());
  EXPECT_EQ(warnings(*capture), (std::vector<std::string>{"session: the session window's visibility was not read",
                                                          "session: the session window's screen was not read: WindowGone"}));
}

}  // namespace
}  // namespace tesk::testing_shell
