// The program of one run, composed as `run` composes it over the headless
// framework with its settings pointed at the service stand-in, and the steps
// a user takes in it (the browser's sign-in, the organization, a session).
// The e2e test runs it in its own process and, for the kill, in a child.
#pragma once

#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "call.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "framework/headless/headless_app.hpp"

namespace tesk::e2e {

using Json = framework::Json;

class NoSleep final : public suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

struct Service {
  std::string origin;
  std::string ca_pem;
  fs::path ca_file;  // the same PEM on disk, for the browser
};

class Composed {
 public:
  Composed(Service service, const fs::path& root) : service_(std::move(service)) {
    RunOptions options;
    options.settings.sign_in_origin = service_.origin;
    options.settings.identity_origin = service_.origin;
    options.settings.token_origin = service_.origin;
    options.settings.trust_anchors = service_.ca_pem;
    options.sleep = std::make_shared<NoSleep>();
    program = std::make_unique<Program>(std::move(options));
    auto config = application_configuration({});
    apply_titles(config);
    app = std::make_unique<framework::HeadlessApp>(std::move(config), program->handlers());
    app->set_folders({root / "data", root / "config", root / "logs"});
    started = app->start();
  }
  ~Composed() {
    if (program) program->stop();
    app.reset();
    program.reset();
  }
  Composed(const Composed&) = delete;
  Composed& operator=(const Composed&) = delete;

  // The payloads of one event to one window, in order.
  std::vector<Json> events(const std::string& window, const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : app->emitted())
      if (e.window == window && e.name == name) out.push_back(e.payload);
    return out;
  }
  bool has_event(const std::string& window, const std::string& name, const std::string& state) const {
    for (const auto& e : events(window, name))
      if (e.is_object() && e.value("state", "") == state) return true;
    return false;
  }
  std::expected<Json, std::string> call(const std::string& window, const std::string& command,
                                        Json args = Json::object(), std::chrono::milliseconds limit = 60s) {
    return app->call_and_wait(window, command, std::move(args), limit);
  }

  // Signs in through the browser's road: the page the program opened goes to
  // curl, which follows the stand-in's redirect to the loopback address and
  // gets the program's answer. Nothing to do when the keychain already holds
  // a sign-in. Then the organization is chosen.
  std::expected<void, std::string> sign_in_and_choose() {
    const std::string page_start = service_.origin + "/?";
    auto page = [&]() -> std::string {
      for (const auto& o : app->opened())
        if (o.url.starts_with(page_start)) return o.url;
      return {};
    };
    auto signed_in = [&] { return has_event("opening", "core:sign-in-state", "signed_in"); };
    // With nothing stored the page may open at once; otherwise ask for it.
    app->pump_until([&] { return signed_in() || !page().empty(); }, 10s);
    std::optional<std::future<std::string>> browser;
    if (!signed_in()) {
      if (page().empty()) {
        auto asked = app->call("opening", "start_sign_in");
        if (!app->pump_until([&] { return !page().empty(); }, 30s)) return std::unexpected("no sign-in page opened");
      }
      const std::string command = "curl -s -S -L --max-redirs 2 --max-time 60 --cacert '" + service_.ca_file.string() +
                                  "' '" + page() + "' 2>&1";
      browser = std::async(std::launch::async, [command] { return shell(command); });
    }
    if (!app->pump_until(signed_in, 60s)) return std::unexpected("not signed in");
    if (browser) {
      if (browser->wait_for(30s) != std::future_status::ready) return std::unexpected("the browser got no page");
      const std::string answer = browser->get();
      if (answer.find("curl:") != std::string::npos) return std::unexpected("the browser failed: " + answer);
    }
    if (!app->pump_until([&] { return has_event("opening", "core:organization-state", "ready"); }, 60s)) {
      return std::unexpected("the organizations were not listed");
    }
    auto chosen = call("opening", "choose_organization", Json{{"index", 0u}});
    if (!chosen) return std::unexpected("choose_organization: " + chosen.error());
    return {};
  }

  // The call application is detected; the session starts (or resumes) for it.
  std::expected<Json, std::string> start(const std::string& command) {
    auto detected = call("opening", "detected_apps");
    if (!detected) return std::unexpected("detected_apps: " + detected.error());
    if (detected->value("state", "") != "listed") return std::unexpected("detected_apps: " + detected->dump());
    auto started = call("opening", command, Json{{"appId", "call"}});
    if (!started) return std::unexpected(command + ": " + started.error());
    return *started;
  }

  std::unique_ptr<Program> program;
  std::unique_ptr<framework::HeadlessApp> app;
  std::expected<void, std::string> started;

 private:
  Service service_;
};

}  // namespace tesk::e2e
