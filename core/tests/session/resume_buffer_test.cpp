// A resume over the program's own turn task and live link: the turns an
// interruption kept unconfirmed in the buffer, and those left there by an
// earlier run, go up again on the resumed link before the new turns, which
// continue after them.
#include <cmath>
#include <filesystem>

#include "core/src/buffer.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/vault.hpp"
#include "core/tests/buffer/fixture.hpp"
#include "fixture.hpp"
#include "testkit/live_endpoint.hpp"

namespace session_test {
namespace {

namespace fs = std::filesystem;
using testkit::LiveEndpoint;

std::vector<std::int16_t> tone(std::size_t count, std::size_t offset) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::int16_t>(8000.0 *
                                       std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i + offset) / 16000.0));
  }
  return out;
}

// One turn of speech on the microphone: 3 s of tone, then 1.5 s of silence.
void speak(const CaptureCallback& sink) {
  for (int b = 0; b < 30; ++b) sink(capture::event::Block{capture::Channel::Rep, tone(1600, b * 1600)});
  for (int b = 0; b < 15; ++b) sink(capture::event::Block{capture::Channel::Rep, std::vector<std::int16_t>(1600, 0)});
}

// The (type, turn number, origin) of each turn message of one connection.
std::vector<std::string> turn_starts(const LiveEndpoint& live, std::size_t connection) {
  std::vector<std::string> out;
  for (const auto& text : live.seen().texts(connection)) {
    auto j = Json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "turn_start") continue;
    out.push_back(std::to_string(j["turn_number"].get<std::uint64_t>()) + " " + j.value("origin", ""));
  }
  return out;
}

bool has_turn_end(const LiveEndpoint::Seen& seen, std::size_t connection, std::uint64_t turn) {
  for (const auto& text : seen.texts(connection)) {
    auto j = Json::parse(text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "turn_end" && j.value("turn_number", 0ull) == turn) return true;
  }
  return false;
}

std::vector<std::string> confirm_ends(const std::string& text) {
  auto j = Json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "turn_end") return {};
  return {R"({"type":"turn_confirmed","turn_number":)" + std::to_string(j["turn_number"].get<std::uint64_t>()) + "}"};
}

TEST(ResumeOverTheLiveLink, SendsTheKeptAndTheLeftTurnsThenContinuesAfterThem) {
  buffer::protection::testing::reset();
  buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
  const fs::path temp = buffer::test::make_temp_folder();
  const fs::path root = temp / "buffer";
  {
    Rig rig;
    LiveEndpoint live(rig.kit, "/organizations/org-1/sessions/live");
    SessionPorts ports = rig.ports();
    ports.buffer_folder = root;
    ports.spawn_turns = turn_tasks(rig.rt.executor(), network::TrustAnchors{rig.kit.ca_pem()});
    SessionController controller(std::move(ports));

    // The first run: one turn spoken and never confirmed, then an application
    // switch interrupts the session.
    ASSERT_EQ(rig.rt.block_on(controller.start_in(Rig::input())), SessionStart::of(SessionStartState::Started));
    ASSERT_TRUE(live.wait_opened(1));
    speak(rig.audio.capture->last_sink());
    ASSERT_TRUE(live.wait_for([](const LiveEndpoint::Seen& s) { return has_turn_end(s, 1, 1); }));
    rig.rt.block_on(controller.switch_app());
    ASSERT_TRUE(controller.interrupted_slot());
    const auto kept = buffer::left_turns(root, session_a);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].turn, 1u);
    // A turn an earlier run left in the same folder.
    auto folder = buffer::SessionBuffer::of(root, std::string(org), std::string(session_a), 1);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->create(4, buffer::Channel::Counterpart, buffer::test::packets(3), 0));

    // The resume: the service would continue at 2, the buffer holds up to 4.
    rig.routes.open({SessionRoutes::ok(SessionRoutes::open_body(session_a, "sales"))});
    EXPECT_EQ(rig.rt.block_on(controller.interrupted_session()).interruption, session::Interruption::AppSwitch);
    Json body = SessionRoutes::body(session_a);
    body["next_turn_number"] = 2;
    rig.routes.resume(session_a, {SessionRoutes::created(body)});
    live.reply(confirm_ends);
    ASSERT_EQ(rig.rt.block_on(controller.resume("call")), SessionStart::of(SessionStartState::Started));
    ASSERT_TRUE(live.wait_opened(2));
    ASSERT_TRUE(live.wait_for([](const LiveEndpoint::Seen& s) { return has_turn_end(s, 2, 4); }));
    speak(rig.audio.capture->last_sink());
    ASSERT_TRUE(live.wait_for([](const LiveEndpoint::Seen& s) { return has_turn_end(s, 2, 5); }));
    EXPECT_EQ(turn_starts(live, 2), (std::vector<std::string>{"1 buffer", "4 buffer", "5 live"}));

    // Every turn confirmed: the end leaves nothing in the buffer.
    rig.rt.block_on(controller.end());
    EXPECT_TRUE(buffer::left_turns(root, session_a).empty());
    ASSERT_EQ(rig.routes.closes().size(), 1u);
    EXPECT_EQ(rig.routes.closes()[0]["last_turn_number"], 5);
  }
  std::error_code ec;
  fs::remove_all(temp, ec);
  buffer::protection::testing::reset();
}

TEST(CloseOpenSessionOverTheLiveLink, UploadsTheLeftTurnsBeforeTheClose) {
  buffer::protection::testing::reset();
  buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
  const fs::path temp = buffer::test::make_temp_folder();
  const fs::path root = temp / "buffer";
  {
    Rig rig;
    LiveEndpoint live(rig.kit, "/organizations/org-1/sessions/live");
    live.reply(confirm_ends);
    SessionPorts ports = rig.ports();
    ports.buffer_folder = root;
    ports.spawn_upload = upload_tasks(rig.rt.executor(), network::TrustAnchors{rig.kit.ca_pem()});
    SessionController controller(std::move(ports));
    auto folder = buffer::SessionBuffer::of(root, std::string(org), std::string(session_a), 2);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->create(7, buffer::Channel::Rep, buffer::test::packets(3), 0));
    ASSERT_TRUE(folder->create(9, buffer::Channel::Counterpart, buffer::test::packets(2), 0));
    rig.rt.block_on(controller.close_open_session({std::nullopt, org, session_a}));
    EXPECT_EQ(turn_starts(live, 1), (std::vector<std::string>{"7 buffer", "9 buffer"}));
    // Every turn confirmed: the task emptied the folder before the close.
    EXPECT_FALSE(fs::exists(root / session_a));
    ASSERT_EQ(rig.routes.closes().size(), 1u);
    EXPECT_EQ(rig.routes.closes()[0], (Json{{"last_turn_number", 9}, {"reason", "rep_ended"}, {"session_id", session_a}}));
  }
  std::error_code ec;
  fs::remove_all(temp, ec);
  buffer::protection::testing::reset();
}

}  // namespace
}  // namespace session_test
