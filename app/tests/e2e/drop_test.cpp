// A file dropped on the real "opening" window reaches the upload: the
// program's real windows under Xvfb, signed in against the service stand-in,
// the documents page open, and a real drag and drop of the X display from a
// small GTK drag source (drag_source) moved with xdotool onto the window. The
// page shows the upload and the stand-in receives its request. Screenshots of
// each step go to the build folder.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "call.hpp"
#include "real_windows.hpp"

namespace tesk {
namespace e2e {
namespace {

using Json = framework::Json;

// The number of requests the stand-in served for a new document.
std::size_t document_posts(testkit::ServiceStandIn& service) {
  std::size_t n = 0;
  for (const auto& r : service.kit().requests()) n += r.method == "POST" && r.path.ends_with("/documents");
  return n;
}

TEST(RealWindows, AFileDroppedOnTheWindowReachesTheUpload) {
  if (web::assets().empty()) GTEST_SKIP() << "built without the web content";
  if (env_path("XDG_DATA_HOME").empty() || env_path("XDG_CONFIG_HOME").empty()) {
    GTEST_SKIP() << "runs under the keychain wrapper, which makes the home folders";
  }
  char pattern[] = "/tmp/tesk-e2e-drop-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  testkit::ServiceStandIn service;
  std::ofstream(root / "ca.pem") << service.ca_pem();
  install_browser(root, root / "ca.pem");
  const fs::path data = env_path("XDG_DATA_HOME") / "app.tesk.desktop";
  fs::create_directories(data);
  std::ofstream(data / "audio-test") << "done";
  const fs::path dropped = root / "proposta-anual.txt";
  std::ofstream(dropped) << "Proposta anual: 12 meses, suporte incluído.\n";

  std::vector<std::string> failures;
  const int code = run_driven(service, web::assets(), [&](framework::App& app, testkit::RealPages& pages) {
    int step = 0;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) {
        auto text = pages.observe("opening", "return document.querySelector('main')?.outerHTML.slice(0, 1500) ?? '';");
        failures.push_back(what + "\nopening: " + (text ? text->dump() : text.error()));
      }
      return ok;
    };
    auto shoot = [&](const std::string& name) {
      const auto file = fs::path(TESK_E2E_OUT) / ("e2e-drop-" + std::to_string(++step) + "-" + name + ".png");
      auto shot = pages.snapshot("opening", file);
      check(shot.has_value(), "no screenshot " + file.string() + ": " + (shot ? "" : shot.error()));
    };
    auto until_there = [&](const std::string& selector, std::chrono::seconds limit) {
      return pages.until("opening", "return document.querySelector(" + Json(selector).dump() + ") !== null;", limit);
    };
    [&] {
      if (!check(until_there("[data-sign-in='waiting_for_browser']", 60s), "no sign-in gate")) return;
      std::ofstream(root / "browser-go") << "go";
      if (!check(until_there("[data-page='home']", 90s), "no home page after the sign-in")) return;
      // "Documentos" in the navigation, as the user opens it.
      auto opened = pages.observe(
          "opening",
          "const b = [...document.querySelectorAll('.nav-item')].find((e) => e.textContent.startsWith('Documentos'));"
          "if (!b) return false; b.click(); return true;");
      if (!check(opened && *opened == Json(true), "no \"Documentos\" in the navigation")) return;
      if (!check(until_there("[data-documents]", 30s), "no documents page")) return;
      shoot("documents");

      // Where the window's content is on the display.
      const auto [at, size] = testkit::wait_on(app.main_thread(), [&] {
        framework::Window* w = app.window("opening");
        return std::pair{w->inner_position(), w->size()};
      });
      Spawned source(spawn({TESK_DRAG_SOURCE, "file://" + dropped.string()}, root / "drag-source.out"));
      if (!check(source.pid() > 0, "the drag source did not start")) return;
      bool ready = false;
      for (int i = 0; i < 200 && !ready; ++i) {
        std::ifstream in(root / "drag-source.out");
        for (std::string line; !ready && std::getline(in, line);) ready = line == "ready";
        if (!ready) std::this_thread::sleep_for(50ms);
      }
      if (!check(ready, "the drag source did not show: " + testkit::shell("cat '" + (root / "drag-source.out").string() + "'"))) return;
      // Press in the source, move past the drag threshold, then over the
      // window in steps (each step lets the drag protocol answer), and release.
      const int to_x = at.x + size.width / 2, to_y = at.y + size.height / 2;
      std::string moves = "xdotool mousemove 60 60 mousedown 1 sleep 0.2 mousemove 80 80 sleep 0.2";
      for (int i = 1; i <= 8; ++i) {
        moves += " mousemove " + std::to_string(80 + (to_x - 80) * i / 8) + " " +
                 std::to_string(80 + (to_y - 80) * i / 8) + " sleep 0.15";
      }
      moves += " sleep 0.5 mouseup 1";
      int status = 0;
      const std::string said = testkit::shell(moves + " 2>&1", &status);
      if (!check(status == 0, "xdotool failed: " + said)) return;
      check(source.wait(30s).has_value(), "the drag did not end");
      // The page took the count and asked for the upload; the stand-in got it.
      bool posted = false;
      for (int i = 0; i < 600 && !posted; ++i) {
        posted = document_posts(service) > 0;
        if (!posted) std::this_thread::sleep_for(100ms);
      }
      check(posted, "the upload did not reach the service");
      check(pages.until("opening",
                        "return [...document.querySelectorAll('.toast')].some((t) => "
                        "t.textContent.includes('1 arquivo não subiu.'));",
                        60s),
            "the page does not tell that the file did not go up");
      shoot("dropped");
      check(pages.violations("opening") == Json::array(), "opening: violations " + pages.violations("opening").dump());
    }();
  });
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace e2e
}  // namespace tesk
