// The same call through the program's real windows: GTK/WebKitGTK under
// Xvfb, the real pages driven from this test's thread as a user would (the
// sign-in gate's button, the application on the home page, the start, the
// session panel with the stand-in's cards, the end and its dialog, the end
// view with the summary). The system browser is a handler of our own for
// https addresses that follows the sign-in page with curl. Screenshots of each
// step go to the build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "call.hpp"
#include "platform/src/pulse_hal.hpp"
#include "real_windows.hpp"

namespace tesk {
namespace e2e {
namespace {

using Json = framework::Json;

testkit::StandInOptions stand_in_options() {
  testkit::StandInOptions options;
  options.process_name = call_app_name();
  // Both cards early in this shorter call.
  options.cards[1].after = 2;
  return options;
}

TEST(RealWindows, AWholeCallThroughThePagesAsAUserMakesIt) {
  if (web::assets().empty()) GTEST_SKIP() << "built without the web content";
  if (env_path("XDG_DATA_HOME").empty() || env_path("XDG_CONFIG_HOME").empty()) {
    GTEST_SKIP() << "runs under the keychain wrapper, which makes the home folders";
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char pattern[] = "/tmp/tesk-e2e-windows-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  testkit::PulseDaemon daemon;
  if (!daemon.ready()) GTEST_SKIP() << daemon.why();
  std::string why;
  auto hal = pulse::PulseHal::connect(std::chrono::seconds(10), &why, "Tesk e2e windows");
  ASSERT_NE(hal, nullptr) << why;
  coreaudio::install_hal_backend(hal.get());
  auto all = conversation();
  Speech speech(root / "speech", std::vector<Phrase>(all.begin(), all.begin() + 4));
  ASSERT_TRUE(speech.made());
  testkit::ServiceStandIn service(stand_in_options());
  std::ofstream(root / "ca.pem") << service.ca_pem();
  install_browser(root, root / "ca.pem");
  // The first run's audio test is behind this user already.
  const fs::path data = env_path("XDG_DATA_HOME") / "app.tesk.desktop";
  fs::create_directories(data);
  std::ofstream(data / "audio-test") << "done";
  CallApp call_app(root, call_app_name(), speech.track("counterpart"));
  std::unique_ptr<Voice> voice;

  std::vector<std::string> failures;
  const int code = run_driven(service, web::assets(), [&](framework::App& app, testkit::RealPages& pages) {
    int step = 0;
    // Each step that fails ends the drive; each one reached leaves a picture.
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        // What both pages showed then.
        std::string shown;
        for (const char* label : {"opening", "session"}) {
          auto text = pages.observe(label, "return document.querySelector('main')?.outerHTML.slice(0, 1500) ?? '';");
          shown += std::string("\n") + label + ": " + (text ? text->dump() : text.error());
        }
        failures.push_back(what + shown);
      }
      return ok;
    };
    auto shoot = [&](const std::string& label, const std::string& name) {
      const auto file = fs::path(TESK_E2E_OUT) / ("e2e-" + std::to_string(++step) + "-" + name + ".png");
      auto shot = pages.snapshot(label, file);
      check(shot.has_value(), "no screenshot " + file.string() + ": " + (shot ? "" : shot.error()));
    };
    auto click = [&](const std::string& label, const std::string& selector) {
      auto clicked = pages.observe(label, "const e = document.querySelector(" + Json(selector).dump() +
                                              "); if (!e || e.disabled) return false; e.click(); return true;");
      return clicked && *clicked == Json(true);
    };
    auto until_there = [&](const std::string& label, const std::string& selector, std::chrono::seconds limit) {
      return pages.until(label, "return document.querySelector(" + Json(selector).dump() + ") !== null;", limit);
    };
    [&] {
      if (!check(pages.until("opening", "return document.querySelector('main')?.dataset.core === 'ready';"),
                 "the opening page is not ready")) return;
      // The sign-in gate waits for the browser the program opened at its start.
      if (!check(until_there("opening", "[data-sign-in='waiting_for_browser']", 60s), "no sign-in gate")) return;
      shoot("opening", "sign-in-gate");
      std::ofstream(root / "browser-go") << "go";
      // Home, once signed in with the organization chosen.
      if (!check(until_there("opening", "[data-page='home']", 90s), "no home page after the sign-in")) return;
      check(service.seen().sign_ins == 1, "the stand-in exchanged no code");
      // The call application among the running ones; then the start.
      // Chosen by a click on it when it is offered among others; the tile is then done.
      const bool chosen = pages.until("opening",
                                      "const radio = document.querySelector(\"input[name='home-app']\");"
                                      "if (radio && !radio.checked) radio.click();"
                                      "return document.querySelector(\"[data-tile='apps'][data-tile-state='ok']\") !== null;",
                                      60s);
      if (!check(chosen, "the call application is not chosen: " +
                             pages.observe("opening", "return document.querySelector(\"[data-tile='apps']\")?.outerHTML ?? '';")
                                 .value_or(Json("")).dump())) return;
      if (!check(until_there("opening", "[data-start-block='ready'] .button-primary:not([aria-disabled='true'])", 30s),
                 "the start is not ready")) return;
      shoot("opening", "home");
      check(click("opening", "[data-start-block='ready'] .button-primary"), "the start did not click");
      auto session_shown = [&] {
        for (int i = 0; i < 900; ++i) {
          if (testkit::wait_on(app.main_thread(), [&] { return app.window("session")->is_visible(); })) return true;
          std::this_thread::sleep_for(100ms);
        }
        return false;
      };
      if (!check(session_shown(), "the session window did not show; the start block: " +
                                      pages.observe("opening", "return document.querySelector('[data-start-block]')?.outerHTML ?? '';")
                                          .value_or(Json("")).dump())) return;
      if (!check(until_there("session", "main[data-view='panel']", 90s), "no session panel")) return;
      call_app.go();
      voice = std::make_unique<Voice>(root, speech.track("rep"));
      // The stand-in's cards, shown in the panel.
      if (!check(pages.until("session", "return document.querySelectorAll('[data-card]').length >= 2;", 180s),
                 "the panel does not show both cards")) return;
      check(pages.until("session",
                        "return document.querySelector('[data-card=\"CardStandInQuestion001\"]') !== null && "
                        "document.querySelector('[data-card=\"CardStandInPain0000002\"]') !== null;",
                        10s),
            "the panel shows other cards");
      shoot("session", "panel-with-cards");
      // Every turn through before the end.
      check(voice->finished(std::chrono::milliseconds(int(speech.length() * 1000)) + 120s), "the voice never ended");
      check(service.wait_for([](const auto& seen) { return settled(seen, 4); }, 120s),
            "the turns did not all arrive:\n" + describe(service.seen()));
      // Ending: the title bar's button asks, the dialog's danger button ends.
      if (!check(click("session", "button.end"), "no end button")) return;
      if (!check(until_there("session", "dialog[open] .button-danger", 30s), "no end dialog")) return;
      shoot("session", "end-dialog");
      check(click("session", "dialog[open] .button-danger"), "the end did not click");
      if (!check(until_there("session", "main[data-view='end'] [data-session-end='ready'] [data-block='summary']", 90s),
                 "the end view shows no summary")) return;
      check(pages.until("session",
                        "return document.querySelector(\"[data-block='summary']\").textContent.includes("
                        "'Conversa de 4 turnos sobre o orçamento.');",
                        10s),
            "the end view shows another summary");
      shoot("session", "end-view-summary");
      check(pages.violations("opening") == Json::array(), "opening: violations " + pages.violations("opening").dump());
      check(pages.violations("session") == Json::array(), "session: violations " + pages.violations("session").dump());
    }();
  });
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  const auto seen = service.seen();
  EXPECT_EQ(missing_turns(seen), std::vector<std::uint64_t>{});
  EXPECT_EQ(seen.closes.size(), 1u);
  voice.reset();
  call_app.end();
  coreaudio::install_hal_backend(nullptr);
  hal.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace e2e
}  // namespace tesk
