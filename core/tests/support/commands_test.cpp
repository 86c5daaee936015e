// The notices and support commands of the composed program: the "opening"
// window's monitor decides the small screen, its dismissal lands in the local
// data folder, and the help page and contact come from the page configuration.
#include "../account/account_fixture.hpp"
#include "base/src/base64.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/headless/headless_app.hpp"
#include "testkit/temp_dir.hpp"

namespace support_test {
namespace {

using tesk::Json;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// Accepts the observer and drops its callback, so no suspend event reaches the program during
// these tests, whatever the machine does.
class NoSleep final : public tesk::suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

class ComposedSupport : public ::testing::Test {
 protected:
  // Left to themselves the members would go in reverse order, the app before the program.
  // Resetting them here destroys the program first, while the app still exists. The kit and the
  // folder are declared earlier and outlive both.
  ~ComposedSupport() override {
    program.reset();
    app.reset();
  }
  // Brings up the whole program against the kit and returns once the organization is ready. The
  // routes, folders and monitors must all be in place before the app starts.
  void start(std::vector<tesk::framework::Monitor> monitors) {
    const std::string origin = kit.origin();
    nlohmann::ordered_json config;
    config["serviceOrigin"] = origin;
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    config["siteOrigin"] = "https://tesk.example";
    config["commercialContact"] = "5511999990000";
    kit.route("GET", "/config.json", Response{.body = config.dump()});
    // Three parts joined by dots, as in a JWT. Only the middle one is built here, since it carries
    // the e-mail.
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + tesk::base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit.route("POST", "/v1/token",
              Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
    kit.route("GET", "/organizations",
              Response{.body = R"({"organizations":[{"organization_id":"org-1","name":"A","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"}]})"});
    // The service reports only muted_speech. A small_screen in an answer is therefore added by the
    // program itself.
    kit.route("POST", "/one-time-notices", Response{.body = R"({"one_time_notices":["muted_speech"]})"});
    kit.route("POST", "/one-time-notices/dismissals", Response{.status = 204});
    kit.route("POST", "/organizations/org-1/support-requests", Response{.status = 429});
    tesk::RunOptions options;
    options.settings.sign_in_origin = origin;
    options.settings.identity_origin = origin;
    options.settings.token_origin = origin;
    options.settings.trust_anchors = kit.ca_pem();
    // Each opened vault is new and holds a refresh token, except the one for "buffer-key". The
    // program thus starts as if someone had signed in before, and no sign-in has to be played
    // through.
    options.ports.open_vault = [](const std::string&, const std::string& account)
        -> std::expected<tesk::VaultHandle, tesk::VaultError> {
      auto vault = std::make_shared<tesk::MemoryVault>();
      if (account != "buffer-key") (void)vault->store("refresh-1");
      return vault;
    };
    options.sleep = std::make_shared<NoSleep>();
    program = std::make_unique<tesk::Program>(std::move(options));
    auto config_app = tesk::application_configuration({});
    tesk::apply_titles(config_app);
    // The handlers come from the program, so it has to be built first.
    app = std::make_unique<tesk::framework::HeadlessApp>(std::move(config_app), program->handlers());
    app->set_folders({dir / "data", dir / "config", dir / "logs"});
    app->set_monitors(std::move(monitors));
    ASSERT_TRUE(app->start().has_value());
    // The commands under test need a ready organization, which start-up reaches only after several
    // requests, so the state is asked again until it is there.
    ASSERT_TRUE(app->pump_until([&] {
      auto state = app->call_and_wait("opening", "organization_state");
      return state && state->at("state") == "ready";
    }));
  }

  ServiceKit kit;
  tesk::testkit::TempDir dir{"support-composed"};
  std::unique_ptr<tesk::Program> program;
  std::unique_ptr<tesk::framework::HeadlessApp> app;
};

// The work area equals the full size, as if no panel took any space.
tesk::framework::Monitor monitor(int width, int height, double scale) {
  tesk::framework::Monitor m;
  m.name = "screen";
  m.size = {width, height};
  m.work_size = {width, height};
  m.scale = scale;
  return m;
}

// In pixels this screen is larger than the 1920 x 1080 one of the next test, yet it is the one
// that counts as small. The size before scaling decides.
TEST_F(ComposedSupport, TheOpeningWindowsMonitorDecidesTheSmallScreen) {
  start({monitor(1280, 800, 2)});  // 2560 x 1600 pixels at scale 2
  auto notices = app->call_and_wait("opening", "one_time_notices");
  ASSERT_TRUE(notices.has_value()) << notices.error();
  EXPECT_EQ(notices->dump(), R"(["muted_speech","small_screen"])");

  auto dismissed = app->call_and_wait("opening", "dismiss_one_time_notice", Json{{"kind", "small_screen"}});
  ASSERT_TRUE(dismissed.has_value()) << dismissed.error();
  EXPECT_EQ(*dismissed, Json(nullptr));
  // The dismissal is kept on disk and not sent to the service, which goes on reporting only its
  // own notice.
  EXPECT_EQ(dir.read("data/small-screen-notice"), "done");
  EXPECT_EQ(app->call_and_wait("opening", "one_time_notices")->dump(), R"(["muted_speech"])");

  auto bad = app->call_and_wait("opening", "dismiss_one_time_notice", Json{{"kind", "big_screen"}});
  ASSERT_FALSE(bad.has_value());
  // An unknown kind is refused while the argument is read, and the error names the type that did
  // not accept it.
  EXPECT_NE(bad.error().find("OneTimeNotice"), std::string::npos) << bad.error();
  // The same command from the "session" window is refused: these notices belong to "opening".
  EXPECT_FALSE(app->call_and_wait("session", "one_time_notices").has_value());
}

TEST_F(ComposedSupport, ALargeMonitorHasNoSmallScreenAndSupportAnswers) {
  start({monitor(1920, 1080, 1)});
  EXPECT_EQ(app->call_and_wait("opening", "one_time_notices")->dump(), R"(["muted_speech"])");
  EXPECT_EQ(app->call_and_wait("opening", "support_contact"), Json("5511999990000"));
  EXPECT_EQ(app->call_and_wait("opening", "open_help_page"), Json("opened"));
  // Stops the test here if nothing was opened, because back() on an empty list is undefined.
  ASSERT_FALSE(app->opened().empty());
  EXPECT_EQ(app->opened().back().url, "https://tesk.example/ajuda");
  // The kit answers this route with 429, which the window sees as "limited" and not as an error.
  EXPECT_EQ(app->call_and_wait("opening", "send_support_request",
                               Json{{"text", "x"}, {"includeLog", true}, {"kind", "problem"}}),
            Json("limited"));
  bool logged = false;
  for (const auto& r : kit.requests()) {
    if (r.path != "/organizations/org-1/support-requests") continue;
    auto body = nlohmann::json::parse(r.body);
    // includeLog was true, so the log must be there as text. It is the request the service
    // received that is checked, since the answer "limited" says nothing about what was sent.
    logged = body["app_log"].is_string() && body["app_version"] == "0.1.18";
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(app->call_and_wait("opening", "send_support_request",
                                  Json{{"text", "x"}, {"includeLog", true}, {"kind", "praise"}})
                   .has_value());
}

// With no monitor there is no size to judge, and the notice is then left out instead of being
// shown to be on the safe side.
TEST_F(ComposedSupport, WithoutAMonitorTheSmallScreenIsNotPending) {
  start({});
  EXPECT_EQ(app->call_and_wait("opening", "one_time_notices")->dump(), R"(["muted_speech"])");
}

}  // namespace
}  // namespace support_test
