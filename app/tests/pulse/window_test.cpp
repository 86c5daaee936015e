// The program in its real windows on a private PulseAudio daemon, composed as
// the executable composes it (the GTK/WebKitGTK framework, the web content,
// the sound server picked by SystemAudio), signed in at the loopback service.
// The test drives the opening page as a user would: the first-run audio test
// lists the playing call application, "Testar áudio" starts it, and the
// meters show the levels of the application and of the microphone. The only
// run of the framework in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/src/base64.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "platform/src/pulse_hal.hpp"
#include "testkit/main_thread_wait.hpp"
#include "testkit/pulse_daemon.hpp"
#include "testkit/real_pages.hpp"
#include "testkit/service_kit.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk {
namespace web {
std::span<const framework::Asset> assets();
}
namespace {

using namespace std::chrono_literals;
using testkit::Player;
using testkit::Response;

class NoSleep final : public suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

// The width of a meter's fill, in percent of the bar; -1 when not shown.
std::string fill_of(const std::string& meter) {
  return "const f = document.querySelector('[data-meter=\"" + meter +
         "\"] .meter-fill'); return f ? parseFloat(f.style.width) : -1;";
}

// Clicks the audio test's button that reads `text`; false when there is none
// or it is disabled.
std::string click(const std::string& text) {
  return "const b = [...document.querySelectorAll('.audio-test .actions button')].find((b) => b.textContent.trim() === " +
         Json(text).dump() + "); if (!b || b.disabled) return false; b.click(); return true;";
}

TEST(ProgramWindows, TheFirstRunAudioTestShowsTheLevelsOfThePlayingApplicationAndTheMicrophone) {
  if (web::assets().empty()) GTEST_SKIP() << "built without the web content";
  testkit::PulseDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << daemon.why();
  testkit::TempDir home("pulse-windows");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);

  // The call application (a copy of the player under a name of this test's
  // own) at -9 dBFS and -23 dBFS into the microphone's source.
  const auto call_exe = testkit::unique_player(home.path());
  Player call_app({call_exe.string(), "-d", "speakers", daemon.tone(440, 0.5)});
  Player voice({"paplay", "-d", "micsink", daemon.tone(660, 0.1)});
  ASSERT_TRUE(testkit::poll_until([&] { return daemon.count("sink-inputs") == 2; }));

  testkit::ServiceKit kit;
  const std::string origin = kit.origin();
  kit.route("GET", "/config.json",
            Response{.body = nlohmann::json{{"serviceOrigin", origin}, {"organizationPageOrigin", "https://org.example"},
                                            {"apiKey", "key_1"}}
                                 .dump()});
  const std::string id_token =
      "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
  kit.route("POST", "/v1/token",
            Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
  kit.route("GET", "/organizations",
            Response{.body = R"({"organizations":[{"organization_id":"o1","name":"Acme","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"}]})"});
  kit.route("POST", "/catalog",
            Response{.body = R"({"recognized_apps":[{"app_id":"call","name":"Call","capture_identity":{"process_name":")" +
                             call_exe.filename().string() +
                             R"("},"capture_scope":"process_tree","browser_target":false}]})"});

  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::thread driver;
  RunOptions options;
  options.assets = web::assets();
  options.settings.sign_in_origin = origin;
  options.settings.identity_origin = origin;
  options.settings.token_origin = origin;
  options.settings.trust_anchors = kit.ca_pem();
  options.ports.open_vault = [](const std::string&, const std::string& account) -> std::expected<VaultHandle, VaultError> {
    auto vault = std::make_shared<MemoryVault>();
    if (account != "buffer-key") (void)vault->store("refresh-1");
    return vault;
  };
  options.sleep = std::make_shared<NoSleep>();
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](framework::App& app) {
      auto done = set_up(app);
      driver = std::thread([&] {
        auto check = [&](bool ok, const std::string& what) {
          std::lock_guard lock(failures_mutex);
          if (!ok) failures.push_back(what);
        };
        testkit::RealPages pages(app);
        check(pages.until("opening", "return document.querySelector('[data-audio-test-mode=\"first_run\"]') !== null;"),
              "the first-run audio test never showed");
        // The only running application is chosen.
        check(pages.until("opening",
                          "const r = document.querySelector('input[name=\"audio-test-app\"]'); return !!r && r.checked "
                          "&& r.parentElement.textContent.trim() === 'Call';"),
              "the call application is not listed and chosen");
        bool started = false;
        for (int i = 0; i < 300 && !started; ++i) {
          auto clicked = pages.observe("opening", click("Testar áudio"));
          started = clicked && *clicked == Json(true);
          if (!started) std::this_thread::sleep_for(100ms);
        }
        check(started, "the start button never became usable");
        // -9 dBFS fills 90% of the bar and -23 dBFS 74% (-90 dBFS is empty).
        const bool levels = pages.until(
            "opening", "const f = (m) => { const e = document.querySelector(`[data-meter=\"${m}\"] .meter-fill`); "
                       "return e ? parseFloat(e.style.width) : -1; }; "
                       "return document.querySelector('[data-audio-test=\"running\"]') !== null && "
                       "Math.abs(f('counterpart') - 90) <= 1.5 && Math.abs(f('rep') - 74) <= 1.5 && "
                       "document.body.textContent.includes('O Tesk ouve o app de reunião.') && "
                       "document.body.textContent.includes('O Tesk ouve o microfone.');");
        auto rep = pages.observe("opening", fill_of("rep"));
        auto counterpart = pages.observe("opening", fill_of("counterpart"));
        check(levels, "the meters show rep " + (rep ? rep->dump() : rep.error()) + "% and counterpart " +
                          (counterpart ? counterpart->dump() : counterpart.error()) + "%");
        (void)pages.snapshot("opening", std::filesystem::path(TESK_SNAPSHOT_DIR) / "pulse-audio-test.png");
        check(daemon.count("source-outputs") > 0, "nothing records on the server during the test");

        auto stopped = pages.observe("opening", click("Parar o teste"));
        check(stopped && *stopped == Json(true), "the stop button is missing");
        check(testkit::poll_until([&] { return daemon.count("source-outputs") == 0; }, 30s),
              "recording streams stayed after the stop: " + daemon.pactl("list short source-outputs"));
        testkit::wait_on(app.main_thread(), [&] { app.exit(0); });
      });
      return done;
    };
    return framework::gtk::run(std::move(config), std::move(handlers));
  };
  int code = -1;
  {
    pulse::SystemAudio audio(10s);
    ASSERT_NE(audio.hal(), nullptr);
    code = run(std::move(options));
  }
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(daemon.count("source-outputs"), 0u);
}

}  // namespace
}  // namespace tesk
