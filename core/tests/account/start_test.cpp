// The whole road at start: the composed program checks the stored sign-in at
// the (loopback) identity provider, the organization loop sees "signed_in",
// reads the list from the service and shows it in the "opening" window.
#include <filesystem>

#include "account_fixture.hpp"
#include "base/src/base64.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/headless/headless_app.hpp"

namespace account_test {
namespace {

using tesk::Json;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// Runs the composed program on a headless app against one loopback kit that plays the settings
// site, the identity provider and the service at once. The fixture's start gives the program a
// vault with a stored refresh token; the program renews it, asks the service for the organizations
// and emits state events to the opening window. Tests must set the /organizations route before
// they call start, then pump the app until the events they wait for have come.
class NoSleep final : public tesk::suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

class ComposedStart : public ::testing::Test {
 protected:
  ComposedStart() {
    // The pattern is a writable array because mkdtemp puts the folder's final name into it.
    char pattern[] = "/tmp/tesk-account-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~ComposedStart() override {
    // The runtime stops before the app goes; the program, with the runtime's
    // queue, goes after the app and its Core.
    if (program) program->stop();
    app.reset();
    program.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void start() {
    const std::string origin = kit.origin();
    nlohmann::ordered_json config;
    config["serviceOrigin"] = origin;
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    kit.route("GET", "/config.json", Response{.body = config.dump()});
    // Only the middle part is built here; it carries the email.
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + tesk::base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit.route("POST", "/v1/token",
              Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});

    tesk::RunOptions options;
    options.settings.sign_in_origin = origin;
    options.settings.identity_origin = origin;
    options.settings.token_origin = origin;
    options.settings.trust_anchors = kit.ca_pem();
    // The program asks for a vault per account. Every account but "buffer-key" gets a stored
    // refresh token, which makes the start find a sign-in to renew, and its vault is kept so that
    // a test can look at the secret later.
    options.ports.open_vault = [this](const std::string&, const std::string& account)
        -> std::expected<tesk::VaultHandle, tesk::VaultError> {
      auto vault = std::make_shared<tesk::MemoryVault>();
      if (account != "buffer-key") {
        (void)vault->store("refresh-1");
        sign_in_vault = vault;
      }
      return vault;
    };
    options.sleep = std::make_shared<NoSleep>();
    program = std::make_unique<tesk::Program>(std::move(options));
    auto config_app = tesk::application_configuration({});
    tesk::apply_titles(config_app);
    app = std::make_unique<tesk::framework::HeadlessApp>(std::move(config_app), program->handlers());
    app->set_folders({root / "data", root / "config", root / "logs"});
    ASSERT_TRUE(app->start().has_value());
  }

  std::vector<Json> organization_events() const {
    std::vector<Json> out;
    for (const auto& e : app->emitted()) {
      if (e.window == "opening" && e.name == "core:organization-state") out.push_back(e.payload);
    }
    return out;
  }

  // The kit is declared first, so it is destroyed last and still stands while the program and the
  // app go.
  ServiceKit kit;
  std::filesystem::path root;
  std::shared_ptr<tesk::MemoryVault> sign_in_vault;
  std::unique_ptr<tesk::Program> program;
  std::unique_ptr<tesk::framework::HeadlessApp> app;
};

TEST_F(ComposedStart, AStoredSignInLeadsToTheOrganizationList) {
  kit.route("GET", "/organizations",
            Response{.body = R"({"organizations":[{"organization_id":"o1","name":"Acme","role":"seller","admin":true,"unsourced_suggestions":false,"column_template":"sales"}]})"});
  start();
  // Two events are awaited because the first is only "loading"; the second holds the outcome of
  // the list read.
  ASSERT_TRUE(app->pump_until([&] { return organization_events().size() >= 2; }));
  const auto events = organization_events();
  EXPECT_EQ(events[0].dump(), R"({"state":"loading"})");
  EXPECT_EQ(events[1].dump(),
            R"({"state":"ready","organizations":[{"name":"Acme","admin":true,"unsourced_suggestions":false,"column_template":"sales"}],"chosen":0})");
  // Asking by command must give the same state as the last event, so a window that missed the
  // events can still catch up.
  auto state = app->call_and_wait("opening", "organization_state", Json::object(), std::chrono::seconds(5));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, events[1]);

  // The list went with the renewed identity token.
  bool listed = false;
  for (const auto& r : kit.requests()) {
    if (r.path != "/organizations") continue;
    listed = true;
    ASSERT_TRUE(r.header("authorization").has_value());
    EXPECT_TRUE(r.header("authorization")->starts_with("Bearer eyJ"));
  }
  EXPECT_TRUE(listed);

  // The organization page opens in the system browser.
  auto page = app->call_and_wait("session", "open_organization_page", Json{{"area", "integrations"}},
                                 std::chrono::seconds(5));
  EXPECT_EQ(page, Json("opened"));
  ASSERT_FALSE(app->opened().empty());
  EXPECT_EQ(app->opened().back().url, "https://org.example/integrations");
}

TEST_F(ComposedStart, ARevokedSignInAtTheServiceEndsTheSignInAndTheOrganizationsGoIdle) {
  kit.route("GET", "/organizations", Response{.status = 403, .body = R"({"reason":"sign_in_revoked"})"});
  start();
  ASSERT_TRUE(app->pump_until([&] { return organization_events().size() >= 2; }));
  // The 403 turns "loading" into "idle", not into an error state, because the sign-in itself has
  // ended.
  EXPECT_EQ(organization_events()[1].dump(), R"({"state":"idle"})");
  ASSERT_TRUE(sign_in_vault);
  // The refresh token that start stored is gone, so it can't be used for another renewal.
  EXPECT_EQ(sign_in_vault->secret(), std::nullopt);
}

}  // namespace
}  // namespace account_test
