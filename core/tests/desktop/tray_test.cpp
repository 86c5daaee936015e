// The tray's logic and menu, the menu bar's model and quit, and the global
// shortcuts' presses, on the headless framework.
#include "core/src/app_menu.hpp"
#include "core/src/tray.hpp"
#include "core/tests/desktop/fakes.hpp"
#include "core/tests/shell/fixture.hpp"

namespace tesk::testing_shell {
namespace {

using testing_desktop::FakeHotkeys;
using testing_desktop::MemoryStore;
using Op = WindowOp;

// Notes the tray's calls in one ordered list, so a test can compare both content and order. The
// mutex guards that list because the Routing tests look at it while they wait for handlers that
// may run on another thread.
class RecordingTray final : public TrayPort {
 public:
  std::expected<void, std::string> set_shortcut_lines(const std::pair<std::string, std::string>& l) override {
    std::lock_guard lock(mutex);
    calls.push_back("lines " + l.first + " | " + l.second);
    // The call is noted before the failure is answered, so a failing write still shows up in the
    // list.
    if (fail) return std::unexpected(std::string("NoSuchItem"));
    return {};
  }
  void ask_to_end_and_quit() override { note("ask_to_end_and_quit"); }
  void quit() override { note("quit"); }
  void restart_to_update() override { note("restart_to_update"); }
  void note(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    // Reading empties the list, so an assertion sees just the calls made since the previous
    // taken().
    return std::exchange(calls, {});
  }
  // Public, like the list, so that a waiting test can look at calls under the lock without
  // emptying it.
  std::mutex mutex;
  std::vector<std::string> calls;
  bool fail = false;
};

// Pairs the factory combinations with registration flags the test picks, reopen first and panic
// second, so the tray can be tested without registering any hotkey.
GlobalShortcuts statuses(bool reopen_registered, bool panic_registered) {
  return {{factory_combination(GlobalShortcut::Reopen, true), reopen_registered},
          {factory_combination(GlobalShortcut::Panic, true), panic_registered}};
}

TEST(Tray, InputsActThroughHidingAndThePortAndCloseAppAsksWhileASessionIsLive) {
  auto windows = std::make_shared<RecordingPort>();
  auto port = std::make_shared<RecordingTray>();
  HidingController hiding(windows, false, true);
  bool live = false;
  // The lambda holds live by reference, so setting the variable later changes what the same
  // controller decides on its next CloseApp.
  TrayController tray(hiding, port, [&] { return live; }, true);
  hiding.panic();
  // Throws away the batches the panic caused; otherwise they would be mixed into the comparison
  // after the click.
  windows->taken();
  tray.input(TrayInput::IconClick);  // brings the presented window back after a panic
  EXPECT_EQ(windows->taken(), (std::vector<WindowBatch>{{{Op::Show, AppWindow::Opening}}}));
  // The window was already shown by the click, and the same Show batch is still sent: showing is
  // repeated, not skipped.
  tray.input(TrayInput::Open);
  EXPECT_EQ(windows->taken(), (std::vector<WindowBatch>{{{Op::Show, AppWindow::Opening}}}));
  tray.input(TrayInput::RestartToUpdate);
  EXPECT_EQ(port->taken(), std::vector<std::string>{"restart_to_update"});
  tray.input(TrayInput::CloseApp);  // no live session (none, or one interrupted): quits
  EXPECT_EQ(port->taken(), std::vector<std::string>{"quit"});
  live = true;
  // With a session live, the same input that quit a moment ago now sends two window batches. The
  // first swaps the opening window for the session window, the second shows the session window
  // once more. The windows and the tray port record separately, so the order between the two is
  // not checked here.
  tray.input(TrayInput::CloseApp);
  EXPECT_EQ(windows->taken(), (std::vector<WindowBatch>{{{Op::Hide, AppWindow::Opening}, {Op::Show, AppWindow::Session}},
                                                        {{Op::Show, AppWindow::Session}}}));
  EXPECT_EQ(port->taken(), std::vector<std::string>{"ask_to_end_and_quit"});
}

TEST(Tray, TheLinesShowTheLabelOrThatTheShortcutDoesNotWork) {
  auto port = std::make_shared<RecordingTray>();
  // No input is sent in this test, so a default HidingController is enough; the port matters only
  // for shortcuts_changed.
  TrayController tray(HidingController{}, port, [] { return false; }, true);
  // The text is chosen line by line from the registered flag. Here reopen is true and gets its key
  // label, while panic is false and gets the notice that it does not work, although its
  // combination is known.
  EXPECT_EQ(tray.lines(statuses(true, false)),
            (std::pair<std::string, std::string>{"Reabrir o Tesk: Control + Option + Command + V",
                                                 "Ocultar na hora: não funciona, troque na abertura"}));
  EXPECT_TRUE(tray.shortcuts_changed(statuses(true, true)));
  port->fail = true;
  // The capture has to be alive before the failing call, because the reason NoSuchItem goes to the
  // log while the caller gets just false.
  log::ScopedCapture capture;
  EXPECT_FALSE(tray.shortcuts_changed(statuses(true, true)));
  EXPECT_EQ(capture->messages("tesk_lib::tray"),
            std::vector<std::string>{"tray: a line of the shortcuts was not written: NoSuchItem"});
}

TEST(Tray, IdentityAndIconImages) {
  // A missing product name falls back to "Tesk". The second value tells a development build, and
  // it is the flag that picks the image in tray_icon_image.
  EXPECT_EQ(tray_identity(std::nullopt), (std::pair<std::string, bool>{"Tesk", false}));
  EXPECT_EQ(tray_identity(std::string("Tesk")), (std::pair<std::string, bool>{"Tesk", false}));
  EXPECT_EQ(tray_identity(std::string("Tesk Dev")), (std::pair<std::string, bool>{"Tesk Dev", true}));
  const auto normal = tray_icon_image(false), dev = tray_icon_image(true);
  // 32 rows of 32 pixels with 4 bytes each make 4096 bytes.
  EXPECT_EQ(normal.size(), 4096u);
  EXPECT_EQ(dev.size(), 4096u);
  EXPECT_NE(normal, dev);
  // The dot of the development image sits at the lower left; the normal one is clear there.
  EXPECT_EQ(normal[(27 * 32 + 5) * 4 + 3], 0);
  // The index is row 27, column 5, byte 3 (alpha): (27 * 32 + 5) * 4 + 3 = 3479. The dot is fully
  // opaque there, where the normal image has alpha 0.
  EXPECT_EQ(dev[(27 * 32 + 5) * 4 + 3], 255);
}

class TrayMenu : public ShellFixture {};

TEST_F(TrayMenu, TheMenuHasItsFourItemsAndTheShortcutLinesFollowChanges) {
  start();
  Core core = publish();
  auto hotkeys = std::make_shared<FakeHotkeys>();
  // Marked as held before check() runs, so the panic shortcut is refused and its menu line starts
  // out as the notice.
  hotkeys->taken.insert("ctrl+alt+cmd+KeyX");
  ShortcutsController shortcuts(hotkeys, std::make_shared<MemoryStore>(), true);
  TrayController tray(core.hiding, std::make_shared<AppTray>(*app_), [] { return false; }, true);
  // This link carries a later change() into the menu: the new statuses go to shortcuts_changed,
  // which writes both lines through AppTray. The callback keeps its own copy of the controller.
  shortcuts.on_change([tray](const GlobalShortcuts& s) { tray.shortcuts_changed(s); });
  ASSERT_TRUE(build_tray(*app_, shortcuts.check(), tray));
  const auto spec = app_->tray();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->id, "tesk");
  EXPECT_EQ(spec->tooltip, "Tesk");
  EXPECT_TRUE(spec->template_image);
  // A left click must not open the menu, because its release is what brings the window back.
  EXPECT_FALSE(spec->menu_on_left_click);
  EXPECT_EQ(spec->rgba, tray_icon_image(false));
  using framework::MenuItem;
  // The two shortcut lines are disabled items: they show text and cannot be chosen.
  EXPECT_EQ(app_->tray_menu(),
            (std::vector<MenuItem>{{"open", "Abrir o Tesk", true},
                                   {"reopen_line", "Reabrir o Tesk: Control + Option + Command + V", false},
                                   {"panic_line", "Ocultar na hora: não funciona, troque na abertura", false},
                                   {"close_app", "Fechar o Tesk", true}}));
  EXPECT_TRUE(app_->managed().has<TrayLines>());
  auto restart = app_->managed().state<TrayRestart>();
  ASSERT_TRUE(restart);
  // The restart item is kept ready in the managed state and is not among the four items above; it
  // enters the menu when it is inserted.
  EXPECT_EQ(restart->item, (MenuItem{"restart_to_update", "Reiniciar e atualizar", true}));
  // A successful change shows the new label.
  hotkeys->taken.clear();
  ASSERT_EQ(shortcuts.change(GlobalShortcut::Panic, "alt+shift+F13").outcome, ShortcutChange::Changed);
  EXPECT_EQ(app_->tray_menu()[2].text, "Ocultar na hora: Option + Shift + F13");
  // While an update is ready the restart item stands before "Fechar o Tesk".
  ASSERT_TRUE(app_->insert_menu_item(restart->item, "close_app"));
  // Inserting before "close_app" puts the new item at index 3 and pushes "close_app" from 3 to 4.
  EXPECT_EQ(app_->tray_menu()[3].id, "restart_to_update");
  EXPECT_EQ(app_->tray_menu()[4].id, "close_app");
}

TEST_F(TrayMenu, ADevelopmentBuildUsesItsImageAndTitlesTheMenuBar) {
  product_name = "Tesk Dev";
  start();
  // Just the built tray is looked at, so a default controller will do and the flags of the
  // statuses play no part.
  ASSERT_TRUE(build_tray(*app_, statuses(false, false), TrayController{}));
  EXPECT_EQ(app_->tray()->tooltip, "Tesk Dev");
  EXPECT_EQ(app_->tray()->rgba, tray_icon_image(true));
  auto menus = app_menu::build("Tesk Dev");
  ASSERT_EQ(menus.size(), 3u);
  EXPECT_EQ(menus[0].title, "Tesk Dev");
  EXPECT_EQ(menus[0].entries[0].text, "Sobre o Tesk Dev");
  EXPECT_EQ(menus[0].entries[4].text, "Ocultar Tesk Dev");
  EXPECT_EQ(menus[0].entries.back().text, "Encerrar Tesk Dev");
  EXPECT_EQ(menus[0].entries.back().id, "app_menu_quit");
  EXPECT_EQ(menus[0].entries.back().accelerator, std::optional<std::string>("CmdOrCtrl+Q"));
  // The quit entry is the program's own and not a standard one, so choosing it arrives as the id
  // "app_menu_quit" and a live session can still be asked about first.
  EXPECT_FALSE(menus[0].entries.back().standard);
  std::vector<std::string> edit, window;
  // Separators are entries of their own, so they count in the order and are written as "-" for the
  // comparison.
  for (auto& e : menus[1].entries) edit.push_back(e.separator ? "-" : e.text);
  for (auto& e : menus[2].entries) window.push_back(e.separator ? "-" : e.text);
  EXPECT_EQ(menus[1].title, "Editar");
  EXPECT_EQ(edit, (std::vector<std::string>{"Desfazer", "Refazer", "-", "Recortar", "Copiar", "Colar", "Selecionar Tudo"}));
  EXPECT_EQ(menus[2].title, "Janela");
  EXPECT_EQ(window, (std::vector<std::string>{"Minimizar", "Zoom", "Entrar em Tela Cheia", "-",
                                              "Trazer Tudo para a Frente", "-", "Fechar Janela"}));
  EXPECT_EQ(app_menu::build("")[0].title, "Tesk");
}

class Routing : public ShellFixture {};

// No Core is sent in this test, so the handlers have no controller to pass the inputs to.
TEST_F(Routing, BeforeTheCoreTheInputsAreDropped) {
  start();
  (void)app_->set_menu_bar(app_menu::build("Tesk"));
  (void)opening().hide();
  app_->click_menu_item("close_app");
  app_->click_menu_item("open");
  app_->press_accelerator("CmdOrCtrl+Q");
  app_->fire_tray_event({});
  // There is no event to wait for when nothing should happen; the pause and the pump give a wrong
  // reaction time to show.
  std::this_thread::sleep_for(100ms);
  app_->pump();
  EXPECT_FALSE(app_->exit_code());
  EXPECT_FALSE(opening().is_visible());
}

TEST_F(Routing, MenuIdsReachTheirOwnHandlerOnly) {
  start();
  auto port = std::make_shared<RecordingTray>();
  Core core;
  // The windows are the headless app's real ones, while the tray port is the recording one, so a
  // quit is noted and does not end the app.
  core.hiding = HidingController(std::make_shared<AppWindowPort>(*app_), false, true);
  // Atomic because the controller may ask for it on another thread than the one that sets it.
  std::atomic<bool> live = false;
  core.tray = TrayController(core.hiding, port, [&] { return live.load(); }, true);
  sender_->send(core);
  (void)app_->set_menu_bar(app_menu::build("Tesk"));

  // An empty port_calls means the id must leave the port untouched.
  struct Case {
    std::function<void()> act;
    std::vector<std::string> port_calls;
  };
  const std::vector<Case> cases = {
      {[&] { app_->click_menu_item("close_app"); }, {"quit"}},
      {[&] { app_->press_accelerator("CmdOrCtrl+Q"); }, {"quit"}},
      {[&] { app_->click_menu_item("app_menu_quit"); }, {"quit"}},
      {[&] { app_->click_menu_item("restart_to_update"); }, {"restart_to_update"}},
      {[&] { app_->click_menu_item("reopen_line"); }, {}},
      {[&] { app_->click_menu_item("something_else"); }, {}},
  };
  for (const Case& c : cases) {
    c.act();
    // Waits by count and leaves the list in place for the comparison. For a case that expects no
    // calls the condition holds at once, so this wait proves nothing there.
    ASSERT_TRUE(app_->pump_until([&] {
      std::lock_guard lock(port->mutex);
      return port->calls.size() >= c.port_calls.size();
    }));
    // Leaves room for a surplus call to arrive, which is what gives the cases with an empty list
    // their meaning.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port->taken(), c.port_calls);
  }
  // Only a left click's release brings the window; other pointer events do nothing.
  (void)opening().hide();
  using E = framework::TrayIconEvent;
  // The four events each differ in one field from the accepted {Click, Left, true}: the button,
  // the release flag, or the kind (twice).
  app_->fire_tray_event({E::Kind::Click, E::Button::Right, true});
  app_->fire_tray_event({E::Kind::Click, E::Button::Left, false});
  app_->fire_tray_event({E::Kind::DoubleClick, E::Button::Left, true});
  app_->fire_tray_event({E::Kind::Enter, E::Button::Left, true});
  std::this_thread::sleep_for(50ms);
  app_->pump();
  EXPECT_FALSE(opening().is_visible());
  app_->fire_tray_event({E::Kind::Click, E::Button::Left, true});
  EXPECT_TRUE(app_->pump_until([&] { return opening().is_visible(); }));
  // Ctrl+Q during a live session: the session window comes forward and is asked; no quit.
  live = true;
  app_->press_accelerator("CmdOrCtrl+Q");
  // Both windows are checked together because the swap is a hide and a show, and one may be seen
  // before the other.
  ASSERT_TRUE(app_->pump_until([&] { return session().is_visible() && !opening().is_visible(); }));
  ASSERT_TRUE(app_->pump_until([&] {
    std::lock_guard lock(port->mutex);
    return !port->calls.empty();
  }));
  // The list holds the ask alone, so no "quit" came with it.
  EXPECT_EQ(port->taken(), std::vector<std::string>{"ask_to_end_and_quit"});
}

TEST_F(Routing, TheAskToEndAndQuitReachesTheSessionWindowOrWarns) {
  start();
  // Made directly and not through build_tray, so this app has no line items.
  AppTray tray(*app_);
  tray.ask_to_end_and_quit();
  EXPECT_EQ(app_->emitted().back().name, "core:quit-requested");
  EXPECT_EQ(app_->emitted().back().window, "session");
  app_->fail_emits("WebviewGone");
  log::ScopedCapture capture;
  tray.ask_to_end_and_quit();
  // The ask returns nothing, so the log line is the one sign that it did not arrive.
  EXPECT_EQ(capture->messages("tesk_lib"),
            std::vector<std::string>{"tray: the ask to end and quit did not reach the session window: WebviewGone"});
  // Neither the delivered ask nor the failed one ends the program.
  EXPECT_FALSE(app_->exit_code());
  // Without line items the lines are written nowhere, and that is no failure.
  EXPECT_TRUE(tray.set_shortcut_lines({"a", "b"}));
}

TEST_F(Routing, APressedShortcutHidesOrBringsBackAndAReleaseDoesNothing) {
  start();
  Core core = publish();
  core.shortcuts = ShortcutsController(std::make_shared<AppHotkeys>(*app_), std::make_shared<MemoryStore>(), true);
  // Sent a second time so the handlers work with the controller that registers on this app's
  // hotkeys, not the one published first.
  sender_->send(core);
  const auto s = core.shortcuts.check();
  ASSERT_TRUE(s.reopen.registered && s.panic.registered);
  EXPECT_EQ(app_->registered_hotkeys(), (std::vector<std::string>{"ctrl+alt+cmd+KeyV", "ctrl+alt+cmd+KeyX"}));
  // The second argument false makes this a release; the calls without it are presses.
  app_->press_hotkey("ctrl+alt+cmd+KeyX", false);
  std::this_thread::sleep_for(30ms);
  app_->pump();
  EXPECT_TRUE(opening().is_visible());
  app_->press_hotkey("ctrl+alt+cmd+KeyX");
  ASSERT_TRUE(app_->pump_until([&] { return !opening().is_visible(); }));
  app_->press_hotkey("ctrl+alt+cmd+KeyV");
  ASSERT_TRUE(app_->pump_until([&] { return opening().is_visible(); }));
  // Taken by another program: "taken", and the old one stays.
  app_->take_hotkey("ctrl+F7");
  auto answer = call("opening", "change_global_shortcut", {{"kind", "panic"}, {"combination", "ctrl+F7"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"], "taken");
  // A refused change answers with the combinations still in force, so the factory panic
  // combination is listed.
  EXPECT_EQ((*answer)["shortcuts"]["panic"]["combination"], "ctrl+alt+cmd+KeyX");
  EXPECT_EQ(call("opening", "change_global_shortcut", {{"kind", "other"}, {"combination", "ctrl+F7"}}).error(),
            "invalid args `kind` for command `change_global_shortcut`: unknown variant `other`, expected `reopen` or "
            "`panic`");
  // The command is allowed per window: the opening window may list the shortcuts, the session
  // window may not.
  EXPECT_EQ(call("session", "global_shortcuts").error(), "Command global_shortcuts not allowed by ACL");
  auto restored = call("opening", "restore_global_shortcuts");
  ASSERT_TRUE(restored);
  // Both were still at their factory combinations, as the change to ctrl+F7 was refused, and a
  // restore answers "changed" even so. The text is compared whole, so the order of the keys counts
  // too.
  EXPECT_EQ((*restored)["outcomes"].dump(), R"({"reopen":"changed","panic":"changed"})");
  auto listed = call("opening", "global_shortcuts");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["reopen"]["registered"], true);
}

}  // namespace
}  // namespace tesk::testing_shell
