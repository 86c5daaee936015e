// The desktop sign-out through the composed program on the headless
// framework: the "opening" window asks, confirms, and the person is gone from
// the keychain, the buffer and the windows, with the browser sign-in open again.
#include <filesystem>
#include <fstream>

#include "base/src/base64.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "fixture.hpp"
#include "framework/headless/headless_app.hpp"

namespace session_test {
namespace {

namespace fs = std::filesystem;

// The callback is dropped, so this source never delivers a sleep notice and no suspend can
// interrupt the run.
class NoSleep final : public suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

class SignOutFlow : public ::testing::Test {
 protected:
  SignOutFlow() {
    // mkdtemp rewrites the X characters in place, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/tesk-sign-out-flow-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~SignOutFlow() override {
    // The order matters: the program stops first, then the app goes, because it was built on the
    // program's handlers, then the program itself. The folders under root are removed last. Both
    // pointers are still null when a test never called start().
    if (program) program->stop();
    app.reset();
    program.reset();
    // With an error code the removal reports a failure through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Scripts the service's answers first and starts the app last, since the program may ask for its
  // configuration, tokens and organizations as soon as it runs.
  void start() {
    const std::string origin = kit.origin();
    nlohmann::ordered_json config;
    config["serviceOrigin"] = origin;
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    kit.route("GET", "/config.json", Response{.body = config.dump()});
    // Only the middle part is built here: it carries the email claim in base64url, between a fixed
    // header and a fixed signature part.
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit.route("POST", "/v1/token",
              Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
    kit.route("GET", "/organizations",
              Response{.body = R"({"organizations":[{"organization_id":"o1","name":"Acme","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"}]})"});
    RunOptions options;
    options.settings.sign_in_origin = origin;
    options.settings.identity_origin = origin;
    options.settings.token_origin = origin;
    options.settings.trust_anchors = kit.ca_pem();
    // The account name picks the vault's content. "buffer-key" gets an empty vault; another
    // account gets one that already holds a refresh token, as if the person had signed in on an
    // earlier run. The test shares that second vault through sign_in_vault and can see the token
    // disappear.
    options.ports.open_vault = [this](const std::string&, const std::string& account)
        -> std::expected<VaultHandle, VaultError> {
      auto vault = std::make_shared<MemoryVault>();
      if (account != "buffer-key") {
        (void)vault->store("refresh-1");
        sign_in_vault = vault;
      }
      return vault;
    };
    options.sleep = std::make_shared<NoSleep>();
    // The program has to exist before the app, which takes its handlers from it.
    program = std::make_unique<Program>(std::move(options));
    auto config_app = application_configuration({});
    apply_titles(config_app);
    app = std::make_unique<framework::HeadlessApp>(std::move(config_app), program->handlers());
    // The buffer folder the test plants later lies under this data folder, so the two paths must
    // agree.
    app->set_folders({root / "data", root / "config", root / "logs"});
    ASSERT_TRUE(app->start().has_value());
  }

  // Payloads keep the order of emission, so back() is the latest one, and a count covers
  // everything emitted since the app started.
  std::vector<Json> events(const std::string& window, const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : app->emitted()) {
      if (e.window == window && e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // For calls that must get an answer: a refused call records a test failure and yields a null
  // Json. A call expected to be refused goes to call_and_wait directly.
  Json sign_out(const std::string& window, bool confirmed) {
    auto answer = app->call_and_wait(window, "desktop_sign_out", Json{{"confirmed", confirmed}}, 30s);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(Json());
  }
  // Only the latest event decides. Before the first event the result is false, so pump_until
  // simply goes on waiting.
  bool organization_is(const std::string& state) const {
    const auto all = events("opening", "core:organization-state");
    return !all.empty() && all.back()["state"] == state;
  }

  testkit::ServiceKit kit;
  // The organization id matches the "o1" in the scripted organizations answer; routes is built
  // from kit, so kit must be declared before it.
  SessionRoutes routes{kit, "o1"};
  fs::path root;
  std::shared_ptr<MemoryVault> sign_in_vault;
  std::unique_ptr<Program> program;
  std::unique_ptr<framework::HeadlessApp> app;
};

TEST_F(SignOutFlow, ConfirmedTwiceThenTheMachineForgetsThePerson) {
  routes.open({SessionRoutes::ok(SessionRoutes::open_body(session_a, "sales"))});
  start();
  ASSERT_TRUE(app->pump_until([&] { return organization_is("ready"); }));

  // After a restart the open session is offered to resume, without a record here.
  EXPECT_EQ(app->call_and_wait("opening", "interrupted_session", Json::object(), 30s),
            (Json{{"state", "interrupted"},
                  {"interruption", nullptr},
                  {"column_template", "sales"},
                  {"folder_name", nullptr},
                  {"meeting_context", nullptr}}));
  // Asked twice: the open session is reported, nothing else happens.
  EXPECT_EQ(sign_out("opening", false), (Json{{"outcome", "confirmation_required"}}));
  EXPECT_EQ(sign_out("opening", false), (Json{{"outcome", "confirmation_required"}}));
  // The "session" window is not granted the sign-out: refused before it runs.
  EXPECT_FALSE(app->call_and_wait("session", "desktop_sign_out", Json{{"confirmed", true}}, 30s).has_value());
  // The vault callback sets this pointer while the program starts; the check guards the
  // dereferences below.
  ASSERT_TRUE(sign_in_vault);
  EXPECT_EQ(sign_in_vault->secret(), "refresh-1");
  EXPECT_TRUE(routes.close_requests().empty());
  EXPECT_TRUE(events("session", "core:desktop-signed-out").empty());
  // Windows or pages opened before now are counted here, so the later comparison sees only what
  // the sign-out opens.
  const std::size_t opened_before = app->opened().size();

  // A folder the buffer holds for a session of this person.
  const fs::path folder = root / "data" / "buffer" / "SessZZZZZZZZZZZZZZZZZ9";
  fs::create_directories(folder);
  // A file inside means the folder can only go by a recursive removal.
  std::ofstream(folder / "1-rep.pcm") << "left";

  EXPECT_EQ(sign_out("opening", true), (Json{{"outcome", "signed_out"}}));
  ASSERT_EQ(routes.closes().size(), 1u);
  // The body has the session id alone, because no last turn is known for this session and none is
  // buffered for it.
  EXPECT_EQ(routes.closes()[0], (Json{{"session_id", session_a}}));
  // One query came from interrupted_session and two from the unconfirmed sign-outs. The confirmed
  // one closes the list it already has and adds none.
  EXPECT_EQ(routes.open_requests().size(), 3u);
  EXPECT_EQ(sign_in_vault->secret(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(events("session", "core:desktop-signed-out").size(), 1u);
  ASSERT_EQ(app->opened().size(), opened_before + 1);
  // The comparison stops after the encoded colon of the loopback address, where the port number
  // follows.
  EXPECT_TRUE(app->opened().back().url.starts_with(kit.origin() + "/?redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
      << app->opened().back().url;
  EXPECT_TRUE(app->pump_until([&] { return organization_is("idle"); }));
  const auto sign_in = events("opening", "core:sign-in-state");
  ASSERT_FALSE(sign_in.empty());
  EXPECT_EQ(sign_in.back()["state"], "waiting_for_browser");
  // Nothing of the person is offered any more.
  EXPECT_EQ(app->call_and_wait("opening", "interrupted_session", Json::object(), 30s), (Json{{"state", "none"}}));
}

}  // namespace
}  // namespace session_test
