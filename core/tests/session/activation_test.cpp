// The activation at the service: the request body, the one retry with the
// same idempotency key, the statuses and refusals, and every rule of the
// activation answer. A malformed answer never gives a live session.
#include "fixture.hpp"

#include "base/src/json.hpp"

namespace session_test {
namespace {

using nlohmann::json;

// Runs a whole start and keeps only the state's name. A start that succeeds leaves its session
// live in the rig, so a test that starts again clears it first.
std::string start_state(Rig& rig) { return std::string(to_text(rig.start(Rig::input()).state)); }

// One change to an otherwise valid answer, so that a failing case points at a single rule.
struct BodyCase {
  std::string name;
  std::function<void(json&)> edit;
  bool starts;
};

TEST(Activation, EveryValueOfTheAnswerIsCheckedAtItsBounds) {
  // The key is held as a bare pointer, which is fine for the string literals used here; the value
  // is copied into the closure.
  auto set = [](const char* key, json value) { return [key, value](json& b) { b[key] = value; }; };
  const std::vector<BodyCase> cases{
      {"valid", [](json&) {}, true},
      {"heartbeat 1000", set("heartbeat_interval_ms", 1000), true},
      {"heartbeat 60000", set("heartbeat_interval_ms", 60000), true},
      {"heartbeat 999", set("heartbeat_interval_ms", 999), false},
      {"heartbeat 60001", set("heartbeat_interval_ms", 60001), false},
      {"inactivity 86400000", set("inactivity_ceiling_ms", 86400000), true},
      {"inactivity 86400001", set("inactivity_ceiling_ms", 86400001), false},
      {"inactivity 999", set("inactivity_ceiling_ms", 999), false},
      {"pass wait 1000", set("pass_wait_ms", 1000), true},
      {"pass wait 86400001", set("pass_wait_ms", 86400001), false},
      {"pass wait 999", set("pass_wait_ms", 999), false},
      {"health 600000", set("capture_health_threshold_ms", 600000), true},
      {"health 600001", set("capture_health_threshold_ms", 600001), false},
      {"health 999", set("capture_health_threshold_ms", 999), false},
      {"session time 0", set("session_time_ms", 0), true},
      {"epoch 0", set("epoch", 0), false},
      {"epoch 4294967295", set("epoch", 4294967295u), true},
      {"epoch 4294967296", set("epoch", 4294967296u), false},
      {"next turn 0", set("next_turn_number", 0), false},
      {"next turn u64 max", set("next_turn_number", std::numeric_limits<std::uint64_t>::max()), true},
      {"negative number", set("session_time_ms", -1), false},
      {"float number", set("heartbeat_interval_ms", 5000.0), false},
      {"number as text", set("epoch", "1"), false},
      {"session id 21", set("session_id", std::string(21, 'a')), false},
      {"session id 23", set("session_id", std::string(23, 'a')), false},
      {"session id with +", set("session_id", "SessAAAAAAAAAAAAAAAA+1"), false},
      {"session id with /", set("session_id", "SessAAAAAAAAAAAAAAAA/1"), false},
      {"session id - and _", set("session_id", "Sess-_AAAAAAAAAAAAAAA1"), true},
      {"session id not text", set("session_id", 22), false},
      {"column generic", set("column_template", "generic"), true},
      {"column other", set("column_template", "board"), false},
      {"column null", set("column_template", nullptr), false},
      {"extra key", set("extra", 1), false},
      {"missing key", [](json& b) { b.erase("pass_wait_ms"); }, false},
      {"not an object", [](json& b) { b = json::array({1}); }, false},
  };
  Rig rig;
  for (const auto& c : cases) {
    // A fresh body for each case, or the edits would pile up and later cases would fail for an
    // earlier reason.
    json body = SessionRoutes::body();
    c.edit(body);
    rig.routes.activation({SessionRoutes::created(body)});
    EXPECT_EQ(start_state(rig), c.starts ? "started" : "failed") << c.name;
    EXPECT_EQ(rig.controller.live().has_value(), c.starts) << c.name;
    // The rig is shared by the cases, so a session left live here would make the next refused case
    // find one.
    rig.controller.put_live(std::nullopt);
  }
}

TEST(Activation, TextThatIsNotAReadableBodyNeverGivesALiveSession) {
  const std::string valid = SessionRoutes::body().dump();
  // In the first case substr(1) drops the opening brace of the valid body, so epoch stands in the
  // text twice. A reader that quietly keeps one of the two values would accept it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"repeated key", R"({"epoch":1,)" + valid.substr(1)},
      {"trailing content", valid + " {}"},
      {"not JSON", "session"},
      {"empty", ""},
  };
  Rig rig;
  for (const auto& [name, text] : cases) {
    // Sent as raw text, since a json value could hold neither the repeated key nor the trailing
    // content.
    rig.routes.activation({SessionRoutes::created_text(text)});
    // These answers arrive whole and cannot be read, which is a failure; an answer that breaks off
    // on the way counts as unreachable instead.
    EXPECT_EQ(start_state(rig), "failed") << name;
    EXPECT_FALSE(rig.controller.live()) << name;
    EXPECT_EQ(rig.turn_count(), 0u) << name;  // no turn task for a session that never went live
  }
}

TEST(Activation, AnUnansweredAttemptIsRetriedOnceWithTheSameKey) {
  Rig rig;
  // The 503 counts as no answer, so the second response is used up by the retry within the same
  // start.
  rig.routes.activation({Response{.status = 503}, SessionRoutes::created(SessionRoutes::body())});
  EXPECT_EQ(start_state(rig), "started");
  auto asked = rig.routes.activations();
  ASSERT_EQ(asked.size(), 2u);
  const json first = json::parse(asked[0].body), second = json::parse(asked[1].body);
  // The whole bodies are compared, not just the keys: the retry has to be the same request for the
  // key to mean anything.
  EXPECT_EQ(first, second);
  const std::string key = first["idempotency_key"].get<std::string>();
  EXPECT_EQ(key.size(), 43u);
  // Finding no other character also rules out padding with an equals sign.
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // A fresh start makes a fresh key.
  rig.controller.put_live(std::nullopt);
  rig.routes.activation({SessionRoutes::created(SessionRoutes::body())});
  EXPECT_EQ(start_state(rig), "started");
  asked = rig.routes.activations();
  // The record of requests runs on across starts: two from the first and one from this one.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_NE(json::parse(asked[2].body)["idempotency_key"], key);
}

TEST(Activation, ABodyThatBreaksOffCountsAsUnansweredAndTwoMisesAnswerUnreachable) {
  Rig rig;
  Response cut = SessionRoutes::created(SessionRoutes::body());
  // The status arrives but the body stops after 10 bytes, so whether a session was made cannot be
  // read from it.
  cut.cut_after = 10;
  rig.routes.activation({cut, SessionRoutes::created(SessionRoutes::body())});
  EXPECT_EQ(start_state(rig), "started");
  EXPECT_EQ(rig.routes.activations().size(), 2u);

  rig.controller.put_live(std::nullopt);
  rig.routes.activation({Response{.status = 500}, cut});
  EXPECT_EQ(start_state(rig), "unreachable");
  // One response is set up, yet the total below shows that this start asked twice as well.
  rig.routes.activation({Response{.status = 502}});
  EXPECT_EQ(start_state(rig), "unreachable");
  // Three starts with two attempts each make six.
  EXPECT_EQ(rig.routes.activations().size(), 6u);  // never a third attempt
  EXPECT_FALSE(rig.controller.live());
}

// The second attempt is the last: a connection dropped under it is not
// followed by a third send of the same key.
TEST(Activation, AnAttemptDroppedAfterA500IsTheLastOne) {
  Rig rig;
  rig.routes.activation({Response{.status = 500}, Response{.drop = true}});
  EXPECT_EQ(start_state(rig), "unreachable");
  const auto asked = rig.routes.activations();
  // A client that repeats a request by itself when the connection drops would show up here as a
  // third entry.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(json::parse(asked[0].body)["idempotency_key"], json::parse(asked[1].body)["idempotency_key"]);
  EXPECT_FALSE(rig.controller.live());
}

TEST(Activation, StatusesAndRefusalsOfAStart) {
  auto refusal = [](const char* reason) {
    return Response{.status = 403, .headers = {{"content-type", "application/json"}},
                    .body = std::string(R"({"reason":")") + reason + "\"}"};
  };
  // A start is refused only for the four reasons passed on below; other reasons, and a 403 without
  // a body, are plain failures. The first case shows that a valid body does not help when the
  // status is 200.
  const std::vector<std::pair<Response, std::string>> cases{
      {Response{.status = 200, .body = SessionRoutes::body().dump()}, R"({"state":"failed"})"},
      {Response{.status = 404}, R"({"state":"failed"})"},
      {Response{.status = 409}, R"({"state":"failed"})"},
      {Response{.status = 400}, R"({"state":"failed"})"},
      {refusal("suspended"), R"({"state":"refused","reason":"suspended"})"},
      {refusal("folder_required"), R"({"state":"refused","reason":"folder_required"})"},
      {refusal("no_indexed_document"), R"({"state":"refused","reason":"no_indexed_document"})"},
      {refusal("contract_version_outside_window"), R"({"state":"refused","reason":"contract_version_outside_window"})"},
      {refusal("transcript_download_off"), R"({"state":"failed"})"},
      {refusal("access_removed"), R"({"state":"failed"})"},
      {Response{.status = 403}, R"({"state":"failed"})"},
  };
  Rig rig;
  for (const auto& [response, answer] : cases) {
    rig.routes.activation({response});
    // Taken before each start because the record keeps growing over the cases. Each of these
    // statuses is a final answer, so exactly one request may be added, unlike the 5xx answers
    // above.
    const std::size_t before = rig.routes.activations().size();
    EXPECT_EQ(tesk::json::dump_compact(rig.start(Rig::input()).to_json()), answer) << response.status << response.body;
    EXPECT_EQ(rig.routes.activations().size(), before + 1) << response.status;  // no retry
    EXPECT_FALSE(rig.controller.live());
  }
}

TEST(Activation, AResumeAnswersGoneFor404And409AndFailedForEveryRefusal) {
  Rig rig;
  const rest::Segments route{"organizations", "org-1", "sessions"};
  // Asks the controller directly, with true marking a resume. Success carries no state, so the
  // word body stands for it.
  auto ask = [&](Response r) {
    rig.routes.activation({std::move(r)});
    auto asking = rig.controller.ask(route, ActivationRequest{"key", "call"}, true);
    auto out = rig.rt.block_on(std::move(asking));
    return out ? std::string("body") : std::string(to_text(out.error().state));
  };
  EXPECT_EQ(ask(Response{.status = 404}), "gone");
  EXPECT_EQ(ask(Response{.status = 409}), "gone");
  // The same reason makes a start answer refused; a resume does not pass it on.
  EXPECT_EQ(ask(Response{.status = 403, .body = R"({"reason":"suspended"})"}), "failed");
  EXPECT_EQ(ask(Response{.status = 200}), "failed");
  EXPECT_EQ(ask(SessionRoutes::created(SessionRoutes::body())), "body");
}

TEST(Activation, TheRequestBodyKeysGoOutInByteOrder) {
  // The fields are given in another order than the keys come out, so the sorting is visible. An
  // empty FolderChoice is written as a null folder_id, while a request with no choice at all, as
  // below, leaves the key out.
  ActivationRequest request{"K", "call", crm::CrmRecord{contract::CrmSystem::Pipedrive, "42"},
                            contract::ColumnTemplate::Generic, FolderChoice{}, "hello there"};
  EXPECT_EQ(tesk::json::dump_compact(request.to_json()),
            R"({"app_id":"call","column_template":"generic","contract_version":6,)"
            R"("crm_record":{"crm_system":"pipedrive","external_id":"42"},"folder_id":null,)"
            R"("idempotency_key":"K","meeting_context":"hello there","platform":"macos"})");
  ActivationRequest bare{"K", "call"};
  bare.meeting_context = " \n\t ";  // no word: left out
  EXPECT_EQ(tesk::json::dump_compact(bare.to_json()),
            R"({"app_id":"call","contract_version":6,"idempotency_key":"K","platform":"macos"})");
}

TEST(Activation, TheNextTurnNeverReusesOneLeftInTheBuffer) {
  auto body = ActivationBody::read(SessionRoutes::body().dump());
  ASSERT_TRUE(body) << body.error();
  body->next_turn_number = 5;
  EXPECT_EQ(body->live_session("o").next_turn, 5u);
  // The second argument is the highest turn left behind: after 9 the next is 10, although the
  // answer said 5. With 3 left behind the answer's 5 is already higher and stands.
  EXPECT_EQ(body->live_session("o", 9).next_turn, 10u);
  EXPECT_EQ(body->live_session("o", 3).next_turn, 5u);
  // Adding one to the largest number would wrap to 0, so the value stays where it is.
  EXPECT_EQ(body->live_session("o", std::numeric_limits<std::uint64_t>::max()).next_turn,
            std::numeric_limits<std::uint64_t>::max());
  // Two different values, so that swapping the two times on the way into the live session would be
  // noticed.
  body->session_time_ms = 1500;
  body->heartbeat_interval_ms = 2500;
  const auto live = body->live_session("org-9");
  EXPECT_EQ(live.organization_id, "org-9");
  EXPECT_EQ(live.session_id, "SessAAAAAAAAAAAAAAAAA1");
  EXPECT_EQ(live.session_time, std::chrono::milliseconds(1500));
  EXPECT_EQ(live.heartbeat_interval, std::chrono::milliseconds(2500));
  EXPECT_EQ(live.epoch, 1u);
}

}  // namespace
}  // namespace session_test
