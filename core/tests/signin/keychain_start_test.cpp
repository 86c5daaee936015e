// The composed program against a real, locked keychain: a stored credential
// that cannot be read now is neither an absent one (no browser opens) nor
// lost (it is still there once the keyring is unlocked, and the next start
// renews it).
#include <filesystem>

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/headless/headless_app.hpp"
#include "keyring.hpp"
#include "support.hpp"
#include "testkit/service_kit.hpp"

namespace tesk {
namespace {

using namespace keyring_test;
using testkit::Response;

class NoSleep final : public suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

class KeychainStart : public ::testing::Test {
 protected:
  KeychainStart() {
    char pattern[] = "/tmp/tesk-keychain-start-XXXXXX";
    root = mkdtemp(pattern);
    nlohmann::ordered_json config;
    config["serviceOrigin"] = kit.origin();
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    kit.route("GET", "/config.json", Response{.body = config.dump()});
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit.route("POST", "/v1/token",
              Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
    kit.route("GET", "/organizations", Response{.body = R"({"organizations":[]})"});
    kit.route("POST", "/diagnostic-reports", Response{.status = 201});
  }
  ~KeychainStart() override {
    stop();
    EXPECT_TRUE(unlock_default_collection());
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The program's own keychain item of the sign-in credential.
  std::shared_ptr<SystemVault> credential() {
    auto vault = SystemVault::open("app.tesk.desktop", kit.origin());
    EXPECT_TRUE(vault.has_value());
    return *vault;
  }

  void start() {
    RunOptions options;
    options.settings.sign_in_origin = kit.origin();
    options.settings.identity_origin = kit.origin();
    options.settings.token_origin = kit.origin();
    options.settings.trust_anchors = kit.ca_pem();
    options.sleep = std::make_shared<NoSleep>();  // the keychain stays the program's: no open_vault
    program = std::make_unique<Program>(std::move(options));
    auto config_app = application_configuration({});
    apply_titles(config_app);
    app = std::make_unique<framework::HeadlessApp>(std::move(config_app), program->handlers());
    app->set_folders({root / "data", root / "config", root / "logs"});
    ASSERT_TRUE(app->start().has_value());
  }
  void stop() {
    program.reset();  // the runtime stops before the app goes
    app.reset();
  }

  // The sign-in states the "opening" window was told, as JSON texts.
  std::vector<std::string> sign_in_states() const {
    std::vector<std::string> out;
    for (const auto& e : app->emitted()) {
      if (e.window == "opening" && e.name == "core:sign-in-state") out.push_back(e.payload.dump());
    }
    return out;
  }
  bool settled() const {
    for (const auto& s : sign_in_states()) {
      if (s != R"({"state":"checking"})") return true;
    }
    return false;
  }
  bool organizations_read() const {
    for (const auto& e : app->emitted()) {
      if (e.window == "opening" && e.name == "core:organization-state" && e.payload.dump() == R"({"state":"none"})") {
        return true;
      }
    }
    return false;
  }
  std::size_t renewals() const {
    std::size_t n = 0;
    for (const auto& r : kit.requests()) n += r.path == "/v1/token";
    return n;
  }

  testkit::ServiceKit kit;
  std::filesystem::path root;
  std::unique_ptr<Program> program;
  std::unique_ptr<framework::HeadlessApp> app;
};

TEST_F(KeychainStart, ALockedKeychainSignsOutWithoutABrowserAndTheNextStartAfterUnlockingRenews) {
  ASSERT_EQ(credential()->store("refresh-1"), (std::expected<void, VaultError>{}));
  ASSERT_TRUE(lock_default_collection());

  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(app->pump_until([&] { return settled(); }));
  EXPECT_EQ(sign_in_states(), std::vector<std::string>{R"({"state":"signed_out","reason":"sign_in_failed"})"});
  // The keychain's own refusal is in the log.
  std::vector<std::string> keychain;
  for (const auto& m : capture->messages("tesk_lib")) {
    if (m.starts_with("sign-in: the keychain was not read: ")) keychain.push_back(m);
  }
  EXPECT_EQ(keychain.size(), 1u) << ::testing::PrintToString(capture->messages());
  auto state = app->call_and_wait("opening", "sign_in_state");
  EXPECT_EQ(state, Json::parse(R"({"state":"signed_out","reason":"sign_in_failed"})"));
  EXPECT_TRUE(app->opened().empty());  // no browser sign-in
  EXPECT_EQ(renewals(), 0u);
  stop();

  // The credential is untouched: the keyring gives it back once unlocked.
  ASSERT_TRUE(unlock_default_collection());
  EXPECT_EQ(credential()->load(), (std::expected<std::optional<std::string>, VaultError>(std::string("refresh-1"))));

  start();
  ASSERT_TRUE(app->pump_until([&] { return settled(); }));
  EXPECT_EQ(sign_in_states(), std::vector<std::string>{R"({"state":"signed_in"})"});
  // The organization loop and the diagnostics flusher follow with requests
  // of their own; they end before the program does (a runtime must outlive
  // the requests it awaits).
  ASSERT_TRUE(app->pump_until([&] {
    return organizations_read() && !std::filesystem::exists(root / "logs" / "diagnostic-queue.jsonl");
  }));
  EXPECT_GE(renewals(), 2u);  // the check's, then one before each service request
  EXPECT_TRUE(app->opened().empty());
  EXPECT_EQ(credential()->load(), (std::expected<std::optional<std::string>, VaultError>(std::string("refresh-1"))));
}

// A desktop sign-out relies on the delete: while the keychain is locked the
// item stays, so the sign-out must fail and leave everything as it was.
TEST_F(KeychainStart, ADeleteThatLeavesTheItemFailsTheSignOutAndMovesNoGeneration) {
  signin_test::World w;
  auto vault = credential();
  auto made = SignInController::create(w.settings(), SignInPorts{w.opener, vault, w.sink}, w.runtime.executor());
  ASSERT_TRUE(made.has_value());
  SignInController c = *made;
  ASSERT_EQ(vault->store("refresh-1"), (std::expected<void, VaultError>{}));
  c.set_stored(0, stored_change::keep_email());
  ASSERT_TRUE(lock_default_collection());

  EXPECT_EQ(c.delete_credential(), std::unexpected(std::string("no_storage_access")));
  EXPECT_EQ(c.machine()->credential_generation, 0u);
  EXPECT_EQ(c.machine()->attempt, 0u);
  EXPECT_EQ(c.stored(), (StoredSignIn{true, std::nullopt}));
  EXPECT_EQ(w.sink->stored().size(), 1u);  // only the test's own mark

  ASSERT_TRUE(unlock_default_collection());
  EXPECT_EQ(vault->load(), (std::expected<std::optional<std::string>, VaultError>(std::string("refresh-1"))));
  ASSERT_TRUE(c.delete_credential().has_value());
  EXPECT_EQ(vault->load(), (std::expected<std::optional<std::string>, VaultError>(std::optional<std::string>{})));
  EXPECT_EQ(c.machine()->credential_generation, 1u);
  EXPECT_EQ(c.stored(), StoredSignIn{});
}

}  // namespace
}  // namespace tesk
