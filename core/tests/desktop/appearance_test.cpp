// Appearance and reduced transparency on the headless framework.
#include <fstream>

#include "core/src/appearance.hpp"
#include "core/src/transparency.hpp"
#include "core/tests/desktop/fakes.hpp"
#include "core/tests/shell/fixture.hpp"

namespace tesk::testing_shell {
namespace {

using testing_desktop::MemoryStore;

// A missing file is the normal first start and logs nothing. A file that exists but gives no
// usable theme logs a warning and falls back to System, and that includes an empty object and a
// repeated "theme" key whose two values would each be valid. A read error has its own message,
// which carries the cause.
TEST(Appearance, TheSavedThemeIsReadOrTheSystemIsFollowed) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> read_error;
    AppTheme theme;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, AppTheme::System, {}},
      {R"({"theme":"dark"})", std::nullopt, AppTheme::Dark, {}},
      {R"({"theme":"light","other":1})", std::nullopt, AppTheme::Light, {}},
      {R"({"theme":"sepia"})", std::nullopt, AppTheme::System,
       {"appearance: the saved theme is not valid; the app follows the system"}},
      {R"({"theme":"dark","theme":"light"})", std::nullopt, AppTheme::System,
       {"appearance: the saved theme is not valid; the app follows the system"}},
      {R"({})", std::nullopt, AppTheme::System, {"appearance: the saved theme is not valid; the app follows the system"}},
      {std::nullopt, "PermissionDenied", AppTheme::System,
       {"appearance: the saved theme was not read, and the app follows the system: PermissionDenied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    auto store = std::make_shared<MemoryStore>(c.file);
    store->read_error = c.read_error;
    // The capture must exist before the controller, because the saved theme is read, and its
    // faults logged, during construction.
    log::ScopedCapture capture;
    AppearanceController controller(store);
    EXPECT_EQ(controller.theme(), c.theme);
    EXPECT_EQ(capture->messages("tesk_lib::appearance"), c.logged);
  }
}

// System yields no script at all, so the page is left without a forced theme. For the other two
// the script sets data-theme on the root element at once, or, if there is no root yet, watches the
// document until one appears and then stops watching.
TEST(Appearance, TheEarlyScriptIsExactAndOnlyForLightOrDark) {
  EXPECT_EQ(initialization_script(AppTheme::System), std::nullopt);
  EXPECT_EQ(*initialization_script(AppTheme::Dark),
            "(function(){function put(){var root=document.documentElement;if(!root)return false;root.setAttribute('data-"
            "theme','dark');return true}if(put())return;var watch=new MutationObserver(function(){if(put())watch."
            "disconnect()});watch.observe(document,{childList:true})})();");
  EXPECT_NE(initialization_script(AppTheme::Light)->find("'data-theme','light'"), std::string::npos);
}

TEST(Appearance, SettingWritesTheCompactBodyAndAFailedWriteHolds) {
  auto store = std::make_shared<MemoryStore>();
  AppearanceController controller(store);
  EXPECT_EQ(controller.set(AppTheme::Light), AppTheme::Light);
  EXPECT_EQ(store->text, std::optional<std::string>(R"({"theme":"light"})"));
  // From here each write fails. The new theme is still returned and kept in memory, and the log is
  // the only sign that it was not saved.
  store->write_error = "ReadOnlyFilesystem";
  log::ScopedCapture capture;
  EXPECT_EQ(controller.set(AppTheme::Dark), AppTheme::Dark);
  EXPECT_EQ(controller.theme(), AppTheme::Dark);
  EXPECT_EQ(capture->messages("tesk_lib::appearance"),
            std::vector<std::string>{"appearance: the theme was not saved, and holds until the app closes: "
                                     "ReadOnlyFilesystem"});
}

// An empty subclass gives these tests their own suite name while reusing the fixture.
class AppearanceWindows : public ShellFixture {};

TEST_F(AppearanceWindows, ADarkFileInjectsTheScriptAndTheCommandsChangeBothWindows) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/tesk-appearance-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern);
  std::filesystem::create_directories(root / "data");
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the app starts and reads it.
    std::ofstream(root / "data" / "appearance.json") << R"({"theme":"dark"})";
  }
  // The folders must be known as the windows are made: a hand-built app.
  framework::Handlers h;
  // Both handlers must be set before h is moved into the app below. The command handler uses app_
  // only when a call arrives, by which time it has been assigned.
  h.command = [this](const framework::Call& c) { return bridge_->handle_command(*app_, c); };
  h.window_created = [](framework::App& app, framework::Window& w) { appearance_window_created(app, w); };
  auto config = application_configuration({});
  app_ = std::make_unique<HeadlessApp>(std::move(config), std::move(h));
  app_->set_folders({root / "data", root / "config", root / "logs"});
  ASSERT_TRUE(app_->start().has_value());
  ASSERT_EQ(opening().initialization_scripts().size(), 1u);
  EXPECT_NE(opening().initialization_scripts()[0].find("'dark'"), std::string::npos);
  // Both windows must carry the same single script, so neither opens in a different theme.
  EXPECT_EQ(session().initialization_scripts(), opening().initialization_scripts());
  EXPECT_EQ(call("session", "appearance"), Json("dark"));

  EXPECT_EQ(call("opening", "set_appearance", {{"theme", "light"}}), Json("light"));
  // Pumping until the condition holds means the test does not rely on the window having changed by
  // the time the command answers.
  ASSERT_TRUE(app_->pump_until([&] { return opening().theme() == framework::Theme::Light; }));
  EXPECT_EQ(session().theme(), framework::Theme::Light);
  // One event goes to each window, the opening one first, including the window that made the
  // change.
  std::vector<std::string> told;
  for (auto& e : app_->emitted()) {
    if (e.name == "core:appearance") told.push_back(e.window + " " + e.payload.get<std::string>());
  }
  EXPECT_EQ(told, (std::vector<std::string>{"opening light", "session light"}));
  {
    std::ifstream in(root / "data" / "appearance.json");
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, R"({"theme":"light"})");
  }
  EXPECT_EQ(call("opening", "set_appearance", {{"theme", "system"}}), Json("system"));
  // Following the system is an empty theme on the window, not a third theme value.
  ASSERT_TRUE(app_->pump_until([&] { return !opening().theme().has_value(); }));
  EXPECT_EQ(call("opening", "set_appearance", {{"theme", "sepia"}}).error(),
            "invalid args `theme` for command `set_appearance`: unknown variant `sepia`, expected one of `system`, "
            "`light`, `dark`");
  // The access list refuses the session window before the command runs.
  EXPECT_EQ(call("session", "set_appearance", {{"theme", "dark"}}).error(), "Command set_appearance not allowed by ACL");
  // Calling the command directly goes round the access list and reaches its own check of the
  // calling window. The two refusals have different texts, so each layer is proved separately.
  CallContext from_session{app_.get(), "session", Json{{"theme", "dark"}}};
  EXPECT_EQ(runtime_.block_on(set_appearance_command(from_session)),
            std::unexpected(std::string("the theme is chosen in the opening window")));
  // Still "system": none of the three refused calls altered the theme.
  EXPECT_EQ(call("opening", "appearance"), Json("system"));

  // An unwritable file: the answer and both windows still change.
  std::filesystem::remove(root / "data" / "appearance.json");
  // A directory in the file's place makes the write fail with IsADirectory, even for a user whom
  // file permissions would not stop.
  std::filesystem::create_directory(root / "data" / "appearance.json");
  log::ScopedCapture capture;
  EXPECT_EQ(call("opening", "set_appearance", {{"theme", "dark"}}), Json("dark"));
  ASSERT_TRUE(app_->pump_until([&] { return session().theme() == framework::Theme::Dark; }));
  EXPECT_EQ(capture->messages("tesk_lib::appearance"),
            std::vector<std::string>{"appearance: the theme was not saved, and holds until the app closes: IsADirectory"});
  // With an error code passed in, a failed clean-up does not throw and so cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

TEST_F(AppearanceWindows, ReducedTransparencyIsAnsweredAndToldToBothWindowsOnEveryChange) {
  start();
  transparency::watch(*app_);
  EXPECT_EQ(call("session", "reduced_transparency"), Json(false));
  app_->set_reduce_transparency(true);
  // A repeated value is passed on and not filtered out, so the three calls give six events: three
  // changes for each of two windows.
  app_->set_reduce_transparency(true);  // another option changed: the same value again
  app_->set_reduce_transparency(false);
  std::vector<std::string> told;
  for (auto& e : app_->emitted()) {
    // dump turns the boolean payload into "true" or "false". The theme test above uses get
    // instead, since dump would put quotes around a string.
    if (e.name == "core:reduced-transparency") told.push_back(e.window + " " + e.payload.dump());
  }
  EXPECT_EQ(told, (std::vector<std::string>{"opening true", "session true", "opening true", "session true",
                                            "opening false", "session false"}));
  app_->set_reduce_transparency(true);
  EXPECT_EQ(call("opening", "reduced_transparency"), Json(true));
  // With each emit failing, both windows must still be tried: a failure for the opening window
  // must not keep the session window from being told.
  app_->fail_emits("WebviewGone");
  log::ScopedCapture capture;
  app_->set_reduce_transparency(true);
  EXPECT_EQ(capture->messages("tesk_lib::transparency"),
            (std::vector<std::string>{"transparency: the change did not reach the opening window: WebviewGone",
                                      "transparency: the change did not reach the session window: WebviewGone"}));
}

}  // namespace
}  // namespace tesk::testing_shell
