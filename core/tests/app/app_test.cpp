// Program start, set-up and the life-cycle rules on the headless framework.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "base/src/base64.hpp"
#include "core/src/configuration.hpp"
#include "core/src/quit.hpp"
#include "core/src/start.hpp"
#include "core/src/update_app.hpp"
#include "framework/headless/headless_app.hpp"
#include "testkit/service_kit.hpp"

namespace tesk {
namespace {

using framework::HeadlessApp;
using namespace std::chrono_literals;

// A sleep notifier the test fires by hand.
class FakeSleep final : public suspend::SleepSource {
 public:
  // Only keeps the callback; nothing calls it until fire does. Returning true reports the
  // registration as done.
  bool observe(std::function<void()> will_sleep) override {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(will_sleep));
    return true;
  }
  void fire() {
    // The list is copied under the lock and called without it. A callback that came back to
    // observe or observers would otherwise block on the mutex its own thread holds.
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lock(mutex_);
      copy = observers_;
    }
    for (auto& o : copy) o();
  }
  std::size_t observers() {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> observers_;
};

// An update that must never be installed: the gate is never clear in these tests.
struct NeverInstalled final : update::Update {
  std::string version() const override { return "9.0.0"; }
  Async<std::expected<update::Bytes, update::UpdateFailure>> download() override {
    co_return std::unexpected(update::UpdateFailure::Other);
  }
  // FAIL returns without a value and so can't be used in a function that returns one. ADD_FAILURE
  // records the failure and lets the call go on.
  std::expected<void, update::UpdateFailure> install(const update::Bytes&, bool) override {
    ADD_FAILURE() << "installed without a clear gate";
    return {};
  }
};

// Holds everything a start needs as members: a test changes shell_, ports_, settings_ or folders_
// and then calls start, which copies them into the options. A change made after that no longer
// reaches the program. A test may start more than once if it calls end_program in between.
class Start : public ::testing::Test {
 protected:
  Start() {
    char pattern[] = "/tmp/tesk-app-XXXXXX";
    root_ = mkdtemp(pattern);
    sleep_ = std::make_shared<FakeSleep>();
  }
  ~Start() override {
    // The program keeps its log and run mark under this folder, so it ends before the folder is
    // removed.
    end_program();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Builds the program and its headless app; `before_set_up` runs on the main
  // thread just before the set-up step.
  std::expected<void, std::string> start(std::function<void()> before_set_up = {}) {
    RunOptions options;
    options.shell = shell_;
    options.ports = ports_;
    options.settings = settings_;
    options.sleep = sleep_;
    program_ = std::make_unique<Program>(std::move(options));
    auto handlers = program_->handlers();
    // The program's own step is copied out before the handler is replaced. A wrapper that looked
    // up handlers.setup when it ran could find itself there and not the step it wraps.
    auto set_up = handlers.setup;
    handlers.setup = [before_set_up, set_up](framework::App& app) {
      if (before_set_up) before_set_up();
      return set_up(app);
    };
    auto config = application_configuration({});
    apply_titles(config);
    // app_ is set before its start runs, so a before_set_up hook can already use it to place calls
    // or hide a window.
    app_ = std::make_unique<HeadlessApp>(std::move(config), std::move(handlers));
    app_->set_folders(folders_.value_or(framework::Folders{root_ / "data", root_ / "config", root_ / "logs"}));
    return app_->start();
  }
  // The program (its background tasks, then its runtime) stops before the app
  // goes, so no task answers into a destroyed app; the app and its Core go
  // while the runtime's queue still exists; the program goes last.
  void end_program() {
    if (program_) program_->stop();
    app_.reset();
    program_.reset();
  }
  // Empty until the set-up has published a Core, and app_ must exist. Tests dereference the result
  // without a check only after a successful start.
  std::optional<Core> core() { return app_->managed().state<CoreSlot>()->now(); }
  std::expected<Json, std::string> call(const std::string& window, const std::string& command,
                                        Json args = Json::object()) {
    return app_->call_and_wait(window, command, std::move(args), 5s);
  }
  std::filesystem::path run_mark() const { return root_ / "logs" / "run-mark"; }
  // For a program run in a fresh process (the log installs once per
  // process): the child writes under this test's folder, named through the
  // environment it inherits.
  void share_root_with_child(const char* variable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child runs the test again from its beginning, with a fixture and
    // a folder of its own. The parent finds the variable unset and stores its folder there; the
    // child inherits it and changes over, so the parent can read what the child wrote.
    if (const char* given = std::getenv(variable)) {
      std::filesystem::remove_all(root_);  // the child's own, unused
      root_ = given;
    } else {
      setenv(variable, root_.c_str(), 1);
    }
  }
  std::string log_text() const {
    // A log file that can't be opened gives an empty string, so a search for a line then fails
    // with nothing to print.
    std::ifstream in(root_ / "logs" / "tesk.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::filesystem::path root_;
  Shell shell_ = desktop_shell();
  ComposePorts ports_;
  Settings settings_;
  std::optional<framework::Folders> folders_;  // nothing: all three under root_
  std::shared_ptr<FakeSleep> sleep_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(Start, ABadBuiltInOriginStopsTheSetUpAndReleasesAWaitingCommand) {
  settings_.sign_in_origin = "https://entrar.tesk.app/";  // a path: not an origin
  std::shared_ptr<HeadlessApp::PendingCall> waiting;
  // The call is placed while the Core does not exist yet, so it has to wait. When the set-up then
  // fails, it must be answered with an error; otherwise the window would wait for good.
  auto result = start([&] {
    waiting = app_->call("opening", "sign_in_state");
    app_->pump();  // the call is on its way to the Core
    EXPECT_FALSE(waiting->answered());
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the sign-in page origin of this build is not an origin");
  ASSERT_TRUE(app_->pump_until([&] { return waiting->answered(); }));
  EXPECT_EQ(*waiting->answer, std::unexpected(std::string("the core did not start")));
}

// In the real program the failed set-up is a panic: its place reaches the
// log through the panic hook, its text standard error, and the program ends
// as a panic does with the run mark left behind.
TEST_F(Start, InTheProgramAFailedSetUpIsAPanicThatReachesTheLog) {
  share_root_with_child("TESK_PANIC_TEST_ROOT");
  const auto root = root_;
  auto run_with_a_bad_origin = [root] {
    RunOptions options;
    options.settings.sign_in_origin = "https://entrar.tesk.app/";  // a path: not an origin
    // The runner stands in for the real framework's event loop. If the program came back with 101
    // and reached std::exit, EXPECT_EXIT would fail, because it accepts only an end by SIGABRT.
    options.runner = [root](framework::AppConfig config, framework::Handlers handlers) {
      HeadlessApp app(std::move(config), std::move(handlers));
      app.set_folders(framework::Folders{root / "data", root / "config", root / "logs"});
      return app.start() ? 0 : 101;
    };
    std::exit(run(std::move(options)));
  };
  EXPECT_EXIT(run_with_a_bad_origin(), ::testing::KilledBySignal(SIGABRT),
              "the set-up step failed: the sign-in page origin of this build is not an origin");
  // This runs in the parent after the child has died; the log is there because both use the same
  // folder.
  const std::string log = log_text();
  EXPECT_NE(log.find("[tesk_lib::app_log][ERROR] panic: "), std::string::npos) << log;
  EXPECT_EQ(log.find("not an origin"), std::string::npos);  // the message stays out of the log
  EXPECT_TRUE(std::filesystem::exists(run_mark()));
  // Without this, a repeated run in the same process would take the removed folder of this run for
  // a parent's and go on in it.
  unsetenv("TESK_PANIC_TEST_ROOT");
}

// The log comes first in the set-up: a menu bar that cannot be built is
// written to the application log, not only to standard error.
TEST_F(Start, AMenuBarThatIsNotBuiltReachesTheApplicationLog) {
  share_root_with_child("TESK_MENU_TEST_ROOT");
  const auto root = root_;
  auto start_without_a_menu_bar = [root] {
    RunOptions options;
    options.ports.open_vault = [](const std::string&, const std::string&) -> std::expected<VaultHandle, VaultError> {
      return std::make_shared<MemoryVault>();
    };
    options.shell = desktop_shell();
    options.sleep = std::make_shared<FakeSleep>();
    options.runner = [root](framework::AppConfig config, framework::Handlers handlers) {
      HeadlessApp app(std::move(config), std::move(handlers));
      app.set_folders(framework::Folders{root / "data", root / "config", root / "logs"});
      app.fail_menu_bar("NoMenuBar");
      // _Exit ends the child on the spot, without destructors or exit handlers. The code 7 can't
      // be mistaken for an ordinary end and shows that the start succeeded although the menu bar
      // failed. The return after it is never reached but gives the lambda its int result.
      std::_Exit(app.start() ? 7 : 1);
      return 0;
    };
    std::exit(run(std::move(options)));
  };
  EXPECT_EXIT(start_without_a_menu_bar(), ::testing::ExitedWithCode(7), "");
  const std::string log = log_text();
  EXPECT_NE(log.find("[tesk_lib][ERROR] menu bar: the menu bar was not built: NoMenuBar"), std::string::npos) << log;
  unsetenv("TESK_MENU_TEST_ROOT");
}

TEST_F(Start, CallsBeforeTheSetUpAreServedOnceItNamesTheApplication) {
  std::shared_ptr<HeadlessApp::PendingCall> greeting, platform;
  auto result = start([&] {
    greeting = app_->call("opening", "greet_core");  // answers through the application
    platform = app_->call("opening", "client_platform");
    app_->pump();
    EXPECT_FALSE(greeting->answered());
    EXPECT_FALSE(platform->answered());
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(app_->pump_until([&] { return greeting->answered() && platform->answered(); }));
  ASSERT_TRUE(greeting->answer->has_value()) << greeting->answer->error();
  EXPECT_TRUE(greeting->answer->value().is_object());
  EXPECT_EQ(*platform->answer, Json("macos"));
}

TEST_F(Start, AVaultThatDoesNotOpenStopsTheSetUpWithItsText) {
  struct Case {
    std::string failing_account;
    std::string text;
  };
  // The first row fails the sign-in vault. In the second that one opens and the buffer's key
  // fails, so each text can come only from its own step.
  for (const Case& c : {Case{"https://entrar.tesk.app", "the vault did not open: no_storage_access"},
                        Case{"buffer-key", "the vault of the buffer's key did not open: no_storage_access"}}) {
    SCOPED_TRACE(c.failing_account);
    std::vector<std::pair<std::string, std::string>> opened;
    ports_.open_vault = [&](const std::string& service,
                            const std::string& account) -> std::expected<VaultHandle, VaultError> {
      opened.emplace_back(service, account);
      if (account == c.failing_account) return std::unexpected(VaultError("no_storage_access"));
      return std::make_shared<MemoryVault>();
    };
    auto result = start();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
    const std::pair<std::string, std::string> sign_in_item("app.tesk.desktop", "https://entrar.tesk.app");
    // The sign-in vault is asked for first in both rounds, under the sign-in origin as its account
    // name.
    EXPECT_EQ(opened.front(), sign_in_item);
    EXPECT_EQ(call("opening", "sign_in_state"), std::unexpected(std::string("the core did not start")));
    // The vault function refers to this round's locals, so the program that holds it ends before
    // they go out of scope.
    end_program();
  }
}

TEST_F(Start, ATrayThatIsNotBuiltIsLoggedAndMarkedOnce) {
  log::ScopedCapture capture;
  int builds = 0;
  shell_.build_tray = [&](framework::App&, const GlobalShortcuts&,
                          const TrayController&) -> std::expected<void, TrayError> {
    ++builds;
    return std::unexpected(TrayError{"NoHost"});
  };
  // A TrayMissing is already managed when the set-up comes to set its own. The failed tray must
  // still give one build, one log line and a marker that can be found.
  ASSERT_TRUE(start([&] { app_->managed().manage(std::make_shared<TrayMissing>()); }).has_value());
  EXPECT_EQ(builds, 1);
  auto marker = app_->managed().state<TrayMissing>();
  ASSERT_NE(marker, nullptr);
  const auto lines = capture->lines();
  int tray_lines = 0;
  for (auto& l : lines) {
    if (l.message == "tray: the tray icon was not built: NoHost") {
      ++tray_lines;
      EXPECT_EQ(l.level, log::Level::Error);
      EXPECT_EQ(l.target, "tesk_lib");
    }
  }
  EXPECT_EQ(tray_lines, 1);
  // The set-up went on: the Core is published.
  EXPECT_TRUE(core().has_value());
}

TEST_F(Start, WithoutATrayClosingTheOpeningWindowQuits) {
  shell_.build_tray = [](framework::App&, const GlobalShortcuts&, const TrayController&)
      -> std::expected<void, TrayError> { return std::unexpected(TrayError{"NoTrayHost"}); };
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(app_->managed().has<TrayMissing>());
  // Both closes happen without a tray, yet they differ: the session window is only hidden, while
  // closing the opening window ends the program with code 0. The quit is not finished when close
  // returns, so the test pumps for the exit code.
  app_->window("session")->close();  // hides, the program goes on
  EXPECT_FALSE(app_->exit_code().has_value());
  EXPECT_FALSE(app_->window("session")->is_visible());
  app_->window("opening")->close();
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(*app_->exit_code(), 0);
}

TEST_F(Start, AtExitTheStateIsSavedAgainOnlyWhenThePanelPlaceCameBackAndTheRunMarkGoesEitherWay) {
  for (bool given_back : {false, true}) {
    SCOPED_TRACE(given_back);
    shell_.put_panel_back = [given_back](framework::App&) { return given_back; };
    ASSERT_TRUE(start().has_value());
    ASSERT_TRUE(std::filesystem::exists(run_mark()));
    // Counted after the start, so that a save made while starting is not taken for one made at the
    // exit.
    const int before = app_->window_state_saves();
    app_->exit(0);
    // Window-state persistence saves once by itself; the panel's place once more.
    EXPECT_EQ(app_->window_state_saves() - before, given_back ? 2 : 1);
    EXPECT_FALSE(std::filesystem::exists(run_mark()));
    end_program();
  }
}

TEST_F(Start, AFailedSaveAtExitIsLoggedAndTheRunMarkIsStillCleared) {
  // Returning true is what leads to the additional save at the exit; that save is the one made to
  // fail here.
  shell_.put_panel_back = [](framework::App&) { return true; };
  ASSERT_TRUE(start().has_value());
  log::ScopedCapture capture;
  app_->fail_window_state_save("disk full");
  app_->exit(0);
  EXPECT_TRUE(capture->contains("window state: the session window's state was not saved at the exit: Io"));
  EXPECT_FALSE(std::filesystem::exists(run_mark()));
}

TEST_F(Start, QuitAppIsTheSessionWindowsAndWaitsForALiveSessionToEnd) {
  ASSERT_TRUE(start().has_value());
  // The command's own check, behind the grant table's.
  CallContext from_opening{app_.get(), "opening", Json::object()};
  EXPECT_EQ(program_->runtime().block_on(
                serve_task(*find_command("quit_app"), *app_->managed().state<CoreSlot>(), from_opening)),
            std::unexpected(std::string("quitting after the end is the session window's")));
  EXPECT_EQ(call("opening", "quit_app").error(), "Command quit_app not allowed by ACL");

  core()->session.put_live(session::LiveSession{.session_id = "session-1", .organization_id = "org-1"});
  log::ScopedCapture capture;
  EXPECT_EQ(call("session", "quit_app"), Json(nullptr));
  // The command has answered null, which does not mean that the app quits. Pumping for the full
  // 200ms gives an exit the time to show, and none may come.
  EXPECT_FALSE(app_->pump_until([&] { return app_->exit_code().has_value(); }, 200ms));
  bool logged = false;
  for (auto& l : capture->lines()) {
    logged |= l.target == "tesk_lib::tray_commands" && l.level == log::Level::Info &&
              l.message == "tray: the app goes on, a session is alive";
  }
  EXPECT_TRUE(logged);

  // The quit asked for during the session is not remembered: once the session has ended, the
  // window has to ask again.
  core()->session.put_live(std::nullopt);
  EXPECT_EQ(call("session", "quit_app"), Json(nullptr));
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(*app_->exit_code(), 0);
  EXPECT_TRUE(core()->hiding.state().hidden_all);  // both windows went at once
  EXPECT_FALSE(app_->window("opening")->is_visible());
}

TEST_F(Start, QuitBeforeTheCoreStillGivesThePanelBackAndExits) {
  int panel = 0;
  shell_.put_panel_back = [&](framework::App&) {
    ++panel;
    return false;
  };
  // With this origin the set-up stops before a Core is published, so quit_app has no session, no
  // windows state and no update to ask about.
  settings_.sign_in_origin = "not an origin";
  ASSERT_FALSE(start().has_value());
  quit_app(*app_);
  EXPECT_EQ(panel, 2);  // the quit's own, then the exit's
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(app_->window("opening")->is_visible());  // nothing collapsed
}

TEST_F(Start, AQuitWithAPendingUpdateGoesThroughTheInstall) {
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(core()->update.has_value());  // this build counts as an application bundle
  // The user is not signed in: the update must not be installed.
  core()->update->keep_pending(update::Pending{{1, 2, 3}, std::make_shared<NeverInstalled>()});
  log::ScopedCapture capture;
  quit_app(*app_);
  // With no clear answer from the gate the install is skipped, and the exit still goes ahead with
  // code 0. The pending update is let go all the same, and the app does not restart.
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(capture->contains("update: the app closes, Kept(Unknown)"));
  EXPECT_FALSE(core()->update->has_pending());
  EXPECT_FALSE(app_->restarted());
}

TEST_F(Start, AQuitWithNothingPendingExitsAtOnceWithoutTheClosingLine) {
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(core()->update.has_value());
  log::ScopedCapture capture;
  quit_app(*app_);
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  // The closing line belongs to a quit that had an update to decide about; here there was none.
  for (const auto& line : capture->lines()) EXPECT_FALSE(line.message.starts_with("update: the app closes")) << line.message;
}

TEST_F(Start, TheUpdateCommandsAnswerWithoutAnUpdate) {
  ASSERT_TRUE(start().has_value());
  // Signed out: the check finds no token; nothing is ready.
  EXPECT_EQ(call("opening", "update_state"), (Json{{"version", "0.1.18"}, {"ready", false}}));
  EXPECT_EQ(call("opening", "check_for_update"), (Json{{"state", "unreachable"}}));
  EXPECT_EQ(call("opening", "update_now"), (Json{{"state", "unreachable"}}));
  // Another window gets "failed" and "ready" false, whatever the Core holds.
  core()->update->keep_pending(update::Pending{{1}, std::make_shared<NeverInstalled>()});
  Runtime rt(1);
  // These calls also pass by the grant table, so the answers come from the commands' own check of
  // the window. An update is pending at this moment, yet the session window is told "ready" false.
  auto from_session = [&](std::string_view command) {
    return rt.block_on(serve_task(*find_command(command), *app_->managed().state<CoreSlot>(),
                                  CallContext{app_.get(), "session", Json::object()}));
  };
  EXPECT_EQ(from_session("check_for_update"), (Json{{"state", "failed"}}));
  EXPECT_EQ(from_session("update_now"), (Json{{"state", "failed"}}));
  EXPECT_EQ(from_session("update_state"), (Json{{"version", "0.1.18"}, {"ready", false}}));
}

TEST_F(Start, TheTrayItemFollowsTheReadinessTold) {
  ASSERT_TRUE(start().has_value());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& item : app_->tray_menu()) out.push_back(item.id);
    return out;
  };
  const std::vector<std::string> without = {"open", "reopen_line", "panic_line", "close_app"};
  ASSERT_EQ(ids(), without);
  // The item goes in just before "close_app". Telling the same state twice must not add it a
  // second time, while the event to the window is sent each time: the four calls that succeed give
  // the four payloads compared below.
  tell_update_ready(*app_, true);
  tell_update_ready(*app_, true);  // told twice, standing once
  EXPECT_EQ(ids(), (std::vector<std::string>{"open", "reopen_line", "panic_line", "restart_to_update", "close_app"}));
  tell_update_ready(*app_, false);
  EXPECT_EQ(ids(), without);
  // Without "close_app" the item goes last.
  ASSERT_TRUE(app_->remove_menu_item("close_app"));
  tell_update_ready(*app_, true);
  EXPECT_EQ(ids(), (std::vector<std::string>{"open", "reopen_line", "panic_line", "restart_to_update"}));
  std::vector<Json> told;
  for (const auto& e : app_->emitted()) {
    if (e.name == "core:update-ready" && e.window == "opening") told.push_back(e.payload);
  }
  EXPECT_EQ(told, (std::vector<Json>{Json{{"ready", true}}, Json{{"ready", true}}, Json{{"ready", false}},
                                     Json{{"ready", true}}}));
  // An event that cannot be sent is logged with the error's name.
  app_->fail_emits("NoWindow");
  log::ScopedCapture capture;
  tell_update_ready(*app_, false);
  EXPECT_TRUE(capture->contains("update: the opening window was not told of the version ready: NoWindow"));
  app_->fail_emits(std::nullopt);
}

TEST_F(Start, TheTrayRestartWithTheGateUnansweredBringsTheWindowsBack) {
  ASSERT_TRUE(start().has_value());
  core()->update->keep_pending(update::Pending{{1}, std::make_shared<NeverInstalled>()});
  // The windows are out of sight before the click, so seeing the opening window again at the end
  // proves that the failed restart brought it back. Collapsing is not finished when the call
  // returns, which is why the test pumps for it.
  core()->hiding.collapse();
  ASSERT_TRUE(app_->pump_until([&] { return !app_->window("opening")->is_visible(); }));
  log::ScopedCapture capture;
  app_->click_menu_item("restart_to_update");
  // Judges the first event of this name and ignores other events. The answer goes to the opening
  // window although the click was made in the tray.
  auto answered = [&] {
    for (const auto& e : app_->emitted()) {
      if (e.name == "core:update-now-answered") return e.window == "opening" && e.payload == Json{{"state", "unreachable"}};
    }
    return false;
  };
  ASSERT_TRUE(app_->pump_until(answered));
  EXPECT_TRUE(capture->contains("tray: restart to update did not install: Unreachable"));
  EXPECT_TRUE(capture->contains("update: update now got no answer from the gate"));
  EXPECT_TRUE(app_->pump_until([&] { return app_->window("opening")->is_visible(); }));
  // Unlike a quit, which lets the update go, a restart that did not install keeps it.
  EXPECT_TRUE(core()->update->has_pending());  // still there for another try
  EXPECT_FALSE(app_->restarted());
}

TEST(RepeatGate, LetsTheFirstThroughAndCountsTheWindowFromIt) {
  auto now = std::chrono::steady_clock::time_point{};
  process_failure::RepeatGate<process_failure::AnyTermination> gate(10s, [&] { return now; });
  struct Step {
    std::chrono::seconds at;
    bool first;
  };
  // The event at 0 s passes and opens the window; those at 5 and 9 are held back and don't extend
  // it. If they did, the one at 10 s would come only 1 s after the last and be stopped. It passes,
  // since the limit itself counts as over, and opens a new window: 12 is 2 s into it, 25 is past
  // it.
  for (const Step& s : {Step{0s, true}, Step{5s, false}, Step{9s, false}, Step{10s, true}, Step{12s, false},
                        Step{25s, true}}) {
    now = std::chrono::steady_clock::time_point{} + s.at;
    EXPECT_EQ(gate.let_through({}), s.first) << s.at.count();
  }
}

TEST_F(Start, TerminatedWebContentOfBothWindowsGivesOneLineAndOneReportAndTwoReloads) {
  ASSERT_TRUE(start().has_value());
  auto now = std::chrono::steady_clock::time_point{};
  // Atomic because the report runs as a task on the program's runtime while the test thread reads
  // the count.
  std::atomic<int> reports{0};
  process_failure::Handler handler{
      .gate = std::make_shared<process_failure::RepeatGate<process_failure::AnyTermination>>(10s, [&] { return now; }),
      .tasks = program_->runtime().executor(),
      .report = [&] { ++reports; }};
  log::ScopedCapture capture;
  process_failure::on_web_content_terminated(*app_, "opening", handler);
  // 3 s is inside the 10 s window, so the second window's event gives no line and no report. Its
  // reload must still happen: the gate limits what is told, not the recovery.
  now += 3s;
  process_failure::on_web_content_terminated(*app_, "session", handler);
  auto* opening = static_cast<framework::HeadlessWindow*>(app_->window("opening"));
  auto* session = static_cast<framework::HeadlessWindow*>(app_->window("session"));
  // The reloads and the report come from different places and in no fixed order, so all three are
  // awaited together.
  ASSERT_TRUE(app_->pump_until([&] { return opening->reloads() == 1 && session->reloads() == 1 && reports == 1; }));
  EXPECT_EQ(capture->messages("tesk_lib::process_failure"),
            std::vector<std::string>{"webkit: the web content process terminated, window opening"});
}

// The program's own handler: its report goes to the installed termination
// report (the diagnostics queue in the program, a sink here), once per gate.
TEST_F(Start, ATerminatedWebContentReportReachesTheInstalledReportOncePerGate) {
  std::atomic<int> reports{0};
  ASSERT_TRUE(start().has_value());
  // After the set-up, which installs the diagnostics' own report.
  ASSERT_TRUE(process_failure::termination_report());
  process_failure::set_termination_report([&] { ++reports; });
  // Both windows end at almost the same moment and share one gate, so the first event uses it up
  // and the second only reloads its window.
  app_->terminate_web_process("session");
  app_->terminate_web_process("opening");
  auto* opening = static_cast<framework::HeadlessWindow*>(app_->window("opening"));
  auto* session = static_cast<framework::HeadlessWindow*>(app_->window("session"));
  ASSERT_TRUE(app_->pump_until([&] { return opening->reloads() == 1 && session->reloads() == 1 && reports == 1; }));
  // Ending the program first stops its tasks, so the final count can't still grow and no task can
  // call a report that has been taken away.
  end_program();
  // The report is set for the whole process and refers to a local of this test. Left in place, a
  // later termination would write to a counter that no longer exists.
  process_failure::set_termination_report({});
  EXPECT_EQ(reports, 1);
}

TEST_F(Start, TheProcessFailurePlugInHasItsOwnGateAndAHookForEveryWebView) {
  std::vector<std::string> ready;
  RunOptions options;
  options.shell = shell_;
  options.sleep = sleep_;
  program_ = std::make_unique<Program>(std::move(options));
  auto handlers = program_->handlers();
  ASSERT_TRUE(program_->process_failure_plugin().has_value());
  const auto& plugin = *program_->process_failure_plugin();
  EXPECT_EQ(plugin.name, "process-failure");
  ASSERT_TRUE(handlers.web_view_ready);
  auto hook = handlers.web_view_ready;
  // Notes the label and passes the call on, so the program's own hook still runs for each web
  // view. The hook is copied first, because the handler it came from is replaced here.
  handlers.web_view_ready = [&, hook](framework::App& app, const std::string& label) {
    ready.push_back(label);
    hook(app, label);
  };
  auto config = application_configuration({});
  app_ = std::make_unique<HeadlessApp>(std::move(config), std::move(handlers));
  app_->set_folders(framework::Folders{root_ / "data", root_ / "config", root_ / "logs"});
  ASSERT_TRUE(app_->start().has_value());
  EXPECT_EQ(ready, (std::vector<std::string>{"opening", "session"}));
  // The hook left the gate empty: its first event still goes through, and
  // the terminated-content gate is another one.
  EXPECT_TRUE(plugin.gate->let_through(process_failure::ProcessFailure::WebContent));
  EXPECT_FALSE(plugin.gate->let_through(process_failure::ProcessFailure::WebContent));
  // The plug-in's gate is closed by now, but the terminated content must still be reloaded.
  app_->terminate_web_process("opening");
  auto* opening = static_cast<framework::HeadlessWindow*>(app_->window("opening"));
  EXPECT_TRUE(app_->pump_until([&] { return opening->reloads() == 1; }));
}

TEST_F(Start, ASecondLaunchBringsTheWindowsBackOnceTheCoreExists) {
  ASSERT_TRUE(start().has_value());
  core()->hiding.collapse();
  app_->pump_until([&] { return !app_->window("opening")->is_visible(); });
  // The arguments and the folder are arbitrary: the launch itself is what brings the windows back.
  app_->second_launch({"--anything"}, "/elsewhere");
  ASSERT_TRUE(app_->pump_until([&] { return app_->window("opening")->is_visible(); }));
  // Hidden again so that the Reopen event has something to do; otherwise the last check would pass
  // on the second launch's work.
  app_->window("opening")->hide();
  app_->fire_run_event(framework::RunEvent::Reopen);
  EXPECT_TRUE(app_->pump_until([&] { return app_->window("opening")->is_visible(); }));
}

TEST_F(Start, TheRouterSendsEachWindowEventWhereItBelongs) {
  std::vector<std::string> seen;
  shell_.report_opening_window = [&](framework::App&, framework::Window& w) { seen.push_back("report " + w.label()); };
  shell_.report_session_window = [&](framework::App&, framework::Window& w) { seen.push_back("report " + w.label()); };
  shell_.queue_session_floor = [&](framework::App&) { seen.push_back("floor"); };
  // The path count is part of the entry, so a drop handed on without its files would show.
  shell_.on_documents_dropped = [&](framework::App&, const std::string& w, std::vector<std::string> paths) {
    seen.push_back("dropped " + w + " " + std::to_string(paths.size()));
  };
  ASSERT_TRUE(start().has_value());
  using K = framework::WindowEvent::Kind;
  for (auto e : std::vector<framework::WindowEvent>{
           {.kind = K::Resized, .window = "opening"},
           {.kind = K::Moved, .window = "opening"},
           {.kind = K::Resized, .window = "session"},
           {.kind = K::Moved, .window = "session"},
           {.kind = K::ScaleFactorChanged, .window = "session"},
           {.kind = K::FilesDropped, .window = "session", .paths = {"/a"}},
           {.kind = K::FilesDropped, .window = "opening", .paths = {}},
           {.kind = K::FilesDropped, .window = "opening", .paths = {"/a", "/b"}},
           {.kind = K::Resized, .window = "other"},
       }) {
    app_->fire_window_event(e);
  }
  // Two events of the opening window give one report. The three of the session window give a
  // report each, with the floor queued ahead of the first. The drop on the session window, the
  // drop without paths and the event of the unknown window leave no entry; only the drop of two
  // paths on the opening window does.
  EXPECT_EQ(seen, (std::vector<std::string>{"report opening", "floor", "report session", "report session",
                                            "report session", "dropped opening 2"}));
}

TEST_F(Start, SleepInterruptsThroughTheSessionControllerAndOnlyAfterRegistration) {
  log::ScopedCapture capture;
  ASSERT_TRUE(start().has_value());
  // The registration may finish after start has returned. Firing before an observer is there would
  // reach nobody, and the wait for the log line would then run out.
  ASSERT_TRUE(app_->pump_until([&] { return sleep_->observers() == 1; }));
  EXPECT_TRUE(capture->contains("suspend: the notification of the machine suspending is registered"));
  sleep_->fire();
  ASSERT_TRUE(app_->pump_until([&] { return capture->contains("session: the machine suspends"); }));
}

TEST_F(Start, TheComposedControllersGoWithTheProgramAndTheApplication) {
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(app_->pump_until([&] { return sleep_->observers() == 1; }));
  // A weak handle watches the controller without keeping it alive. If the controllers held each
  // other by shared ownership, the lock after end_program would still succeed.
  auto session = core()->session.weak();
  ASSERT_TRUE(session.lock().has_value());
  // Nothing the Core's controllers hold keeps one of them alive.
  sleep_.reset();  // the sleep source holds its own copy of the controller
  end_program();
  EXPECT_FALSE(session.lock().has_value());
}

// The names of this process's threads but the main one, from the system's list.
std::multiset<std::string> thread_names_but_the_main_one() {
  std::multiset<std::string> names;
  // On Linux the main thread's id equals the process id, so its entry can be told by its folder
  // name.
  const std::string main = std::to_string(getpid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == main) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread may end between the listing and this read. Its file then gives no line, and the
    // thread is left out rather than counted with an empty name. A multiset keeps equal names
    // apart, so a name used twice is seen as two.
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

TEST_F(Start, AfterTheStartEveryThreadButTheMainOneCarriesANameOfItsOwn) {
  std::string own;
  // The process's own name is what a new thread inherits when nobody names it, so finding it on
  // another thread reveals an unnamed one.
  std::getline(std::ifstream("/proc/self/comm"), own);
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(app_->pump_until([&] { return sleep_->observers() == 1; }));
  // A file job of the start has run on the blocking pool by now; one more
  // makes sure a pool thread is there to be seen.
  ASSERT_TRUE(program_->runtime().block_on([]() -> Async<bool> {
    auto job = [] { return true; };
    co_return co_await blocking(std::move(job));
  }()));
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's own background thread keeps the process's name.
  const std::size_t sanitizer_threads = 1;
#else
  const std::size_t sanitizer_threads = 0;
#endif
  // Linux keeps at most 15 bytes of a thread name; the ones here have 13. A longer name could not
  // be found under its full text.
  const std::vector<std::string> ours{"tesk-worker-0", "tesk-worker-1", "tesk-worker-2", "tesk-worker-3",
                                      "tesk-transfer"};
  // A thread that a library starts from one of ours carries its creator's
  // name until it names itself (GLib's do so at once): read again until
  // that moment has passed, for two seconds at the most.
  auto settled = [&](const std::multiset<std::string>& names) {
    // Each expected name must be there exactly once: none means that the thread is unnamed or
    // absent, two that a name was passed on to a thread which has not renamed itself yet.
    return names.count(own) <= sanitizer_threads &&
           std::all_of(ours.begin(), ours.end(), [&](const std::string& n) { return names.count(n) == 1; });
  };
  auto names = thread_names_but_the_main_one();
  // 200 rounds of 10 ms make the two seconds. Running out of rounds is not a failure by itself:
  // the checks below judge the last list read and print it.
  for (int i = 0; i < 200 && !settled(names); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = thread_names_but_the_main_one();
  }
  EXPECT_LE(names.count(own), sanitizer_threads)
      << "threads showing the process's own name among " << ::testing::PrintToString(names);
  for (const std::string& expected : ours)
    EXPECT_EQ(names.count(expected), 1u) << expected << " among " << ::testing::PrintToString(names);
  // At least one, not exactly one, since the blocking pool may have started several threads under
  // the same name.
  EXPECT_GE(names.count("tesk-blocking"), 1u) << ::testing::PrintToString(names);
}

TEST_F(Start, WithoutALocalDataFolderTheProgramStartsAndTheBufferStaysInMemory) {
  log::ScopedCapture capture;
  // Only the data folder is without a value; config and logs still resolve.
  folders_ = framework::Folders{std::nullopt, root_ / "config", root_ / "logs"};
  ASSERT_TRUE(start().has_value());
  EXPECT_TRUE(capture->contains("session: the app's local data folder did not resolve: the buffer stays in memory"));
  EXPECT_TRUE(core().has_value());
  EXPECT_TRUE(call("opening", "greet_core").has_value());
}

TEST_F(Start, ARenewedStoredSignInRaisesTheOpeningWindow) {
  testkit::ServiceKit kit;
  const std::string origin = kit.origin();
  nlohmann::ordered_json page_config;
  page_config["serviceOrigin"] = origin;
  page_config["organizationPageOrigin"] = "https://org.example";
  page_config["apiKey"] = "key_1";
  kit.route("GET", "/config.json", testkit::Response{.body = page_config.dump()});
  const std::string id_token =
      "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
  kit.route("POST", "/v1/token",
            testkit::Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
  // One kit answers for the settings page, the identity provider and the token exchange, so all
  // three origins are the same and its certificate is the one to trust.
  settings_.sign_in_origin = settings_.identity_origin = settings_.token_origin = origin;
  settings_.trust_anchors = kit.ca_pem();
  ports_.open_vault = [](const std::string&, const std::string& account) -> std::expected<VaultHandle, VaultError> {
    auto vault = std::make_shared<MemoryVault>();
    // The stored token is what makes the start try a renewal. The buffer's vault stays empty.
    if (account != "buffer-key") (void)vault->store("refresh-1");
    return vault;
  };
  // The window is out of sight while the stored sign-in is checked.
  ASSERT_TRUE(start([&] { app_->window("opening")->hide(); }).has_value());
  auto signed_in = [&] {
    for (const auto& e : app_->emitted()) {
      if (e.window == "opening" && e.name == "core:sign-in-state" && e.payload["state"] == "signed_in") return true;
    }
    return false;
  };
  // The function after the message arrow runs only when the wait has failed; it then lists the
  // events that did arrive.
  ASSERT_TRUE(app_->pump_until([&] { return signed_in() && app_->window("opening")->is_visible(); })) << [&] {
    std::string seen;
    for (const auto& e : app_->emitted()) seen += e.window + " " + e.name + " " + e.payload.dump() + "\n";
    return seen;
  }();
  // Visible is not enough: the window must also have the focus.
  EXPECT_EQ(app_->focused_window(), "opening");
}

TEST(Suspend, WithoutARuntimeNothingIsRegistered) {
  log::ScopedCapture capture;
  FakeSleep source;
  // With no runtime to run the callback's work on, the source must not even be asked, so the fake
  // stays without an observer.
  suspend::register_observer({}, nullptr, source);
  EXPECT_EQ(source.observers(), 0u);
  EXPECT_TRUE(capture->contains("suspend: no async runtime to hand the notification to, not registered"));
}

TEST(Titles, EveryWindowIsTitledWithTheProductNameOrTesk) {
  auto config = application_configuration({});
  // An empty product name brings out the fallback. The titles are first set to something else, so
  // the check can't pass on titles that the configuration already had.
  config.product_name.clear();
  for (auto& w : config.windows) w.title = "x";
  apply_titles(config);
  for (auto& w : config.windows) EXPECT_EQ(w.title, "Tesk");
}

}  // namespace
}  // namespace tesk
