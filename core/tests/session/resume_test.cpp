// Interrupted sessions: the reader of the service's open session, the offer
// made to the "opening" window against the local record, and the resume,
// against the loopback service's session routes.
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
using S = SessionStartState;

constexpr const char* session_b = "SessBBBBBBBBBBBBBBBBB2";
// Has the form of a UUID because the reader checks it: a folder with the id "f" is refused in the
// table below.
constexpr const char* folder_id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a live session by hand, with no start at the service. The organization must be the rig's
// chosen one for a record made from it to be offered; one test overwrites it to show the opposite.
LiveSession live_of(const std::string& id, std::uint64_t next_turn = 5) {
  LiveSession live;
  live.session_id = id;
  live.organization_id = org;
  live.next_turn = next_turn;
  live.epoch = 1;
  return live;
}

// A live session interrupted the way every interruption goes.
void interrupt(Rig& rig, SessionController& c, const std::string& id, Interruption why) {
  // The session has to be put live first, because interrupt_of does nothing for an id that is not
  // the live one.
  c.put_live(live_of(id));
  rig.rt.block_on(c.interrupt_of(id, why));
}

// The nullptr defaults become JSON nulls, so both keys stay in the body. The reader refuses a body
// that lacks one of its keys.
Json open_with(const std::string& id, Json folder = nullptr, Json context = nullptr) {
  Json body = SessionRoutes::open_body(id, "generic");
  body["folder"] = folder;
  body["meeting_context"] = context;
  return body;
}

TEST(OpenSessionBody, ReadsOnlyWholeAnswers) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // why not, or nothing when it reads
    // Empty together with an empty error means the body was read and no session is open, which is
    // a success and not a failure.
    std::optional<OpenAnswer> answer;
  };
  const std::string id = session_a;
  const std::string folder = std::string(R"({"folder_id":")") + folder_id + R"(","name":"Vendas"})";
  // The readable rows show what is kept: a folder is reduced to its name, and " Q3 " keeps its
  // spaces while a context of white space becomes none. The last row repeats a key and must fail
  // as "not JSON", although a plain nlohmann parse would accept it.
  const std::vector<Case> cases{
      {R"({"session_id":null,"column_template":null,"folder":null,"meeting_context":null})", {}, {}},
      {R"({"session_id":")" + id + R"(","column_template":"sales","folder":)" + folder +
           R"(,"meeting_context":" Q3 "})",
       {},
       OpenAnswer{id, contract::ColumnTemplate::Sales, "Vendas", " Q3 "}},
      // A meeting context of only white space is none.
      {R"({"session_id":")" + id + R"(","column_template":"generic","folder":null,"meeting_context":" \n\t"})", {},
       OpenAnswer{id, contract::ColumnTemplate::Generic, std::nullopt, std::nullopt}},
      // No session, yet another value.
      {R"({"session_id":null,"column_template":null,"folder":null,"meeting_context":"x"})",
       "an open-session body without a session with other values", {}},
      {R"({"session_id":null,"column_template":"sales","folder":null,"meeting_context":null})",
       "an open-session body without a session with other values", {}},
      // Every key is required, and no other is allowed.
      {R"({"session_id":null,"column_template":null,"folder":null})", "not an open-session body", {}},
      {R"({"session_id":null,"column_template":null,"folder":null,"meeting_context":null,"x":1})",
       "not an open-session body", {}},
      {R"({"session_id":"short","column_template":"sales","folder":null,"meeting_context":null})", "session_id", {}},
      {R"({"session_id":")" + id + R"(","column_template":null,"folder":null,"meeting_context":null})",
       "column_template", {}},
      {R"({"session_id":")" + id + R"(","column_template":"SALES","folder":null,"meeting_context":null})",
       "column_template", {}},
      {R"({"session_id":")" + id + R"(","column_template":"sales","folder":{"folder_id":"f","name":"A"},"meeting_context":null})",
       "folder", {}},
      {R"({"session_id":")" + id + R"(","column_template":"sales","folder":{"folder_id":")" + folder_id +
           R"(","name":"  "},"meeting_context":null})",
       "folder", {}},
      {R"({"session_id":")" + id + R"(","column_template":"sales","folder":{"folder_id":")" + folder_id +
           R"(","name":"A","x":1},"meeting_context":null})",
       "folder", {}},
      {R"({"session_id":null,"session_id":null,"column_template":null,"folder":null,"meeting_context":null})",
       "not JSON", {}},
  };
  for (const Case& c : cases) {
    const auto read = read_open_session(c.text);
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.text;
      // Compared as a prefix, so the reader may add detail after the key or phrase that names the
      // failure.
      EXPECT_TRUE(read.error().starts_with(*c.error)) << c.text << " -> " << read.error();
    } else {
      ASSERT_TRUE(read.has_value()) << c.text << " -> " << read.error();
      // Both sides are optional here, so an answer without a session compares equal to the row's
      // empty one.
      EXPECT_EQ(*read, c.answer) << c.text;
    }
  }
}

// Without a last turn the reason is left out too, and the body holds the session id alone.
TEST(CloseBodyOf, CarriesTheLastTurnOnlyWhenKnown) {
  EXPECT_EQ(close_body_of(session_a, 9).dump(),
            R"({"last_turn_number":9,"reason":"rep_ended","session_id":"SessAAAAAAAAAAAAAAAAA1"})");
  EXPECT_EQ(close_body_of(session_a, std::nullopt).dump(), R"({"session_id":"SessAAAAAAAAAAAAAAAAA1"})");
}

// The offer against the local record: each row is a record (or none), what
// the service answers, and the answer, the offer and the record afterwards.
TEST(InterruptedSession, ComparesTheRecordWithTheService) {
  // The warnings are compared exactly, so a row with an empty list also requires that nothing is
  // warned about.
  struct Case {
    std::string name;
    std::optional<std::string> record;  // the interrupted session, suspended
    Response service;
    std::string answer;
    std::optional<std::string> offered;
    bool record_stays;
    std::vector<std::string> warnings;
  };
  const std::string a = session_a, b = session_b;
  // A 503 falls back on the local record and offers it with its details unknown. Other failures
  // offer nothing but keep the record, since they do not prove the session closed. A readable
  // answer decides: no session or a different one drops the record, the same one keeps it and adds
  // the service's details.
  const std::vector<Case> cases{
      {"unreachable with a record", a, Response{.status = 503},
       R"({"state":"interrupted","interruption":"suspended","column_template":null,"folder_name":null,"meeting_context":null})",
       a, true, {}},
      {"unreachable without a record", std::nullopt, Response{.status = 503}, R"({"state":"none"})", std::nullopt,
       false, {}},
      {"refused", a, Response{.status = 403, .body = R"({"reason":"suspended"})"}, R"({"state":"none"})",
       std::nullopt, true, {"session: the open session was not read: Refused(Suspended)"}},
      {"unreadable", a, SessionRoutes::ok(Json{{"session_id", nullptr}, {"column_template", nullptr},
                                               {"folder", nullptr}, {"meeting_context", "x"}}),
       R"({"state":"none"})", std::nullopt, true, {"session: the open session was not read: Failed"}},
      {"another status", a, Response{.status = 204}, R"({"state":"none"})", std::nullopt, true,
       {"session: the open session was not read: Failed"}},
      {"no session open", a, SessionRoutes::ok(SessionRoutes::open_body()), R"({"state":"none"})", std::nullopt,
       false, {}},
      {"the same session", a,
       SessionRoutes::ok(open_with(a, Json{{"folder_id", folder_id}, {"name", "Vendas"}}, "Renovação")),
       R"({"state":"interrupted","interruption":"suspended","column_template":"generic","folder_name":"Vendas","meeting_context":"Renovação"})",
       a, true, {}},
      {"another session", a, SessionRoutes::ok(open_with(b, nullptr, "   ")),
       R"({"state":"interrupted","interruption":null,"column_template":"generic","folder_name":null,"meeting_context":null})",
       b, false, {}},
      {"after a restart", std::nullopt, SessionRoutes::ok(open_with(b)),
       R"({"state":"interrupted","interruption":null,"column_template":"generic","folder_name":null,"meeting_context":null})",
       b, false, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Rows without a record stand for a program that has no memory of an interruption.
    if (c.record) interrupt(rig, rig.controller, *c.record, Interruption::Suspended);
    rig.routes.open({c.service});
    // Begins after the interruption, which logs a warning of its own that would otherwise be
    // counted with the query's.
    log::ScopedCapture logs;
    const auto answer = rig.rt.block_on(rig.controller.interrupted_session());
    EXPECT_EQ(Json(answer.to_json()).dump(), c.answer) << c.name;
    const auto offered = rig.controller.offered_slot();
    // Reduced to the session id, so a missing offer and an offer of the wrong session both fail
    // the same comparison.
    EXPECT_EQ(offered ? std::optional(offered->session_id) : std::nullopt, c.offered) << c.name;
    if (offered) {
      EXPECT_EQ(offered->organization_id, org) << c.name;
    }
    EXPECT_EQ(rig.controller.interrupted_slot().has_value(), c.record_stays) << c.name;
    // The held flag follows the record: no session is live.
    EXPECT_EQ(rig.controller.holds_session(), c.record_stays) << c.name;
    EXPECT_EQ(warnings_of(*logs, session_log_target), c.warnings) << c.name;
    // One request even in the 503 rows: the query is not repeated, unlike the resume, which tries
    // a 503 again.
    ASSERT_EQ(rig.routes.open_requests().size(), 1u) << c.name;
    EXPECT_EQ(rig.routes.open_requests()[0].query, "contract_version=6") << c.name;
  }
}

TEST(InterruptedSession, OffersNothingWithoutAnOrganizationOrWithASessionLive) {
  {
    Rig rig(/*chosen=*/false);
    EXPECT_EQ(Json(rig.rt.block_on(rig.controller.interrupted_session()).to_json()).dump(), R"({"state":"none"})");
    // Without a chosen organization the answer is given before the service is asked.
    EXPECT_TRUE(rig.routes.open_requests().empty());
  }
  {
    Rig rig;
    rig.routes.open({SessionRoutes::ok(open_with(session_b))});
    // The route above would offer session_b, but a live session ends the query before any request
    // is sent.
    rig.controller.put_live(live_of(session_a));
    EXPECT_EQ(Json(rig.rt.block_on(rig.controller.interrupted_session()).to_json()).dump(), R"({"state":"none"})");
    EXPECT_TRUE(rig.routes.open_requests().empty());
    EXPECT_FALSE(rig.controller.offered_slot());
  }
  {
    // A record of another organization is neither offered nor touched.
    Rig rig;
    LiveSession other = live_of(session_a);
    // The organization is changed before the session goes live, because the record takes it from
    // the live session.
    other.organization_id = "org-2";
    rig.controller.put_live(other);
    rig.rt.block_on(rig.controller.interrupt_of(session_a, Interruption::TargetLost));
    rig.routes.open({SessionRoutes::ok(SessionRoutes::open_body())});
    EXPECT_EQ(Json(rig.rt.block_on(rig.controller.interrupted_session()).to_json()).dump(), R"({"state":"none"})");
    // The service's "no session open" would have removed a record of the chosen organization. It
    // says nothing about org-2, so this one stays.
    ASSERT_TRUE(rig.controller.interrupted_slot());
    EXPECT_EQ(rig.controller.interrupted_slot()->organization_id, "org-2");
  }
}

TEST(InterruptedSession, ASessionThatWentLiveDuringTheQueryLeavesTheOfferAlone) {
  Rig rig;
  rig.routes.open({SessionRoutes::ok(open_with(session_a))});
  (void)rig.rt.block_on(rig.controller.interrupted_session());
  // The first query must leave an offer behind, or the final check would have nothing that could
  // be wrongly replaced.
  ASSERT_TRUE(rig.controller.offered_slot());
  // The service answers another session while a start makes one live.
  rig.routes.open([&](const testkit::Request&) {
    // Runs inside the route's handler, so the session goes live after the controller has sent its
    // query and before it reads the answer. A check made only before the request would miss it.
    rig.controller.put_live(live_of(session_b));
    return SessionRoutes::ok(open_with(session_b));
  });
  EXPECT_EQ(Json(rig.rt.block_on(rig.controller.interrupted_session()).to_json()).dump(), R"({"state":"none"})");
  ASSERT_TRUE(rig.controller.offered_slot());
  // The second answer named session_b, so an offer still naming session_a shows that the late
  // answer was thrown away.
  EXPECT_EQ(rig.controller.offered_slot()->session_id, session_a);
}

// ---------------------------------------------------------------------------
// Resume

// The offer of `id` made through the service's answer.
void offer(Rig& rig, SessionController& c, const std::string& id) {
  // The offer has to come from a real query, because resume() acts on the offer slot and not on
  // the interrupted record. The fatal check below leaves this helper only; the calling test goes
  // on.
  rig.routes.open({SessionRoutes::ok(open_with(id))});
  (void)rig.rt.block_on(c.interrupted_session());
  ASSERT_TRUE(c.offered_slot());
}

TEST(Resume, ContinuesTheOfferedSession) {
  Rig rig;
  interrupt(rig, rig.controller, session_a, Interruption::AppSwitch);
  offer(rig, rig.controller, session_a);
  // The first answer is a 503 and the second a success, so the resume succeeds only if it tries
  // again.
  rig.routes.resume(session_a, {Response{.status = 503}, SessionRoutes::created(SessionRoutes::body(session_a))});
  log::ScopedCapture logs;
  EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Started));
  ASSERT_TRUE(rig.controller.live());
  EXPECT_EQ(rig.controller.live()->session_id, session_a);
  EXPECT_FALSE(rig.controller.interrupted_slot());
  EXPECT_FALSE(rig.controller.offered_slot());
  // Still held, but now because the session is live: the record and the offer were both used up by
  // the resume.
  EXPECT_TRUE(rig.controller.holds_session());
  // One retry with the same key; the body holds exactly its four keys.
  const auto requests = rig.routes.resume_requests(session_a);
  ASSERT_EQ(requests.size(), 2u);
  // Equal bodies mean an equal idempotency key, which lets the service recognise the second
  // request as the same resume and not a new one.
  EXPECT_EQ(requests[0].body, requests[1].body);
  const Json body = Json::parse(requests[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, _] : body.items()) keys.push_back(k);
  // The names come out in alphabetical order because nlohmann's plain json sorts its keys, not
  // because of the order in which they were sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"app_id", "contract_version", "idempotency_key", "platform"}));
  EXPECT_EQ(body["app_id"], "call");
  EXPECT_EQ(body["contract_version"], 6);
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["idempotency_key"].get<std::string>().size(), 43u);
  EXPECT_TRUE(logs->contains("session: the session SessAAAAAAAAAAAAAAAAA1 continues at epoch 1"));
}

// Each block has its own rig, so no offer, record or route carries over from one failure to the
// next.
TEST(Resume, AnswersEachWayItCanFail) {
  {
    // Nothing offered.
    Rig rig;
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Failed));
    // With nothing offered there is no session to name, so the resume fails without a request.
    EXPECT_TRUE(rig.routes.resume_requests(session_a).empty());
  }
  {
    // The session closed at the service: "gone", then nothing is offered.
    Rig rig;
    interrupt(rig, rig.controller, session_a, Interruption::Suspended);
    offer(rig, rig.controller, session_a);
    // The 409 says that the session has closed. The resume then clears the record, the offer and
    // the held state, where other failures keep the offer for another try.
    rig.routes.resume(session_a, {Response{.status = 409}});
    log::ScopedCapture logs;
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Gone));
    EXPECT_TRUE(logs->contains("session: the session offered closed already"));
    EXPECT_FALSE(rig.controller.interrupted_slot());
    EXPECT_FALSE(rig.controller.offered_slot());
    EXPECT_FALSE(rig.controller.holds_session());
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Failed));
    // Still the one request from the first resume: the second found no offer and did not reach the
    // service.
    EXPECT_EQ(rig.routes.resume_requests(session_a).size(), 1u);
  }
  {
    // The continuation names another session: nothing goes live, nothing closes.
    Rig rig;
    // Offered without a local record, as after a restart. The resume needs the offer alone.
    offer(rig, rig.controller, session_a);
    rig.routes.resume(session_a, {SessionRoutes::created(SessionRoutes::body(session_b))});
    log::ScopedCapture logs;
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Failed));
    EXPECT_EQ(warnings_of(*logs, session_log_target),
              std::vector<std::string>{"session: the continuation answered another session"});
    EXPECT_FALSE(rig.controller.live());
    // The session that was wrongly answered is not this program's to end, so no close is sent for
    // it.
    EXPECT_TRUE(rig.routes.close_requests().empty());
    EXPECT_EQ(rig.turn_count(), 0u);
  }
  {
    // The offer is of another organization than the one chosen now.
    Rig rig;
    offer(rig, rig.controller, session_a);
    // Changed after the offer was made, so the resume has to compare the offer's organization with
    // the one chosen now, before it sends anything.
    rig.choose({"org-2"}, 0);
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Failed));
    EXPECT_TRUE(rig.routes.resume_requests(session_a).empty());
  }
  {
    // The organization changes while the service answers: nothing goes live,
    // the session stays open and offered.
    Rig rig;
    offer(rig, rig.controller, session_a);
    // The route is set directly so that its handler can switch the organization while the request
    // is under way. The answer itself is a good one, so the failure comes from checking the
    // organization again afterwards.
    rig.kit.route("POST", rig.routes.sessions_path() + "/" + session_a + "/resume", [&](const testkit::Request&) {
      rig.choose({"org-2"}, 0);
      return SessionRoutes::created(SessionRoutes::body(session_a));
    });
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::Failed));
    EXPECT_FALSE(rig.controller.live());
    EXPECT_EQ(rig.turn_count(), 0u);
    EXPECT_TRUE(rig.routes.close_requests().empty());
    EXPECT_TRUE(rig.controller.offered_slot());
  }
  {
    // A precondition's own answer.
    Rig rig;
    offer(rig, rig.controller, session_a);
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("unknown-app")).state, S::Failed);
    // With no process running, the known app "call" fails differently from an unknown one. That
    // this answer is AppNotRunning and not Failed also shows that the offer survived the first
    // attempt.
    rig.audio.processes->set({});
    EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::AppNotRunning));
    EXPECT_TRUE(rig.routes.resume_requests(session_a).empty());
  }
}

TEST(Resume, ACaptureThatDoesNotStartKeepsTheOffer) {
  Rig rig;
  interrupt(rig, rig.controller, session_a, Interruption::TargetLost);
  offer(rig, rig.controller, session_a);
  // Makes the next capture start fail, which happens after the preconditions have passed.
  rig.audio.capture->fail_next(StartError{capture::CaptureError::of(capture::CaptureError::Kind::NoMicrophone)});
  rig.routes.resume(session_a, {});
  EXPECT_EQ(rig.rt.block_on(rig.controller.resume("call")), SessionStart::of(S::NoMicrophone));
  EXPECT_FALSE(rig.controller.live());
  ASSERT_TRUE(rig.controller.interrupted_slot());
  EXPECT_TRUE(rig.controller.holds_session());
  // Closing here would lose the session over a local fault. It stays open at the service, so it
  // can be offered again.
  EXPECT_TRUE(rig.routes.close_requests().empty());
  // The next look offers the same session again.
  rig.routes.open({SessionRoutes::ok(open_with(session_a))});
  const auto again = rig.rt.block_on(rig.controller.interrupted_session());
  // The reason is still the first interruption's, TargetLost: the failed resume did not replace
  // the record.
  EXPECT_EQ(again.interruption, Interruption::TargetLost);
  ASSERT_TRUE(rig.controller.offered_slot());
  EXPECT_EQ(rig.controller.offered_slot()->session_id, session_a);
}

TEST(Resume, TheNextTurnComesAfterEveryBufferedTurn) {
  // The buffer's key protection is state of the whole process, so it is reset before and after the
  // test. The key is kept in a vault in memory.
  buffer::protection::testing::reset();
  buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
  const fs::path root = buffer::test::make_temp_folder() / "buffer";
  struct Case {
    // The turns already in the folder, the number the service would continue at, and the number
    // the resumed session must use.
    std::vector<std::uint64_t> buffered;
    std::uint64_t service_next;
    std::uint64_t next;
  };
  // The next turn is the larger of the service's number and the highest buffered turn plus one.
  // Turns 7 and 8 against 6 give 9. An empty buffer gives 6. Turn 3 would give 4, so the service's
  // 6 stands.
  for (const Case& c : std::vector<Case>{{{7, 8}, 6, 9}, {{}, 6, 6}, {{3}, 6, 6}}) {
    Rig rig;
    SessionPorts ports = rig.ports();
    // The folder has to be in the ports before the controller is built, so the test makes its own
    // controller and leaves the rig's unused.
    ports.buffer_folder = root;
    SessionController controller(std::move(ports));
    // Opened for the same session id and root that the controller will use, so the turns written
    // here are the ones its resume finds.
    auto folder = buffer::SessionBuffer::of(root, live_of(session_a));
    ASSERT_TRUE(folder);
    for (std::uint64_t turn : c.buffered) {
      ASSERT_TRUE(folder->create(turn, buffer::Channel::Rep, buffer::test::packets(2), 0));
    }
    offer(rig, controller, session_a);
    Json body = SessionRoutes::body(session_a);
    body["next_turn_number"] = c.service_next;
    rig.routes.resume(session_a, {SessionRoutes::created(body)});
    EXPECT_EQ(rig.rt.block_on(controller.resume("call")), SessionStart::of(S::Started));
    ASSERT_EQ(rig.turn_count(), 1u);
    // The turn task and the controller must agree on the number: the task numbers the new turns
    // from it, and an end without the task's answer falls back on the session's.
    EXPECT_EQ(rig.turn(0)->spec.live.next_turn, c.next);
    ASSERT_TRUE(controller.live());
    EXPECT_EQ(controller.live()->next_turn, c.next);
    // Ended before the folder is removed, so the session is not live while its buffer disappears.
    rig.rt.block_on(controller.end());
    std::error_code ec;
    // All cases share one root. Without this, turns 7 and 8 of the first case would still be there
    // for the second, which expects an empty buffer. The error code keeps a failed removal from
    // throwing.
    fs::remove_all(root, ec);
  }
  // Removes the temporary folder around the root, which the loop leaves in place.
  fs::remove_all(root.parent_path());
  buffer::protection::testing::reset();
}

}  // namespace
}  // namespace session_test
