// The desktop sign-out over the real session controller, sign-in and
// organization controllers: the two-step confirmation, the closes and their
// bound, the forgets in their order, and its place among the session
// operations.
#include <filesystem>

#include "core/src/desktop_sign_out.hpp"
#include "core/src/vault.hpp"
#include "core/tests/signin/support.hpp"
#include "fixture.hpp"

namespace session_test {
namespace {

namespace fs = std::filesystem;
using session::LiveSession;
using Outcome = DesktopSignOutOutcome;

constexpr const char* session_b = "SessBBBBBBBBBBBBBBBBB2";
constexpr const char* sign_out_target = "tesk_lib::desktop_sign_out";

// What the windows saw when they were told, and how often.
class RecordingPerson final : public PersonWindows {
 public:
  std::function<void()> on_forget;
  void forget_person() override {
    ++calls;
    if (on_forget) on_forget();
  }
  std::atomic<int> calls{0};
};

struct SignOutRig : Rig {
  SignOutRig() {
    (void)world.vault->store("refresh-1");
    char pattern[] = "/tmp/tesk-sign-out-XXXXXX";
    temp = mkdtemp(pattern);
    buffer_root = temp / "buffer";
    fs::create_directories(buffer_root / session_a);
    person->on_forget = [this] {
      told_with_credential = world.vault->secret().has_value();
      told_with_buffer = fs::exists(buffer_root / session_a);
      told_after_pages = world.opener->pages().size();
    };
  }
  ~SignOutRig() {
    // The sign-in's tasks run on the rig's runtime: it stops before the
    // sign-in's world goes.
    rt.stop();
    std::error_code ec;
    fs::remove_all(temp, ec);
  }
  DesktopSignOut make(std::chrono::nanoseconds close_timeout = 8s, bool with_buffer = true) {
    DesktopSignOutPorts p{sign_in, organization, DocumentsController(organization), OneTimeNoticeController(),
                          audio.controller, controller};
    if (with_buffer) p.buffer_folder = buffer_root;
    p.person_windows = person;
    p.open_session_read_timeout = 1s;
    p.close_timeout = close_timeout;
    return DesktopSignOut(std::move(p));
  }
  Outcome sign_out(const DesktopSignOut& s, bool confirmed) { return rt.block_on(s.sign_out(confirmed)); }

  signin_test::World world;
  // The sign-in over the world's vault and opener, its tasks on this runtime.
  SignInController sign_in =
      *SignInController::create(world.settings(), SignInPorts{world.opener, world.vault, world.sink}, rt.executor());
  fs::path temp, buffer_root;
  std::shared_ptr<RecordingPerson> person = std::make_shared<RecordingPerson>();
  std::optional<bool> told_with_credential, told_with_buffer;
  std::optional<std::size_t> told_after_pages;
};

Response open_of(const std::string& id) { return SessionRoutes::ok(SessionRoutes::open_body(id, "sales")); }

TEST(DesktopSignOut, AsksFirstThenClosesExactlyWhatItAskedAboutAndSignsOut) {
  SignOutRig rig;
  const DesktopSignOut sign_out = rig.make();
  rig.routes.open({open_of(session_a), open_of(session_b)});
  // Asked twice: each answer replaces the list; nothing else changes.
  EXPECT_EQ(rig.sign_out(sign_out, false), Outcome::ConfirmationRequired);
  EXPECT_EQ(sign_out.asked(), (std::vector<OpenSession>{{std::nullopt, "org-1", session_a}}));
  EXPECT_EQ(rig.sign_out(sign_out, false), Outcome::ConfirmationRequired);
  EXPECT_EQ(sign_out.asked(), (std::vector<OpenSession>{{std::nullopt, "org-1", session_b}}));
  EXPECT_EQ(rig.world.vault->secret(), "refresh-1");
  EXPECT_TRUE(fs::exists(rig.buffer_root / session_a));
  EXPECT_EQ(rig.person->calls.load(), 0);
  EXPECT_TRUE(rig.world.opener->pages().empty());
  EXPECT_TRUE(rig.routes.close_requests().empty());
  EXPECT_EQ(rig.routes.open_requests().size(), 2u);

  log::ScopedCapture logs;
  EXPECT_EQ(rig.sign_out(sign_out, true), Outcome::SignedOut);
  // The listed session closed, without a new query.
  EXPECT_EQ(rig.routes.open_requests().size(), 2u);
  ASSERT_EQ(rig.routes.closes().size(), 1u);
  EXPECT_EQ(rig.routes.closes()[0], (Json{{"session_id", session_b}}));
  EXPECT_TRUE(sign_out.asked().empty());
  // The credential and the buffer went before the windows were told, and the
  // sign-in page opened after.
  EXPECT_EQ(rig.world.vault->secret(), std::nullopt);
  EXPECT_FALSE(fs::exists(rig.buffer_root / session_a));
  EXPECT_EQ(rig.person->calls.load(), 1);
  EXPECT_EQ(rig.told_with_credential, false);
  EXPECT_EQ(rig.told_with_buffer, false);
  EXPECT_EQ(rig.told_after_pages, 0u);
  EXPECT_EQ(rig.world.opener->pages().size(), 1u);
  EXPECT_TRUE(signin_test::is_waiting(rig.sign_in.state()));
  EXPECT_EQ(rig.organization.state(), OrganizationState::idle());
  EXPECT_TRUE(rig.organization.organization_ids().empty());
  EXPECT_TRUE(logs->contains("desktop sign-out: signed out of this machine"));
  EXPECT_TRUE(warnings_of(*logs, sign_out_target).empty());
}

TEST(DesktopSignOut, SignsOutAtOnceWhenNothingIsOpenAndClosesWithoutAskingWhenConfirmed) {
  {
    // No organization and nothing known here: no query at all.
    SignOutRig rig;
    rig.organization.forget();
    EXPECT_EQ(rig.sign_out(rig.make(), false), Outcome::SignedOut);
    EXPECT_TRUE(rig.routes.open_requests().empty());
    EXPECT_EQ(rig.world.vault->secret(), std::nullopt);
  }
  {
    // Confirmed with nothing asked before: asks, closes what it finds, signs out.
    SignOutRig rig;
    rig.routes.open({open_of(session_a)});
    EXPECT_EQ(rig.sign_out(rig.make(), true), Outcome::SignedOut);
    EXPECT_EQ(rig.routes.open_requests().size(), 1u);
    ASSERT_EQ(rig.routes.closes().size(), 1u);
    EXPECT_EQ(rig.routes.closes()[0], (Json{{"session_id", session_a}}));
  }
  {
    // Without a buffer folder no removal runs, and nothing of it is logged.
    SignOutRig rig;
    log::ScopedCapture logs;
    EXPECT_EQ(rig.sign_out(rig.make(8s, false), false), Outcome::SignedOut);
    EXPECT_TRUE(fs::exists(rig.buffer_root / session_a));
    EXPECT_TRUE(warnings_of(*logs, sign_out_target).empty());
  }
}

TEST(DesktopSignOut, RefusesWithASessionAliveAndFailsWhenTheVaultDoesNotDelete) {
  {
    SignOutRig rig;
    const DesktopSignOut sign_out = rig.make();
    rig.routes.open({open_of(session_a)});
    EXPECT_EQ(rig.sign_out(sign_out, false), Outcome::ConfirmationRequired);
    LiveSession live;
    live.session_id = session_b;
    live.organization_id = org;
    rig.controller.put_live(live);
    log::ScopedCapture logs;
    EXPECT_EQ(rig.sign_out(sign_out, true), Outcome::Failed);
    EXPECT_EQ(rig.sign_out(sign_out, false), Outcome::Failed);
    EXPECT_EQ(warnings_of(*logs, sign_out_target),
              (std::vector<std::string>{"desktop sign-out: refused, with a session alive",
                                        "desktop sign-out: refused, with a session alive"}));
    // The refusal emptied the asked list and touched nothing else.
    EXPECT_TRUE(sign_out.asked().empty());
    EXPECT_EQ(rig.world.vault->secret(), "refresh-1");
    EXPECT_TRUE(rig.routes.close_requests().empty());
    EXPECT_TRUE(rig.world.opener->pages().empty());
  }
  {
    SignOutRig rig;
    rig.world.vault->fail_remove("platform_failure");
    log::ScopedCapture logs;
    EXPECT_EQ(rig.sign_out(rig.make(), false), Outcome::Failed);
    EXPECT_EQ(warnings_of(*logs, sign_out_target),
              std::vector<std::string>{"desktop sign-out: the vault did not delete: platform_failure"});
    EXPECT_TRUE(fs::exists(rig.buffer_root / session_a));
    EXPECT_EQ(rig.person->calls.load(), 0);
    EXPECT_TRUE(rig.world.opener->pages().empty());
    EXPECT_EQ(rig.organization.organization_ids(), std::vector<std::string>{"org-1"});
  }
}

// A running audio test holds the microphone: a sign-out stops it before it
// closes the open sessions and before the credential goes, and a sign-out
// that only asks for confirmation leaves it running.
TEST(DesktopSignOut, StopsARunningAudioTestOnlyWhenItGoesAhead) {
  struct Case {
    const char* name;
    bool open_session;
    bool confirmed;
    Outcome outcome;
    bool running_after;
  };
  const Case cases[] = {
      {"nothing open", false, false, Outcome::SignedOut, false},
      {"open and confirmed", true, true, Outcome::SignedOut, false},
      {"open, not confirmed", true, false, Outcome::ConfirmationRequired, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignOutRig rig;
    auto running = [&] {
      std::lock_guard lock(rig.audio.capture->shared->mutex);
      return rig.audio.capture->shared->live;
    };
    rig.routes.open({c.open_session ? open_of(session_a) : SessionRoutes::ok(SessionRoutes::open_body())});
    std::atomic<int> running_at_close{-1};
    rig.kit.route("POST", rig.routes.sessions_path() + "/close", [&](const testkit::Request&) {
      running_at_close = running();
      return Response{.status = 204};
    });
    ASSERT_EQ(rig.audio.start("call"), AudioTestStart::Started);
    ASSERT_EQ(running(), 1);
    EXPECT_EQ(rig.sign_out(rig.make(), c.confirmed), c.outcome);
    EXPECT_EQ(running(), c.running_after ? 1 : 0);
    EXPECT_EQ(running_at_close.load(), c.open_session && c.confirmed ? 0 : -1);
  }
}

TEST(DesktopSignOut, AbandonsAClosePastItsBoundAndStillSignsOut) {
  SignOutRig rig;
  rig.routes.open({open_of(session_a)});
  rig.routes.close({Response{.status = 204, .delay = 5s}});
  log::ScopedCapture logs;
  EXPECT_EQ(rig.sign_out(rig.make(300ms), true), Outcome::SignedOut);
  EXPECT_EQ(warnings_of(*logs, sign_out_target),
            std::vector<std::string>{
                "desktop sign-out: the close of the open session got no answer in time: timeout"});
  EXPECT_EQ(rig.world.vault->secret(), std::nullopt);
  EXPECT_FALSE(fs::exists(rig.buffer_root / session_a));
}

// A start and a sign-out at the same time: whichever takes the operation lock
// first runs whole, and the other meets what it left.
TEST(DesktopSignOut, RacesASessionStartOneAtATime) {
  {
    // The start is at the service when the sign-out comes: the sign-out waits
    // and then refuses, with the session live.
    SignOutRig rig;
    std::atomic<bool> asked{false}, release{false};
    rig.kit.route("POST", rig.routes.sessions_path(), [&](const testkit::Request&) {
      asked = true;
      while (!release && rig.kit.pause(5ms)) {
      }
      return SessionRoutes::created(SessionRoutes::body(session_a));
    });
    auto starting = spawn(rig.rt.executor(), rig.controller.start_in(Rig::input()));
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    const DesktopSignOut sign_out = rig.make();
    auto signing = spawn(rig.rt.executor(), sign_out.sign_out(true));
    EXPECT_FALSE(eventually([&] { return signing.is_finished(); }, 300ms));
    release = true;
    EXPECT_EQ(*rig.rt.block_on(starting.join()), SessionStart::of(SessionStartState::Started));
    EXPECT_EQ(*rig.rt.block_on(signing.join()), Outcome::Failed);
    EXPECT_EQ(rig.world.vault->secret(), "refresh-1");
    EXPECT_TRUE(rig.routes.open_requests().empty());
  }
  {
    // The sign-out asks the service when the start comes: the start waits and
    // then finds no organization, so nothing goes live.
    SignOutRig rig;
    std::atomic<bool> asked{false}, release{false};
    rig.routes.open([&](const testkit::Request&) {
      asked = true;
      while (!release && rig.kit.pause(5ms)) {
      }
      return SessionRoutes::ok(SessionRoutes::open_body());
    });
    const DesktopSignOut sign_out = rig.make();
    auto signing = spawn(rig.rt.executor(), sign_out.sign_out(false));
    ASSERT_TRUE(eventually([&] { return asked.load(); }));
    auto starting = spawn(rig.rt.executor(), rig.controller.start_in(Rig::input()));
    EXPECT_FALSE(eventually([&] { return starting.is_finished(); }, 300ms));
    release = true;
    EXPECT_EQ(*rig.rt.block_on(signing.join()), Outcome::SignedOut);
    EXPECT_EQ(*rig.rt.block_on(starting.join()), SessionStart::of(SessionStartState::Failed));
    EXPECT_FALSE(rig.controller.live());
    EXPECT_TRUE(rig.routes.activations().empty());
  }
}

TEST(DesktopSignOut, ASecondCallWaitsForTheFirstAndSignsOutAgain) {
  SignOutRig rig;
  std::atomic<bool> asked{false}, release{false};
  rig.routes.open([&](const testkit::Request&) {
    asked = true;
    while (!release && rig.kit.pause(5ms)) {
    }
    return SessionRoutes::ok(SessionRoutes::open_body());
  });
  const DesktopSignOut sign_out = rig.make();
  auto first = spawn(rig.rt.executor(), sign_out.sign_out(false));
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  auto second = spawn(rig.rt.executor(), sign_out.sign_out(false));
  EXPECT_FALSE(eventually([&] { return second.is_finished(); }, 300ms));
  release = true;
  EXPECT_EQ(*rig.rt.block_on(first.join()), Outcome::SignedOut);
  EXPECT_EQ(*rig.rt.block_on(second.join()), Outcome::SignedOut);
  // The first left no organization: the second asked nothing.
  EXPECT_EQ(rig.routes.open_requests().size(), 1u);
  EXPECT_EQ(rig.world.opener->pages().size(), 2u);
}

TEST(DesktopSignOut, WithoutPortsAnswersFailed) {
  Runtime rt(1);
  EXPECT_EQ(rt.block_on(DesktopSignOut().sign_out(true)), Outcome::Failed);
  EXPECT_EQ(Json(to_json(Outcome::ConfirmationRequired)).dump(), R"({"outcome":"confirmation_required"})");
  rt.stop();
}

}  // namespace
}  // namespace session_test
