// The running program on a real sound server: a private PulseAudio daemon, the
// back end picked the way the executable picks it, the composed program over
// the headless framework signed in at the loopback service, and the audio test
// driven through the command bridge from the "opening" window while a call
// application plays and speech-level sound goes into the microphone.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/src/base64.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/headless/headless_app.hpp"
#include "platform/src/pulse_hal.hpp"
#include "testkit/pulse_daemon.hpp"
#include "testkit/service_kit.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tesk::Json;
using tesk::testkit::Player;
using tesk::testkit::PulseDaemon;
using tesk::testkit::Response;

class NoSleep final : public tesk::suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

// The catalogue: one call application, run by processes named `process`.
std::string catalogue_for(const std::string& process) {
  return R"({"recognized_apps":[{"app_id":"call","name":"Call","capture_identity":{"process_name":")" + process +
         R"("},"capture_scope":"process_tree","browser_target":false}]})";
}

class RunningProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon.ready()) GTEST_SKIP() << daemon.why();
    modules = daemon.pactl("list short modules");
    audio.emplace(10s);
    ASSERT_NE(audio->hal(), nullptr) << "the back end did not reach the private daemon";
  }
  void TearDown() override {
    if (program) program->stop();
    app.reset();
    program.reset();
    audio.reset();
  }

  void start() {
    const std::string origin = kit.origin();
    nlohmann::ordered_json config;
    config["serviceOrigin"] = origin;
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    kit.route("GET", "/config.json", Response{.body = config.dump()});
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + tesk::base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit.route("POST", "/v1/token",
              Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
    kit.route("GET", "/organizations",
              Response{.body = R"({"organizations":[{"organization_id":"o1","name":"Acme","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"}]})"});
    kit.route("POST", "/catalog", Response{.body = catalogue_for(call_app.filename().string())});

    tesk::RunOptions options;
    options.settings.sign_in_origin = origin;
    options.settings.identity_origin = origin;
    options.settings.token_origin = origin;
    options.settings.trust_anchors = kit.ca_pem();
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
    app = std::make_unique<tesk::framework::HeadlessApp>(std::move(config_app), program->handlers());
    app->set_folders({home.path() / "data", home.path() / "config", home.path() / "logs"});
    ASSERT_TRUE(app->start().has_value());
  }

  std::expected<Json, std::string> call(const std::string& command, Json args = Json::object()) {
    return app->call_and_wait("opening", command, std::move(args), 20s);
  }
  std::vector<Json> audio_test_events() const {
    std::vector<Json> out;
    for (const auto& e : app->emitted())
      if (e.window == "opening" && e.name == "core:audio-test") out.push_back(e.payload);
    return out;
  }

  PulseDaemon daemon;
  std::string modules;
  std::optional<tesk::pulse::SystemAudio> audio;
  tesk::testkit::TempDir home{"pulse-program"};
  // The call application: a player under a name of this test's own.
  std::filesystem::path call_app = tesk::testkit::unique_player(home.path());
  tesk::testkit::ServiceKit kit;
  std::unique_ptr<tesk::Program> program;
  std::unique_ptr<tesk::framework::HeadlessApp> app;
};

TEST_F(RunningProgram, TheAudioTestReportsTheLevelsOfAPlayingApplicationAndTheMicrophone) {
  // The call application at -9 dBFS (a sine of amplitude 0.5), another program
  // on the same speakers that must stay out of its levels, and -23 dBFS (0.1)
  // into the microphone's source.
  Player call_player({call_app.string(), "-d", "speakers", daemon.tone(440, 0.5)});
  Player other({"paplay", "-d", "speakers", daemon.tone(1000, 0.5)});
  Player voice({"paplay", "-d", "micsink", daemon.tone(660, 0.1)});
  ASSERT_TRUE(tesk::testkit::poll_until([&] { return daemon.count("sink-inputs") == 3; }))
      << daemon.pactl("list short sink-inputs");
  audio->hal()->sync();
  start();

  // The catalogue comes once the stored sign-in is renewed; until then the
  // listing is unavailable.
  std::expected<Json, std::string> listed;
  ASSERT_TRUE(tesk::testkit::poll_until(
      [&] {
        listed = call("detected_apps");
        return listed && (*listed)["state"] == "listed";
      },
      60s))
      << (listed ? listed->dump() : listed.error());
  EXPECT_EQ(listed->dump(),
            R"({"state":"listed","running":[{"app_id":"call","name":"Call","browser_target":false,"capture_scope":"process_tree","degraded_isolation":false}],"chosen":"call","recognized":["Call"]})");
  EXPECT_EQ(call("microphone_access"), Json("unknown"));
  // Null sinks have no bus and no port: nothing says headphones.
  EXPECT_EQ(call("headset_signal"), Json("uncertain"));

  EXPECT_EQ(call("start_audio_test", Json{{"appId", "call"}}), Json("started"));
  auto near = [](const Json& level, int dbfs) {
    return level.is_object() && level["heard"] == true && std::abs(level["level_dbfs"].get<int>() - dbfs) <= 1;
  };
  // Two sines in the tap would read -6 dBFS: the other program is not in it.
  const bool levels = app->pump_until(
      [&] {
        for (const auto& e : audio_test_events())
          if (e["state"] == "running" && near(e["counterpart"], -9) && near(e["rep"], -23)) return true;
        return false;
      },
      60s);
  const auto events = audio_test_events();
  EXPECT_TRUE(levels) << (events.empty() ? std::string("no audio-test event") : events.back().dump());
  EXPECT_GT(daemon.count("source-outputs"), 0u);

  // The application quits: the window learns that the test ended.
  call_player.end();
  EXPECT_TRUE(app->pump_until(
      [&] {
        auto all = audio_test_events();
        return !all.empty() && all.back().dump() == R"({"state":"ended","reason":"target_lost"})";
      },
      60s))
      << audio_test_events().back().dump();

  EXPECT_EQ(call("stop_audio_test"), Json(nullptr));
  // Nothing of the test stays on the server: no recording stream, no module.
  EXPECT_TRUE(tesk::testkit::poll_until([&] { return daemon.count("source-outputs") == 0; }))
      << daemon.pactl("list short source-outputs");
  EXPECT_EQ(audio->hal()->streams(), 0u);
  EXPECT_EQ(daemon.pactl("list short modules"), modules);
}

TEST_F(RunningProgram, AMicrophoneOnlyTestStopsWithNothingLeftOnTheServer) {
  Player voice({"paplay", "-d", "micsink", daemon.tone(660, 0.1)});
  ASSERT_TRUE(tesk::testkit::poll_until([&] { return daemon.count("sink-inputs") == 1; }));
  start();
  EXPECT_EQ(call("start_audio_test"), Json("started"));
  const bool heard = app->pump_until(
      [&] {
        for (const auto& e : audio_test_events())
          if (e["state"] == "running" && e["counterpart"].is_null() && e["rep"]["heard"] == true &&
              e["rep"]["level_dbfs"] == -23)
            return true;
        return false;
      },
      60s);
  EXPECT_TRUE(heard) << (audio_test_events().empty() ? std::string("none") : audio_test_events().back().dump());
  // A second start stops the first: one recording stream at a time.
  EXPECT_EQ(call("start_audio_test"), Json("started"));
  EXPECT_TRUE(tesk::testkit::poll_until([&] { return daemon.count("source-outputs") == 1; }))
      << daemon.pactl("list short source-outputs");
  EXPECT_EQ(call("finish_audio_test"), Json(nullptr));
  EXPECT_TRUE(tesk::testkit::poll_until([&] { return daemon.count("source-outputs") == 0; }))
      << daemon.pactl("list short source-outputs");
  EXPECT_EQ(audio->hal()->streams(), 0u);
  EXPECT_EQ(daemon.pactl("list short modules"), modules);
}

}  // namespace
