// What the tests through the real windows share: the desktop's https handler
// (a script that follows the sign-in page with curl once the test lets it)
// and the program run against the stand-in with a driver thread that acts on
// the pages as a user would.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "core/src/start.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "testkit/main_thread_wait.hpp"
#include "testkit/real_pages.hpp"
#include "testkit/service_stand_in.hpp"

namespace tesk::web {
// The built pages, embedded by tesk_web_assets (empty without the web content).
std::span<const framework::Asset> assets();
}  // namespace tesk::web

namespace tesk::e2e {

namespace fs = std::filesystem;

inline fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

// The https handler of this desktop: a script that hands the address to curl
// once the file "browser-go" exists in `root`.
inline void install_browser(const fs::path& root, const fs::path& ca_file) {
  const fs::path script = root / "browser.sh";
  // It waits for the file "browser-go": the user is still looking at the gate.
  std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << (root / "browser-go").string()
                        << "' ]; do sleep 0.1; done\ncurl -s -S -L --max-redirs 2 --max-time 60 --cacert '"
                        << ca_file.string() << "' \"$1\" >>'" << (root / "browser.out").string() << "' 2>&1\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path applications = env_path("XDG_DATA_HOME") / "applications";
  fs::create_directories(applications);
  std::ofstream(applications / "tesk-e2e-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Browser of the test\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  fs::create_directories(env_path("XDG_CONFIG_HOME"));
  std::ofstream(env_path("XDG_CONFIG_HOME") / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tesk-e2e-browser.desktop\n";
}

// Runs the program with its real windows against `service`; once it is set
// up, `drive` runs on a thread of its own with the real pages, and the
// program quits when it returns. Answers the program's exit code.
inline int run_driven(const testkit::ServiceStandIn& service, std::span<const framework::Asset> assets,
                      const std::function<void(framework::App&, testkit::RealPages&)>& drive) {
  framework::gtk::set_test_document_start_script(testkit::violation_recorder);
  std::thread driver;
  RunOptions options;
  options.assets = assets;
  options.settings.sign_in_origin = service.origin();
  options.settings.identity_origin = service.origin();
  options.settings.token_origin = service.origin();
  options.settings.trust_anchors = service.ca_pem();
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](framework::App& app) {
      auto done = set_up(app);
      driver = std::thread([&] {
        {
          testkit::RealPages pages(app);
          drive(app, pages);
        }
        testkit::wait_on(app.main_thread(), [&] { app.exit(0); });
      });
      return done;
    };
    return framework::gtk::run(std::move(config), std::move(handlers));
  };
  const int code = run(std::move(options));
  if (driver.joinable()) driver.join();
  framework::gtk::set_test_document_start_script("");
  return code;
}

}  // namespace tesk::e2e
