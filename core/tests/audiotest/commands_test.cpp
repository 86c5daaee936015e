// The microphone and audio-test commands through the command bridge on the
// headless framework, from the window the capability table grants them to,
// with the "opening" window as the audio test's sink.
#include <gtest/gtest.h>

#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "fakes.hpp"
#include "framework/headless/headless_app.hpp"

namespace audiotest {
namespace {

using tesk::Json;
using namespace std::chrono_literals;

// Both the permission test and the test without a core loop over this one list, so a command
// missing from it is covered by neither.
const char* const commands[] = {"microphone_access", "open_microphone_privacy", "open_sound_settings",
                                "audio_test_step",   "detected_apps",           "headset_signal",
                                "start_audio_test",  "stop_audio_test",         "finish_audio_test"};

// The bridge is built on the receiving end of the channel before any Core exists. The Core can
// only be sent once the app is there, because the audio test's sink holds a reference to that app.
class Commands : public ::testing::Test {
 protected:
  Commands() {
    auto [tx, rx] = core_channel();
    sender.emplace(std::move(tx));
    bridge.emplace(CoreSlot(rx), rig.runtime.executor());
    // The handler reads bridge and app through this when a command arrives, not while the app is
    // being constructed, so both must be set before the first call.
    app = std::make_unique<framework::HeadlessApp>(
        application_configuration({}),
        framework::Handlers{.command = [this](const framework::Call& c) { return bridge->handle_command(*app, c); }});
    EXPECT_TRUE(app->start().has_value());
    Core core;
    core.audio_test = AudioTestController(AudioTestPorts{rig.catalog, rig.processes, rig.capture, rig.headset,
                                                         rig.mark, std::make_shared<OpeningWindowAudioTest>(*app)});
    core.microphone = MicrophoneController(probe, opener, microphone_privacy_pane(), SoundSettings{opener, std::nullopt});
    core.sound_settings = SoundSettings{opener, std::nullopt};
    sender->send(core);
  }
  // The runtime stops in the destructor body, which runs before the members are destroyed, so app
  // and bridge still exist while it winds down.
  ~Commands() override { rig.runtime.stop(); }

  // Goes through the framework rather than straight to the bridge, so the window's permission is
  // checked as well. A refusal or an error comes back as the unexpected string.
  std::expected<Json, std::string> call(const std::string& command, Json args = Json::object(),
                                        const std::string& window = "opening") {
    return app->call_and_wait(window, command, std::move(args), 10s);
  }
  // Puts the window's name before each payload, so a comparison also checks where the event was
  // sent.
  std::vector<std::string> test_events() const {
    std::vector<std::string> out;
    for (const auto& e : app->emitted())
      if (e.name == "core:audio-test") out.push_back(e.window + " " + e.payload.dump());
    return out;
  }

  // Members are destroyed in reverse order: the app goes before the bridge its handler uses, and
  // the rig, whose executor the bridge was given, goes last.
  Rig rig;
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::optional<CoreSender> sender;
  std::optional<CommandBridge> bridge;
  std::unique_ptr<framework::HeadlessApp> app;
};

TEST_F(Commands, OnlyTheOpeningWindowIsGrantedThem) {
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, Json::object(), "session"),
              std::unexpected("Command " + std::string(command) + " not allowed by ACL"));
  }
  // Checked between the two loops: a refused command must leave no trace in the fakes, and the
  // granted calls below do leave some.
  EXPECT_TRUE(rig.capture->journal().empty());
  EXPECT_TRUE(opener->opened.empty());
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto answer = call(command);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->dump().find("not available"), std::string::npos);
  }
}

TEST_F(Commands, TheMicrophoneAndTheSettings) {
  struct Case {
    MicrophoneAccess access;
    const char* wire;
  };
  for (Case c : {Case{MicrophoneAccess::Allowed, "allowed"}, Case{MicrophoneAccess::Blocked, "blocked"},
                 Case{MicrophoneAccess::Unknown, "unknown"}}) {
    // The probe changes between calls on one fixture, so an access value cached from the first
    // call would fail the second case.
    probe->value = c.access;
    EXPECT_EQ(call("microphone_access"), Json(c.wire));
  }
  EXPECT_EQ(call("open_microphone_privacy"), Json("opened"));
  opener->fails = true;
  EXPECT_EQ(call("open_microphone_privacy"), Json("not_opened"));
  // The fake records an attempt even when it fails, hence two entries for one success and one
  // failure.
  ASSERT_EQ(opener->opened.size(), 2u);
  EXPECT_EQ(opener->opened[0],
            (std::pair<std::string, std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                "/System/Applications/System Settings.app"}));
  // No sound settings are named: nothing is opened.
  opener->fails = false;
  EXPECT_EQ(call("open_sound_settings"), Json("not_opened"));
  EXPECT_EQ(opener->opened.size(), 2u);
}

TEST_F(Commands, TheAudioTestFromListingToFinish) {
  rig.catalog->set(std::vector<RecognizedApp>{audiotest::app("call", "Call", "Call"),
                                              audiotest::app("web", "Web", "browser", true, contract::CaptureScope::OutputDevice)});
  rig.processes->set(std::vector<capture::ProcessEntry>{process("call", 5), process("browser", 6)});
  EXPECT_EQ(call("audio_test_step"), Json("pending"));
  auto listed = call("detected_apps");
  ASSERT_TRUE(listed.has_value());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(listed->dump(),
            R"({"state":"listed","running":[)"
            R"({"app_id":"call","name":"Call","browser_target":false,"capture_scope":"process_tree","degraded_isolation":false},)"
            R"({"app_id":"web","name":"Web","browser_target":true,"capture_scope":"output_device","degraded_isolation":true}],)"
            R"("chosen":"call","recognized":["Call","Web"]})");
  EXPECT_EQ(call("headset_signal"), Json("absent"));

  // No app id, or a null one: the microphone alone.
  EXPECT_EQ(call("start_audio_test"), Json("started"));
  EXPECT_EQ(call("start_audio_test", {{"appId", nullptr}}), Json("started"));
  EXPECT_EQ(call("start_audio_test", {{"appId", "call"}}), Json("started"));
  // An unknown app is an ordinary "failed" answer, while an id of the wrong type is an error of
  // the call itself.
  EXPECT_EQ(call("start_audio_test", {{"appId", "nobody"}}), Json("failed"));
  EXPECT_EQ(call("start_audio_test", {{"appId", 5}}),
            std::unexpected(std::string(
                "invalid args `appId` for command `start_audio_test`: invalid type: integer `5`, expected a string")));
  // Five starts leave three targets: the unknown app and the integer id never reach the capture.
  // The id "call" has become the target "Call" with the scope from its catalogue entry.
  EXPECT_EQ(rig.capture->targets(),
            (std::vector<std::optional<CaptureTarget>>{std::nullopt, std::nullopt,
                                                       CaptureTarget{"Call", contract::CaptureScope::ProcessTree}}));

  // The levels go to the opening window as they come.
  EXPECT_EQ(call("start_audio_test", {{"appId", "call"}}), Json("started"));
  auto deliver = rig.capture->last_sink();
  // A sample of -32768 is full scale, so the level is 20*log10(32768/32768) = 0 dBFS. Its
  // magnitude does not fit in 16 bits, which makes it the edge case for the level computation. The
  // counterpart has had no block yet and reports -90, not heard.
  deliver(capture::event::Block{capture::Channel::Rep, std::vector<std::int16_t>(1600, -32768)});
  deliver(capture::event::Failed{capture::Channel::Counterpart, "AudioConverterFillComplexBuffer: -1"});
  // The list is complete, so the starts themselves emit nothing, and the converter's error text is
  // not passed on to the window.
  EXPECT_EQ(test_events(),
            (std::vector<std::string>{
                R"(opening {"state":"running","rep":{"level_dbfs":0,"heard":true},"counterpart":{"level_dbfs":-90,"heard":false}})",
                R"(opening {"state":"ended","reason":"app_audio_failed"})"}));

  // The failure has already ended the test, so both stops find nothing running and must still
  // answer null.
  EXPECT_EQ(call("stop_audio_test"), Json(nullptr));
  EXPECT_EQ(call("stop_audio_test"), Json(nullptr));
  EXPECT_EQ(call("finish_audio_test"), Json(nullptr));
  // This step was "pending" at the top of the test; finishing is what turns it to "done".
  EXPECT_EQ(call("audio_test_step"), Json("done"));
  EXPECT_EQ(rig.capture->live(), 0);
}

TEST_F(Commands, ACatalogueOutsideTheContractWindow) {
  // Only this error has a state of its own; the removed access below is reported as plain
  // "unavailable". Whole objects are compared, so neither answer may carry a list of apps.
  rig.catalog->set(std::unexpected(CatalogError::OutsideWindow));
  EXPECT_EQ(call("detected_apps"), Json::parse(R"({"state":"outside_window"})"));
  rig.catalog->set(std::unexpected(CatalogError::AccessRemoved));
  EXPECT_EQ(call("detected_apps"), Json::parse(R"({"state":"unavailable"})"));
}

TEST(CommandsWithoutACore, AnswerThatTheCoreDidNotStart) {
  Runtime runtime{2};
  std::optional<CommandBridge> bridge;
  std::unique_ptr<framework::HeadlessApp> app;
  {
    // The sender lives only in this block and is destroyed without sending, leaving the bridge
    // with a channel that can no longer deliver a Core.
    auto [tx, rx] = core_channel();
    bridge.emplace(CoreSlot(rx), runtime.executor());
  }  // the sender goes without a Core
  app = std::make_unique<framework::HeadlessApp>(
      application_configuration({}),
      framework::Handlers{.command = [&](const framework::Call& c) { return bridge->handle_command(*app, c); }});
  ASSERT_TRUE(app->start().has_value());
  // The calls come from the granted window, so the error is the bridge's own and not a refused
  // permission.
  for (const char* command : commands)
    EXPECT_EQ(app->call_and_wait("opening", command, Json::object(), 10s),
              std::unexpected(std::string("the core did not start")));
  runtime.stop();
}

}  // namespace
}  // namespace audiotest
