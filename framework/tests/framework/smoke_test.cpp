// The GTK/WebKitGTK framework with the real command bridge: both windows load
// their page from the embedded assets, greet the core, the policy blocks a
// script, a font and a connection of another origin, navigation stays on the
// program's origin, and a screenshot of each window lands in the build folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "testkit/main_thread_wait.hpp"
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "framework/gtk/gtk_app.hpp"

namespace tesk::test_pages {
std::span<const framework::Asset> assets();
}

namespace tesk {
namespace {

using namespace std::chrono_literals;
using framework::App;

// Runs `fn` on the main thread and waits for its result.
template <class F>
auto on_main(App& app, F fn) {
  return testkit::wait_on(app.main_thread(), std::move(fn));
}

Json page(App& app, const std::string& label, const std::string& body) {
  std::promise<std::expected<Json, std::string>> p;
  auto f = p.get_future();
  app.main_thread().post([&] {
    framework::gtk::call_page_function(app, label, body, [&](std::expected<Json, std::string> r) { p.set_value(r); });
  });
  auto r = f.get();
  return r ? *r : Json();
}

// Polls the page until `body` answers true.
bool page_until(App& app, const std::string& label, const std::string& body, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (page(app, label, body) == Json(true)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::expected<void, std::string> snapshot(App& app, const std::string& label, const std::filesystem::path& file) {
  std::promise<std::expected<void, std::string>> p;
  auto f = p.get_future();
  app.main_thread().post([&] {
    framework::gtk::snapshot_png(app, label, file, [&](std::expected<void, std::string> r) { p.set_value(r); });
  });
  return f.get();
}

class Home {
 public:
  Home() {
    char pattern[] = "/tmp/tesk-framework-XXXXXX";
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

 private:
  std::filesystem::path root_;

 public:
  std::filesystem::path config() const { return root_ / "XDG_CONFIG_HOME" / "app.tesk.desktop"; }
};

TEST(FrameworkSmoke, BothWindowsLoadGreetAndStayInsideThePolicy) {
  Home home;
  // The most open mask a user may have: what the program makes stays its own.
  const mode_t mask = ::umask(002);
  Runtime runtime(2);
  auto [sender, receiver] = core_channel();
  CommandBridge bridge(CoreSlot(receiver), runtime.executor());

  std::thread driver;
  std::vector<std::string> failures;
  std::vector<framework::WindowEvent::Kind> events;
  bool exit_event = false;

  framework::Handlers handlers;
  App* the_app = nullptr;
  handlers.command = [&](const framework::Call& c) { return bridge.handle_command(*the_app, c); };
  handlers.run_event = [&](App&, framework::RunEvent e) { exit_event |= e == framework::RunEvent::Exit; };
  handlers.window_event = [&](App&, const framework::WindowEvent& e) { events.push_back(e.kind); };
  handlers.setup = [&](App& app) -> std::expected<void, std::string> {
    the_app = &app;
    sender.send(Core{});
    driver = std::thread([&] {
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
      };
      for (const std::string label : {"opening", "session"}) {
        const bool done = page_until(app, label, "return window.__testState ? window.__testState.done : false;");
        check(done, label + ": the page did not finish");
        if (!done) continue;
        const Json state = page(app, label, "return window.__testState;");
        const Json greeting = {{"version", "0.1.18"}, {"window", label}};
        check(state["error"].is_null(), label + ": the page failed: " + state["error"].dump());
        // Key order does not survive the trip into the page: compare as sets of keys.
        auto same = [](const Json& a, const Json& b) {
          return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
        };
        check(same(state["greeting"], greeting), label + ": greeting answer " + state["greeting"].dump());
        bool greeted = false;
        for (auto& e : state["events"]) greeted |= e["name"] == "core:greeting" && same(e["payload"], greeting);
        check(greeted && state["events"].size() == 1, label + ": events " + state["events"].dump());
        check(state["refusal"] == "Command no_such_command not allowed by ACL", label + ": " + state["refusal"].dump());
        check(state["fetched"] == false, label + ": a foreign connection was made");
        check(state["foreignScriptRan"] == false, label + ": a foreign script ran");
        // Violations arrive as the page goes on; wait for all three kinds.
        const bool blocked = page_until(
            app, label,
            "const d = window.__violations.map(v => v.directive);"
            // A font load the engine dropped is asked for again, each time
            // under a new address so that no cached failure answers it.
            "if (!d.includes('font-src')) {"
            "  window.__fontTries = (window.__fontTries || 0) + 1;"
            "  new FontFace('Foreign' + window.__fontTries,"
            "               'url(http://127.0.0.1:9/foreign-' + window.__fontTries + '.woff2)').load().catch(() => {});"
            "}"
            "return ['script-src-elem', 'font-src', 'connect-src'].every(k => d.includes(k));");
        check(blocked, label + ": violations " + page(app, label, "return window.__violations;").dump());
      }

      // Navigation away from the program's origin is refused.
      page(app, "opening", "window.location.href = 'http://127.0.0.1:9/elsewhere'; return true;");
      std::this_thread::sleep_for(500ms);
      check(page(app, "opening", "return window.location.href;") == Json("tesk://localhost/windows/opening/index.html"),
            "the opening window navigated away");

      auto facts = on_main(app, [&] {
        auto* o = app.window("opening");
        auto* s = app.window("session");
        Json j = {{"opening_title", o->title()},
                  {"opening_visible", o->is_visible()},
                  {"session_visible", s->is_visible()},
                  {"skip", o->skips_taskbar() && s->skips_taskbar()}};
        s->show();
        return j;
      });
      check(facts["opening_title"] == "Tesk", "title " + facts.dump());
      check(facts["opening_visible"] == true && facts["session_visible"] == false, "visibility " + facts.dump());
      check(facts["skip"] == true, "the windows show in the taskbar");
      std::this_thread::sleep_for(1s);
      for (const std::string label : {"opening", "session"}) {
        const auto file = std::filesystem::path(TESK_SNAPSHOT_DIR) / (label + ".png");
        std::filesystem::remove(file);
        auto shot = snapshot(app, label, file);
        check(shot.has_value() && std::filesystem::file_size(file) > 1000,
              label + ": no screenshot: " + (shot ? std::string() : shot.error()));
      }

      // The pages are presented without a GL stack in this process: no
      // rasteriser threads of Mesa's. A program it opens does not inherit
      // the presenter choice made for this process.
      std::vector<std::string> gl_threads;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.starts_with("llvmpipe") || name.find(":disk$") != std::string::npos) gl_threads.push_back(name);
      }
      check(gl_threads.empty(), "GL threads in the program: " + Json(gl_threads).dump());
      const auto opened = std::filesystem::path(TESK_SNAPSHOT_DIR) / "opened-environment";
      const auto opener = std::filesystem::path(TESK_SNAPSHOT_DIR) / "write-environment.sh";
      std::filesystem::remove(opened);
      std::ofstream(opener) << "env > '" << opened.string() << ".new' && mv '" << opened.string() << ".new' '"
                            << opened.string() << "'\n";
      check(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr, "the presenter was not chosen");
      auto launched = on_main(app, [&] { return app.open_url(opener.string(), std::string("/bin/sh")); });
      check(launched.has_value(), "the opener did not start");
      for (int i = 0; i < 100 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(50ms);
      std::ifstream seen(opened);
      const std::string environment((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
      check(environment.find("HOME=") != std::string::npos, "the opened program wrote no environment");
      check(environment.find("WEBKIT_DISABLE_DMABUF_RENDERER") == std::string::npos,
            "the opened program inherited the presenter choice");
      app.exit(0);
    });
    return {};
  };

  const int code = framework::gtk::run(application_configuration(test_pages::assets()), std::move(handlers));
  driver.join();
  runtime.stop();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(exit_event);
  // The "session" window's size, place and maximised flag were kept at the exit.
  std::ifstream state(home.config() / ".window-state.json");
  ASSERT_TRUE(state.good());
  auto saved = nlohmann::json::parse(state, nullptr, false);
  ASSERT_TRUE(saved.contains("session")) << saved.dump();
  EXPECT_EQ(saved["session"]["width"], 707);
  EXPECT_EQ(saved["session"]["height"], 517);
  EXPECT_EQ(saved["session"]["maximized"], false);
  EXPECT_FALSE(saved.contains("opening"));
  ::umask(mask);
  // Every folder the program made at its own level, and the state file.
  const std::filesystem::path root = home.config().parent_path().parent_path();
  struct Expected {
    std::filesystem::path path;
    mode_t mode;
  };
  for (const auto& e : {Expected{root / "XDG_DATA_HOME" / "app.tesk.desktop", 0700},
                        Expected{root / "XDG_DATA_HOME" / "app.tesk.desktop" / "webview", 0700},
                        Expected{root / "XDG_CACHE_HOME" / "app.tesk.desktop", 0700},
                        Expected{root / "XDG_CACHE_HOME" / "app.tesk.desktop" / "webview", 0700},
                        Expected{home.config(), 0700}, Expected{home.config() / ".window-state.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & 0777, e.mode) << e.path;
  }
  for (auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tesk
