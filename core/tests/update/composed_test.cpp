// The composed program's updates: a stored sign-in is checked at start, the
// check at sign-in finds, downloads and verifies a package, the "opening"
// window and the tray are told it is ready, and the quit installs it into the
// program file given to the composition (a copy of a small executable).
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/src/base64.hpp"
#include "base/src/log.hpp"
#include "core/src/configuration.hpp"
#include "core/src/quit.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "core/tests/update/signer.hpp"
#include "framework/headless/headless_app.hpp"
#include "testkit/service_kit.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::update {
namespace {

using namespace std::chrono_literals;
using testkit::Response;

// Runs the whole Program in a HeadlessApp, with one ServiceKit playing the configuration, token,
// update and gate endpoints. The fixture's start() lays out the routes and options first and
// starts the app last, because the program asks for them as soon as it runs. The test then pumps
// the app until an event or the exit code appears, and reads the kit's requests and the target
// file. The target begins as /bin/true and the package is /bin/false, so an install changes both
// the bytes and the exit status, from 0 to 1. NoSleep accepts a sleep observer and never calls it.
class NoSleep final : public suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

// Binary mode keeps the bytes as they are. A file that does not open gives an empty string, not an
// error.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The quotes let the path contain spaces. std::system returns a wait status, not the exit code, so
// it is decoded first; a program ended by a signal gives -1.
int exit_status_of(const std::filesystem::path& path) {
  const std::string command = "'" + path.string() + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ComposedUpdates : public ::testing::Test {
 protected:
  ComposedUpdates() {
    target_ = dir_.path() / "tesk";
    // copy_file carries the permissions over as well, so the copy can be executed.
    std::filesystem::copy_file("/bin/true", target_);
    package_ = read_all("/bin/false");
  }
  ~ComposedUpdates() override {
    // The runtime stops before the app goes; the program goes after the app.
    if (program_) program_->stop();
    app_.reset();
    program_.reset();
  }

  // Returns void because ASSERT_TRUE leaves the function it stands in with a plain return. A
  // failure here ends only start(), not the test that called it.
  void start() {
    const std::string origin = kit_.origin();
    nlohmann::ordered_json config;
    config["serviceOrigin"] = origin;
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    kit_.route("GET", "/config.json", Response{.body = config.dump()});
    // Three parts joined by dots, as in a JWT; only the middle one, the base64url form of the
    // claims, is built here.
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit_.route("POST", "/v1/token",
               Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
    // The signature covers the package bytes together with the version, so the version here and
    // the one given to sign must change together. 0.2.0 is above the running 0.1.18, which makes
    // it an update.
    const nlohmann::json manifest = {
        {"version", "0.2.0"},
        {"platforms",
         {{"darwin-aarch64", {{"url", origin + "/packages/tesk"}, {"signature", signer_.sign(package_, "0.2.0")}}}}}};
    kit_.route("GET", "/updates/latest.json", Response{.body = manifest.dump()});
    kit_.route("GET", "/packages/tesk", Response{.body = package_});
    kit_.route("GET", "/updates/gate", Response{.body = R"({"session_open":false})"});

    RunOptions options;
    options.settings.sign_in_origin = origin;
    options.settings.identity_origin = origin;
    options.settings.token_origin = origin;
    // The kit's own certificate authority has to be trusted, or the TLS connections to it would
    // fail.
    options.settings.trust_anchors = kit_.ca_pem();
    // The public half of the key that signed the manifest's package; with another one the
    // verification would not pass.
    options.settings.updater_pubkey = signer_.public_key();
    options.ports.update_target = target_;
    options.ports.open_vault = [](const std::string&, const std::string& account)
        -> std::expected<VaultHandle, VaultError> {
      auto vault = std::make_shared<MemoryVault>();
      // Each opening gets a fresh vault, filled with the stored sign-in unless it is the buffer
      // key's, which starts empty.
      if (account != "buffer-key") (void)vault->store("refresh-1");
      return vault;
    };
    options.sleep = std::make_shared<NoSleep>();
    // The program comes before the app, which is built from its handlers.
    program_ = std::make_unique<Program>(std::move(options));
    auto config_app = application_configuration({});
    apply_titles(config_app);
    app_ = std::make_unique<framework::HeadlessApp>(std::move(config_app), program_->handlers());
    app_->set_folders({dir_.path() / "data", dir_.path() / "config", dir_.path() / "logs"});
    ASSERT_TRUE(app_->start().has_value());
  }

  std::vector<Json> ready_events() const {
    std::vector<Json> out;
    for (const auto& e : app_->emitted()) {
      if (e.window == "opening" && e.name == "core:update-ready") out.push_back(e.payload);
    }
    return out;
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : kit_.requests()) n += r.path == path;
    return n;
  }

  testkit::ServiceKit kit_;
  testkit::TempDir dir_{"update-composed"};
  std::filesystem::path target_;
  std::string package_;
  Signer signer_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<framework::HeadlessApp> app_;
};

TEST_F(ComposedUpdates, ASignedInStartMakesAnUpdateReadyAndTheQuitInstallsIt) {
  // Opened before start(), so that lines logged during the start are captured too.
  log::ScopedCapture capture;
  start();
  // The check at sign-in downloads and verifies the package; readiness
  // reaches the "opening" window and the tray.
  ASSERT_TRUE(app_->pump_until([&] { return !ready_events().empty(); }, 30s));
  // The whole list is compared, so a second readiness event by this point would fail the test as
  // well.
  EXPECT_EQ(ready_events(), (std::vector<Json>{Json{{"ready", true}}}));
  EXPECT_EQ(requests_to("/updates/latest.json"), 1u);
  EXPECT_EQ(requests_to("/packages/tesk"), 1u);
  EXPECT_TRUE(capture->contains("update: a new version is pending"));
  std::vector<std::string> ids;
  for (const auto& item : app_->tray_menu()) ids.push_back(item.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "reopen_line", "panic_line", "restart_to_update", "close_app"}));
  // The version is still the running one: ready means downloaded and verified, not installed.
  EXPECT_EQ(app_->call_and_wait("opening", "update_state"), (Json{{"version", "0.1.18"}, {"ready", true}}));

  // The quit asks the gate, installs without a restart, then exits.
  quit_app(*app_);
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }, 30s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(capture->contains("update: the app closes, Installed"));
  EXPECT_FALSE(app_->restarted());
  EXPECT_EQ(read_all(target_), package_);
  EXPECT_EQ(exit_status_of(target_), 1);  // the new program
  // An assertion that stops the test, so the loop below is sure to meet a gate request and cannot
  // pass for lack of one.
  ASSERT_EQ(requests_to("/updates/gate"), 1u);
  for (const auto& r : kit_.requests()) {
    if (r.path == "/updates/gate" || r.path == "/updates/latest.json") {
      EXPECT_TRUE(r.header("authorization").has_value() && r.header("authorization")->starts_with("Bearer "))
          << r.path;
    }
  }
}

}  // namespace
}  // namespace tesk::update
