// The window shell on real GTK windows under openbox: present, hide and bring
// round trip, the minimum size held, iconify then restore telling the page,
// and the session window's state saved at the exit and restored at the next
// start.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "testkit/main_thread_wait.hpp"

namespace tesk::test_pages {
std::span<const framework::Asset> assets();
}

namespace tesk {
namespace {

using namespace std::chrono_literals;
using framework::App;

template <class F>
auto on_main(App& app, F fn) {
  return testkit::wait_on(app.main_thread(), std::move(fn));
}

template <class F>
bool eventually(App& app, F check, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (on_main(app, check)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

framework::Json page(App& app, const std::string& label, const std::string& body) {
  std::promise<std::expected<framework::Json, std::string>> p;
  auto f = p.get_future();
  app.main_thread().post([&] {
    framework::gtk::call_page_function(app, label, body, [&](auto r) { p.set_value(r); });
  });
  auto r = f.get();
  return r ? *r : framework::Json();
}

bool page_until(App& app, const std::string& label, const std::string& body, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (page(app, label, body) == framework::Json(true)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class Home {
 public:
  Home() {
    char pattern[] = "/tmp/tesk-shell-desktop-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME",
                          "XDG_RUNTIME_DIR"}) {
      const auto dir = root_ / v;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      setenv(v, dir.c_str(), 1);
    }
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path state_file() const { return root_ / "XDG_CONFIG_HOME/app.tesk.desktop/.window-state.json"; }

 private:
  std::filesystem::path root_;
};

// Runs the program in this process with the test pages; `drive` runs on a
// thread of its own once the set-up is done, and ends the run when it returns.
int run_program(std::function<void(App&)> drive) {
  RunOptions options;
  options.assets = test_pages::assets();
  options.ports.open_vault = [](const std::string&, const std::string&) -> std::expected<VaultHandle, VaultError> {
    return std::make_shared<MemoryVault>();
  };
  std::thread driver;
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](App& app) {
      auto done = set_up(app);
      driver = std::thread([&app, drive] {
        drive(app);
        // The start settles before the end (the stored sign-in is checked), so
        // that no task of it still runs while the program goes.
        if (auto slot = app.managed().state<CoreSlot>()) {
          if (auto core = slot->now()) {
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (core->sign_in.state().kind() == SignInState::Kind::Checking && std::chrono::steady_clock::now() < end) {
              std::this_thread::sleep_for(20ms);
            }
          }
        }
        app.exit(0);
      });
      return done;
    };
    return framework::gtk::run(std::move(config), std::move(handlers));
  };
  const int code = run(std::move(options));
  if (driver.joinable()) driver.join();
  return code;
}

std::optional<Core> core_of(App& app) { return app.managed().state<CoreSlot>()->now(); }

TEST(DesktopWindows, PresentHideAndBringRoundTripMinimumHeldAndIconifyTellsThePage) {
  Home home;
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  const int code = run_program([&](App& app) {
    check(page_until(app, "opening", "return window.__testState && window.__testState.done === true;"),
          "the opening page did not greet");
    auto core = core_of(app);
    check(core.has_value(), "no Core");
    if (!core) return;
    auto visible = [&app](const char* label) { return app.window(label)->is_visible(); };

    core->hiding.present(AppWindow::Session);
    check(eventually(app, [&] { return visible("session") && !visible("opening"); }), "the session window was not presented");
    core->hiding.present(AppWindow::Opening);
    check(eventually(app, [&] { return visible("opening") && !visible("session"); }), "the opening window was not presented");
    core->hiding.panic();
    check(eventually(app, [&] { return !visible("opening") && !visible("session"); }), "panic did not hide both");
    core->hiding.bring();
    check(eventually(app, [&] { return visible("opening") && !visible("session"); }), "bring did not show opening");

    // The minimum holds against a smaller size.
    check(on_main(app, [&] { return app.window("opening")->min_size() == framework::Size{680, 560}; }),
          "the opening window's minimum is not 680 x 560");
    on_main(app, [&] { (void)app.window("opening")->set_size({300, 200}); });
    std::this_thread::sleep_for(300ms);
    check(eventually(app, [&] {
            const auto s = app.window("opening")->size();
            return s.width >= 680 && s.height >= 560;
          }),
          "the opening window went below its minimum");

    // Iconify, then back: the content hides and comes back, and the page is told.
    // Asked again while it has not happened: a window manager still starting may miss the first ask.
    // The window manager may miss asks made while it still takes the window
    // back after the hide and show just before: ask again, and if it keeps
    // ignoring them, show the window once more and start over.
    bool iconified = false;
    for (int round = 0; round < 4 && !iconified; ++round) {
      if (round > 0) core->hiding.present(AppWindow::Opening);
      iconified = eventually(
          app,
          [&] {
            auto* w = app.window("opening");
            if (w->is_minimized() && !w->content_visible()) return true;
            (void)w->minimize();
            return false;
          },
          8s);
    }
    check(iconified, "the iconified window kept its content shown (minimized " +
                         std::to_string(on_main(app, [&] { return app.window("opening")->is_minimized(); })) +
                         ", content " +
                         std::to_string(on_main(app, [&] { return app.window("opening")->content_visible(); })) + ")");
    on_main(app, [&] { (void)app.window("opening")->unminimize(); (void)app.window("opening")->set_focus(); });
    check(eventually(app, [&] { return !app.window("opening")->is_minimized() && app.window("opening")->content_visible(); }),
          "the window did not come back");
    check(page_until(app, "opening",
                     "return window.__testState.events.some(e => e.name === 'core:window-restored' && e.payload === null);"),
          "the page was not told of the restore");
  });
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
}

TEST(DesktopWindows, TheSessionWindowsStateIsSavedAtTheExitAndRestoredAtTheNextStart) {
  Home home;
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  int code = run_program([&](App& app) {
    auto core = core_of(app);
    check(core.has_value(), "no Core");
    if (!core) return;
    core->hiding.present(AppWindow::Session);
    check(eventually(app, [&] { return app.window("session")->is_visible(); }), "the session window was not shown");
    on_main(app, [&] {
      (void)app.window("session")->set_size({820, 600});
      (void)app.window("session")->set_position({210, 120});
    });
    check(eventually(app, [&] {
            const auto s = app.window("session")->size();
            const auto p = app.window("session")->position();
            return s == framework::Size{820, 600} && p == framework::Position{210, 120};
          }),
          "the session window did not take its new place");
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(std::filesystem::exists(home.state_file()));
  {
    std::ifstream in(home.state_file());
    auto saved = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved["session"]["width"], 820);
    EXPECT_EQ(saved["session"]["height"], 600);
    EXPECT_EQ(saved["session"]["x"], 210);
    EXPECT_EQ(saved["session"]["y"], 120);
    EXPECT_EQ(saved["session"]["maximized"], false);
  }
  code = run_program([&](App& app) {
    auto core = core_of(app);
    if (!core) return;
    core->hiding.present(AppWindow::Session);
    check(eventually(app, [&] {
            const auto s = app.window("session")->size();
            const auto p = app.window("session")->position();
            return app.window("session")->is_visible() && s == framework::Size{820, 600} &&
                   p == framework::Position{210, 120};
          }),
          "the session window did not come back where it was");
  });
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tesk
