// The desktop ports over the simulated audio world (capture, processes,
// headset, permission), and the composed program serving the audio-test and
// microphone commands with them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/src/log.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "fakes.hpp"
#include "framework/headless/headless_app.hpp"
#include "platform/src/sim/world.hpp"

namespace audiotest {
namespace {

using namespace std::chrono_literals;
using sim::ProcessSpec;
using sim::ScopedWorld;

// A microphone, the call application "Call" (800) whose child plays, and a
// speaker with headphones in.
void populate(sim::World& world) {
  auto mic = world.add_input_device(sim::DeviceSpec{.uid = "mic"});
  auto jack = world.add_output_device(sim::DeviceSpec{.uid = "jack", .data_source = coreaudio::four_cc("hdpn")});
  world.set_default_input(mic);
  world.set_default_output(jack);
  world.add_process(ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
  world.add_process(ProcessSpec{.pid = 800, .parent = 1, .path = "/apps/Call", .audio_client = true});
  world.add_process(ProcessSpec{.pid = 801, .parent = 800, .path = "/apps/Call Helper", .audio_client = true,
                                .running_output = true, .output = sim::Tone{300.0, 0.3f}});
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(SystemPorts, TheCaptureTheProcessesAndTheHeadsetOverTheAudioWorld) {
  ScopedWorld world;
  populate(*world);
  world->start_real_time_pump();
  auto sink = std::make_shared<RecordingSink>();

  SystemProcesses processes;
  auto listed = processes.running();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(running_apps({app("call", "Call", "CALL")}, *listed).size(), 1u);
  EXPECT_EQ(SystemHeadset().signal(), audio_test::HeadsetSignal::Confirmed);
  EXPECT_EQ(SystemMicrophone().access(), MicrophoneAccess::Allowed);
  world->set_authorization_status(avfoundation::AVAuthorizationStatusDenied);
  EXPECT_EQ(SystemMicrophone().access(), MicrophoneAccess::Blocked);

  SystemCapture capture;
  // A blocked microphone starts nothing.
  auto blocked = capture.start(std::nullopt, test_sink(sink, false));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(answer_of(blocked.error()), AudioTestStart::MicrophoneBlocked);
  world->set_authorization_status(avfoundation::AVAuthorizationStatusAuthorized);

  // A name nobody runs.
  auto absent = capture.start(CaptureTarget{"Nobody", contract::CaptureScope::ProcessTree}, test_sink(sink, true));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().debug(), "Target(NotRunning)");

  // Both channels, metered: the app's audio is heard.
  auto running = capture.start(CaptureTarget{"call", contract::CaptureScope::ProcessTree}, test_sink(sink, true));
  ASSERT_TRUE(running.has_value()) << running.error().debug();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : sink->events())
      if (auto* r = std::get_if<audio_test::Running>(&e); r && r->counterpart && r->counterpart->heard) return true;
    return false;
  }));
  // The app quits: the window learns the test ended.
  world->end_process(800);
  ASSERT_TRUE(eventually([&] {
    auto events = sink->events();
    return !events.empty() && events.back() == audio_test::AudioTestEvent{audio_test::Ended{
                                                   audio_test::EndReason::TargetLost}};
  }));
  (*running)->stop();
  world->stop_real_time_pump();
  running->reset();
  EXPECT_TRUE(world->inventory().empty()) << world->inventory().describe();
}

class Composed : public ::testing::Test {
 protected:
  Composed() {
    char pattern[] = "/tmp/tesk-audiotest-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~Composed() override {
    program.reset();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void start(bool local_data = true) {
    RunOptions options;
    // A keychain that cannot be read: the sign-in settles at once and opens
    // no browser page, so nothing of it outlives the test.
    options.ports.open_vault = [](const std::string&, const std::string&) -> std::expected<VaultHandle, VaultError> {
      auto vault = std::make_shared<MemoryVault>();
      vault->fail_load(VaultError("platform_failure"));
      return VaultHandle(vault);
    };
    program = std::make_unique<Program>(std::move(options));
    app = std::make_unique<framework::HeadlessApp>(application_configuration({}), program->handlers());
    app->set_folders(framework::Folders{local_data ? std::optional(root / "data") : std::nullopt, root / "config",
                                        root / "logs"});
    ASSERT_TRUE(app->start().has_value());
  }
  std::expected<Json, std::string> call(const std::string& command, Json args = Json::object()) {
    return app->call_and_wait("opening", command, std::move(args), 10s);
  }
  std::filesystem::path root;
  std::unique_ptr<Program> program;
  std::unique_ptr<framework::HeadlessApp> app;
};

TEST_F(Composed, TheProgramServesTheCommandsWithItsOwnPorts) {
  log::ScopedCapture logs;
  start();
  // No audio system stands behind the layer here, and nobody is signed in.
  EXPECT_EQ(call("microphone_access"), Json("unknown"));
  EXPECT_EQ(call("headset_signal"), Json("uncertain"));
  EXPECT_EQ(call("open_sound_settings"), Json("not_opened"));
  // (Other parts of the program may open pages of their own meanwhile.)
  auto privacy_openings = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& o : app->opened())
      if (o.url == "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone")
        out.push_back(o.application);
    return out;
  };
  EXPECT_EQ(call("open_microphone_privacy"), Json("opened"));
  EXPECT_EQ(privacy_openings(),
            (std::vector<std::optional<std::string>>{std::string("/System/Applications/System Settings.app")}));
  app->fail_open("no such program");
  EXPECT_EQ(call("open_microphone_privacy"), Json("not_opened"));
  EXPECT_EQ(call("detected_apps"), Json::parse(R"({"state":"unavailable"})"));
  EXPECT_EQ(call("start_audio_test"), Json("microphone_failed"));
  EXPECT_TRUE(logs->contains("audio test: the capture did not start: Capture(Device { channel: Rep, detail: "
                             "\"kAudioHardwarePropertyDefaultInputDevice: 1937010544\" })"));

  // The step mark lives in the local data folder.
  EXPECT_EQ(call("audio_test_step"), Json("pending"));
  EXPECT_EQ(call("finish_audio_test"), Json(nullptr));
  EXPECT_EQ(call("audio_test_step"), Json("done"));
  std::ifstream in(root / "data" / "audio-test", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "done");
}

TEST_F(Composed, TheNextRunReadsTheMark) {
  std::filesystem::create_directories(root / "data");
  std::ofstream(root / "data" / "audio-test") << "done\n";
  start();
  EXPECT_EQ(call("audio_test_step"), Json("done"));
}

TEST_F(Composed, WithoutALocalDataFolderTheTestIsDoneForThisRunOnly) {
  log::ScopedCapture logs;
  start(false);
  EXPECT_EQ(call("audio_test_step"), Json("pending"));
  EXPECT_EQ(call("finish_audio_test"), Json(nullptr));
  EXPECT_EQ(call("audio_test_step"), Json("done"));
  EXPECT_EQ(logs->messages("tesk_lib::audio_test"),
            (std::vector<std::string>{"audio test: the mark was not read: the app's local data folder is unknown",
                                      "audio test: the mark was not written: the app's local data folder is unknown"}));
}

}  // namespace
}  // namespace audiotest

namespace audiotest {
namespace {

// Without the simulated world the process list is the machine's own (/proc):
// this test program is among the running applications when the catalogue
// names it, in another case.
TEST(SystemPorts, TheRealProcessListFindsThisProgram) {
  auto listed = SystemProcesses().running();
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  auto found = running_apps({app("me", "Me", "CORE_AUDIOTEST_TEST"), app("none", "None", "no-such-program-here")},
                            *listed);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].app_id, "me");
}

}  // namespace
}  // namespace audiotest
