// A start through the program's own turn task and capture over the simulated
// audio world: the call app's sound reaches the live WebSocket stand-in as a
// turn's frames; ending gives the turns up, while an interruption leaves the
// unconfirmed ones in the buffer for a resume.
#include "fixture.hpp"

#include <filesystem>

#include "core/src/buffer.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/vault.hpp"
#include "core/tests/buffer/fixture.hpp"
#include "platform/src/sim/world.hpp"
#include "testkit/live_endpoint.hpp"

namespace session_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string type_of(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  return j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
}

struct RealTurnsRig : Rig {
  RealTurnsRig() {
    buffer::protection::testing::reset();
    buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
    root = buffer::test::make_temp_folder() / "buffer";
    auto mic = world->add_input_device(sim::DeviceSpec{.uid = "mic"});
    auto speaker = world->add_output_device(sim::DeviceSpec{.uid = "speaker"});
    world->set_default_input(mic);
    world->set_default_output(speaker);
    world->add_process(sim::ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
    world->add_process(sim::ProcessSpec{.pid = 800, .parent = 1, .path = "/apps/Call", .audio_client = true,
                                        .running_output = true, .output = sim::Tone{300.0, 0.3f}});
    world->start_real_time_pump();

    SessionPorts p = ports();
    p.processes = std::make_shared<SystemProcesses>();
    p.capture = std::make_shared<SystemCapture>();
    p.microphone = MicrophoneController(std::make_shared<SystemMicrophone>(), nullptr, PrivacyPane{}, SoundSettings{});
    p.buffer_folder = root;
    p.spawn_turns = turn_tasks(rt.executor(), network::TrustAnchors{kit.ca_pem()});
    sessions.emplace(p);
  }
  ~RealTurnsRig() {
    if (sessions) sessions->put_live(std::nullopt);
    sessions.reset();
    world->stop_real_time_pump();
    buffer::protection::testing::reset();
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
  void run(Async<void> work) { rt.block_on(std::move(work)); }
  // A binary frame of the first turn reached the stand-in.
  bool first_turn_sent() {
    return live.wait_for([](const testkit::LiveEndpoint::Seen& seen) {
      for (const auto& f : seen.frames) {
        if (f.binary && f.data.substr(0, 8) == std::string("\0\0\0\0\0\0\0\x01", 8)) return true;
      }
      return false;
    });
  }

  sim::ScopedWorld world;
  fs::path root;
  testkit::LiveEndpoint live{kit, "/organizations/org-1/sessions/live"};
  std::optional<SessionController> sessions;
};

TEST(LiveStart, TheCallAppsSoundReachesTheServiceAndOnlyAnInterruptionKeepsTheTurns) {
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "the rep switches the app" : "the rep ends");
    RealTurnsRig rig;
    rig.routes.activation({SessionRoutes::created(SessionRoutes::body())});
    auto starting = rig.sessions->start_in(Rig::input());
    ASSERT_EQ(rig.rt.block_on(std::move(starting)), SessionStart::of(SessionStartState::Started));
    // The live link opens for this session and the first turn's audio follows
    // its announcement.
    ASSERT_TRUE(rig.live.wait_opened(1));
    ASSERT_TRUE(rig.first_turn_sent());
    const auto seen = rig.live.seen();
    ASSERT_FALSE(seen.attempts.empty());
    std::vector<std::string> types;
    for (const auto& t : seen.texts()) types.push_back(type_of(t));
    EXPECT_NE(std::find(types.begin(), types.end(), "turn_start"), types.end());
    // Nothing is confirmed: the turns stay unconfirmed to the end.
    if (interrupted) {
      rig.run(rig.sessions->switch_app());
      ASSERT_TRUE(rig.sessions->interrupted_slot());
      EXPECT_TRUE(rig.sessions->interrupted_slot()->last_turn_number);
      EXPECT_TRUE(rig.routes.close_requests().empty());
      const auto left = buffer::left_turns(rig.root, session_a);
      ASSERT_FALSE(left.empty());
      EXPECT_EQ(left[0].turn, 1u);
      EXPECT_TRUE(left[0].packets);
    } else {
      rig.run(rig.sessions->end());
      ASSERT_TRUE(rig.routes.wait_closes(1));
      EXPECT_EQ(rig.routes.closes()[0]["reason"], "rep_ended");
      EXPECT_TRUE(buffer::left_turns(rig.root, session_a).empty());
    }
    EXPECT_FALSE(rig.sessions->live());
    EXPECT_EQ(rig.world->inventory().taps, 0u);
  }
}

}  // namespace
}  // namespace session_test
