// The sessions still open at sign-out: the list merged from this machine's
// interrupted and offered sessions and every organization's answer, and the
// close of each one with its buffered turns sent up first.
#include <filesystem>

#include "core/src/buffer.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/vault.hpp"
#include "core/tests/buffer/fixture.hpp"
#include "fixture.hpp"

namespace session_test {
namespace {

namespace fs = std::filesystem;
using session::Interruption;
using session::LiveSession;

constexpr const char* session_b = "SessBBBBBBBBBBBBBBBBB2";
constexpr const char* session_c = "SessCCCCCCCCCCCCCCCCC3";

// With the default next turn of 5 the last turn is 4, the number the merged lists expect. The
// epoch of 3 is set only here, so a test that finds it again knows the value came through the
// stored record.
LiveSession live_in(const std::string& organization, const std::string& id, std::uint64_t next_turn = 5) {
  LiveSession live;
  live.session_id = id;
  live.organization_id = organization;
  live.next_turn = next_turn;
  live.epoch = 3;
  return live;
}

// An interrupted session: its record's last turn is next_turn - 1 (4).
void interrupt(Rig& rig, const std::string& organization, const std::string& id) {
  // The session goes live first and is then interrupted. block_on waits for that to finish, so the
  // live slot is free again before a test asks for open sessions, which yields nothing while a
  // session is live.
  rig.controller.put_live(live_in(organization, id));
  rig.rt.block_on(rig.controller.interrupt_of(id, Interruption::Suspended));
}

Response open_of(const std::string& id) { return SessionRoutes::ok(SessionRoutes::open_body(id, "sales")); }
Response nothing_open() { return SessionRoutes::ok(SessionRoutes::open_body()); }
// Three seconds is well past the one second the tests give open_sessions, so this answer counts as
// missing.
Response too_late() { return Response{.delay = 3s}; }

TEST(OpenSessions, MergeWhatThisMachineKnowsWithEveryOrganizationsAnswer) {
  struct Case {
    std::string name;
    std::optional<std::string> interrupted;  // in org-1
    std::optional<std::string> offered;      // in org-1, through the service's answer
    Response org1, org2;
    std::vector<OpenSession> sessions;
    std::vector<std::string> warnings;
  };
  const std::string a = session_a, b = session_b;
  const std::string in_time = "session: the open session was not read to sign out in time";
  // An answer in time overrules what this machine knows: with nothing open, the interrupted
  // session drops out, and with another id, that one is listed instead. A late or failed answer
  // keeps the known session and adds a warning. Turn 4 appears only where the id is the
  // interrupted one's; an offered or newly named session has no known turn. In the last case org-1
  // answers 200ms after org-2 would, yet stays first: the order is that of the organizations, not
  // of arrival.
  const std::vector<Case> cases{
      {"nothing anywhere", {}, {}, nothing_open(), nothing_open(), {}, {}},
      {"the interrupted one is closed already", a, {}, nothing_open(), nothing_open(), {}, {}},
      {"the interrupted one in an organization that is late", a, {}, too_late(), nothing_open(),
       {{4, "org-1", a}}, {in_time}},
      {"the interrupted one in an organization that fails", a, {},
       Response{.status = 403, .body = R"({"reason":"suspended"})"}, nothing_open(), {{4, "org-1", a}},
       {"session: the open session was not read to sign out: Refused(Suspended)"}},
      {"the service names the interrupted one", a, {}, open_of(a), nothing_open(), {{4, "org-1", a}}, {}},
      {"the interrupted one is offered too", a, a, too_late(), nothing_open(), {{4, "org-1", a}}, {in_time}},
      {"offered only", {}, b, too_late(), nothing_open(), {{std::nullopt, "org-1", b}}, {in_time}},
      {"the service names another one", a, {}, open_of(b), nothing_open(), {{std::nullopt, "org-1", b}}, {}},
      {"both organizations name one, in their order", {}, {}, Response{.body = open_of(a).body, .delay = 200ms},
       open_of(b), {{std::nullopt, "org-1", a}, {std::nullopt, "org-2", b}}, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.choose({"org-1", "org-2"}, 0);
    SessionRoutes org2(rig.kit, "org-2");
    if (c.interrupted) interrupt(rig, "org-1", *c.interrupted);
    if (c.offered) {
      // The offered slot is filled the way the program does it, by asking the service once. This
      // must come before the case's own answers are scripted below.
      rig.routes.open({open_of(*c.offered)});
      (void)rig.rt.block_on(rig.controller.interrupted_session());
      ASSERT_TRUE(rig.controller.offered_slot()) << c.name;
    }
    rig.routes.open({c.org1});
    org2.open({c.org2});
    // Capturing starts after the setup, so a warning logged while the slots were filled cannot
    // count against the case.
    log::ScopedCapture logs;
    const auto sessions = rig.rt.block_on(rig.controller.open_sessions(1s));
    EXPECT_EQ(sessions, c.sessions) << c.name;
    EXPECT_EQ(warnings_of(*logs, session_log_target), c.warnings) << c.name;
    // Nothing here changes the slots.
    EXPECT_EQ(rig.controller.interrupted_slot().has_value(), c.interrupted.has_value()) << c.name;
    EXPECT_EQ(rig.controller.offered_slot().has_value(), c.offered.has_value()) << c.name;
  }
}

TEST(OpenSessions, AskTheOrganizationOfAKnownSessionTooAndNothingWhileASessionIsLive) {
  Rig rig;
  rig.choose({"org-1"}, 0);
  SessionRoutes org3(rig.kit, "org-3");
  // org-3 is not among the chosen organizations; only the interrupted session makes it known, and
  // it must be asked all the same.
  interrupt(rig, "org-3", session_a);
  org3.open({open_of(session_a)});
  EXPECT_EQ(rig.rt.block_on(rig.controller.open_sessions(1s)), (std::vector<OpenSession>{{4, "org-3", session_a}}));
  EXPECT_EQ(rig.routes.open_requests().size(), 1u);
  EXPECT_EQ(org3.open_requests().size(), 1u);

  rig.controller.put_live(live_in("org-1", session_b));
  EXPECT_TRUE(rig.rt.block_on(rig.controller.open_sessions(1s)).empty());
  // Still one request: with a session live the list comes back empty without asking the service.
  EXPECT_EQ(rig.routes.open_requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// The close of one open session

struct Uploads {
  std::mutex mutex;
  std::vector<LiveSession> lives;
  std::vector<std::shared_ptr<RecordingTurns>> tasks;
  SpawnUpload port() {
    // The closure keeps a pointer to this object, so it must outlive every controller that holds
    // the port.
    return [this](OrganizationController, LiveSession live, std::optional<buffer::BufferSweep> sweep) {
      EXPECT_TRUE(sweep.has_value());
      TurnTaskSpec spec;
      spec.live = live;
      auto task = std::make_shared<RecordingTurns>(std::move(spec));
      std::lock_guard lock(mutex);
      lives.push_back(live);
      tasks.push_back(task);
      // The controller and the test share one task, so the test can read afterwards what was done
      // to it.
      return std::shared_ptr<SessionTurns>(task);
    };
  }
};

struct BufferedRig : Rig {
  BufferedRig() {
    // The buffer's key protection is state of the whole process. It is reset here and in the
    // destructor so that no case meets another's key, and the new key vault is set before leave()
    // writes any turn.
    buffer::protection::testing::reset();
    buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
    root = buffer::test::make_temp_folder() / "buffer";
  }
  ~BufferedRig() {
    std::error_code ec;
    // root is the "buffer" folder inside the temporary one, so the parent is what has to be
    // removed.
    fs::remove_all(root.parent_path(), ec);
    buffer::protection::testing::reset();
  }
  // Builds a second controller over the rig's ports, with the upload port replaced. Without a
  // buffer folder the files under root may still exist, but this controller is not told where.
  SessionController with_buffer(bool buffer = true) {
    SessionPorts p = ports();
    if (buffer) p.buffer_folder = root;
    p.spawn_upload = uploads.port();
    return SessionController(std::move(p));
  }
  // Writes turns to disk as an earlier run would have left them, under a record that names the
  // organization and epoch 3.
  void leave(const std::string& organization, const std::string& id, std::vector<std::uint64_t> turns) {
    auto folder = buffer::SessionBuffer::of(root, live_in(organization, id));
    ASSERT_TRUE(folder);
    for (auto t : turns) ASSERT_TRUE(folder->create(t, buffer::Channel::Rep, buffer::test::packets(2), 0));
  }
  fs::path root;
  Uploads uploads;
};

TEST(CloseOpenSession, SendsTheBufferedTurnsUpThenClosesWithTheLastTurn) {
  struct Case {
    std::string name;
    OpenSession open;
    std::optional<std::string> folder_organization;  // the buffered turns' record
    std::vector<std::uint64_t> buffered;
    bool buffer_root = true;
    Json close;
    std::optional<std::uint64_t> upload_next;  // the upload task's next turn, when one ran
  };
  const std::string a = session_a;
  // The last turn is the higher of the known and the buffered one: nothing known with 7 and 9
  // gives 9, and 12 with 7 and 9 stays 12. An upload task then starts one above, at 10 or 13. A
  // folder recorded for org-2 still raises 4 to 9 but is not sent up for org-1. With no number at
  // all, the close leaves out both the turn and the reason.
  const std::vector<Case> cases{
      {"turns 7 and 9 and nothing known", {std::nullopt, "org-1", a}, "org-1", {7, 9}, true,
       {{"last_turn_number", 9}, {"reason", "rep_ended"}, {"session_id", a}}, 10},
      {"a known turn above the buffered ones", {12, "org-1", a}, "org-1", {7, 9}, true,
       {{"last_turn_number", 12}, {"reason", "rep_ended"}, {"session_id", a}}, 13},
      {"nothing known and nothing buffered", {std::nullopt, "org-1", a}, std::nullopt, {}, true,
       {{"session_id", a}}, std::nullopt},
      {"a folder of another organization raises the number only", {4, "org-1", a}, "org-2", {7, 9}, true,
       {{"last_turn_number", 9}, {"reason", "rep_ended"}, {"session_id", a}}, std::nullopt},
      {"no buffer root", {4, "org-1", a}, "org-1", {7, 9}, false,
       {{"last_turn_number", 4}, {"reason", "rep_ended"}, {"session_id", a}}, std::nullopt},
  };
  for (const Case& c : cases) {
    BufferedRig rig;
    if (c.folder_organization) rig.leave(*c.folder_organization, a, c.buffered);
    SessionController controller = rig.with_buffer(c.buffer_root);
    log::ScopedCapture logs;
    rig.rt.block_on(controller.close_open_session(c.open));
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(rig.routes.closes().size(), 1u) << c.name;
    EXPECT_EQ(rig.routes.closes()[0], c.close) << c.name;
    const bool uploaded = logs->contains("session: the buffer of the session " + a + " goes up before it closes");
    EXPECT_EQ(uploaded, c.upload_next.has_value()) << c.name;
    std::lock_guard lock(rig.uploads.mutex);
    ASSERT_EQ(rig.uploads.lives.size(), c.upload_next ? 1u : 0u) << c.name;
    if (c.upload_next) {
      const LiveSession& live = rig.uploads.lives[0];
      EXPECT_EQ(live.next_turn, *c.upload_next) << c.name;
      EXPECT_EQ(live.session_id, a);
      EXPECT_EQ(live.organization_id, "org-1");
      EXPECT_EQ(live.epoch, 3u);  // the folder's record
      // No case or helper here sets these four timings, so the test pins the values an upload gets
      // without them.
      EXPECT_EQ(live.heartbeat_interval, 5s);
      EXPECT_EQ(live.inactivity_ceiling, 900s);
      EXPECT_EQ(live.pass_wait, 300s);
      EXPECT_EQ(live.capture_health_threshold, 30s);
      const auto& task = rig.uploads.tasks[0];
      EXPECT_TRUE(task->started);
      // The turns end once, within a bound and as a normal end rather than an interruption.
      EXPECT_EQ(task->finishes.load(), 1);
      EXPECT_EQ(task->finish_bound, 3s);
      EXPECT_FALSE(task->finished_interrupted);
      EXPECT_TRUE(task->aborted);
    }
  }
}

TEST(CloseOpenSessions, CloseEverySessionAtOnce) {
  BufferedRig rig;
  SessionController controller = rig.with_buffer();
  // Each close is answered only once all three have arrived: one after the
  // other they would never all be answered 204.
  std::atomic<int> arrived{0};
  rig.kit.route("POST", rig.routes.sessions_path() + "/close", [&](const testkit::Request&) {
    ++arrived;
    // At most 2000 waits of 10ms, about 20 seconds, so closes sent one by one end in a 500 instead
    // of hanging the test. A false from pause ends the wait early.
    for (int i = 0; i < 2000 && arrived.load() < 3; ++i) {
      if (!rig.kit.pause(10ms)) break;
    }
    return Response{.status = arrived.load() >= 3 ? 204u : 500u};
  });
  log::ScopedCapture logs;
  rig.rt.block_on(controller.close_open_sessions(
      {{1, "org-1", session_a}, {std::nullopt, "org-1", session_b}, {7, "org-1", session_c}}));
  EXPECT_EQ(rig.routes.closes().size(), 3u);
  // This is the check that proves the closes overlap: three requests would also arrive one after
  // the other, but then the first would be answered 500.
  EXPECT_TRUE(warnings_of(*logs, session_log_target).empty());
}

}  // namespace
}  // namespace session_test
