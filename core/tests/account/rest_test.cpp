// The authenticated REST client against the loopback service kit.
#include <regex>

#include "account_fixture.hpp"
#include "base/src/log.hpp"
#include "core/src/organization.hpp"

namespace account_test {
namespace {

using tesk::RequestError;
using tesk::contract::RefusalReason;
using tesk::rest::Client;
using tesk::rest::Sent;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// Sends real requests through the REST client to a loopback kit and checks both ends: the value or
// error the caller gets, and the requests the kit recorded. The kit answers from routes a test has
// set, the fake sign-in supplies the token and the origin and notes the refusals it is told of,
// and the client draws on that sign-in for its calls. A test sets routes or failures first, runs
// the client's task to its end on the runtime, and only then reads the kit's record, the fake's
// refusals or the captured log lines.
class RestTest : public ::testing::Test {
 protected:
  RestTest() : sign_in(std::make_shared<FakeSignIn>(kit)), client(sign_in) {}

  // Blocks the test thread until the client's task has ended, so what the kit and the fake noted
  // for this request can be read right after. Without a body argument the optional is empty and
  // the request carries no JSON.
  Sent send(std::string method, tesk::rest::Segments segments, std::optional<nlohmann::json> body = {}) {
    return rt.block_on(client.send(std::move(method), std::move(segments), std::move(body)));
  }

  tesk::Runtime rt{2};  // first, so it outlives the client that its tasks await
  // Members are built in this order: the fake is made from the kit and the client from the fake,
  // so moving one up would hand over an object not yet constructed.
  ServiceKit kit;
  std::shared_ptr<FakeSignIn> sign_in;
  Client client;
};

TEST_F(RestTest, RefusalBodiesMapToTheirErrors) {
  struct Case {
    std::string body;
    RequestError expected;
  };
  // Unknown extra keys are allowed, so the row with "detail" and "code" still gives Suspended. A
  // repeated "reason" fails even though both values agree, and so does text after the closing
  // brace; a parser that kept the last duplicate, or stopped at the end of the object, would
  // accept those two rows.
  const std::vector<Case> cases = {
      {"", RequestError::forbidden()},
      {"{}", RequestError::failed()},
      {R"({"reason":"suspended"})", RequestError::refused(RefusalReason::Suspended)},
      {R"({"reason":"folder_required"})", RequestError::refused(RefusalReason::FolderRequired)},
      {R"({"reason":"access_removed"})", RequestError::access_removed()},
      {R"({"reason":"not_a_reason"})", RequestError::failed()},
      {R"({"reason":"suspended","detail":{"x":[1,2]},"code":7})", RequestError::refused(RefusalReason::Suspended)},
      {R"({"reason":"suspended","reason":"suspended"})", RequestError::failed()},
      {R"({"reason":"suspended"} x)", RequestError::failed()},
      {R"({"reason":3})", RequestError::failed()},
      {"not json", RequestError::failed()},
      {R"(["suspended"])", RequestError::failed()},
  };
  for (const auto& c : cases) {
    // Setting the same route again replaces its answer, so the status stays 403 and the body alone
    // picks the error.
    kit.route("GET", "/refusal", Response{.status = 403, .body = c.body});
    auto r = send("GET", {"refusal"});
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body << " gave " << tesk::to_text(r.error());
  }
  // None of these bodies may reach the sign-in as a refusal; the sign_in_revoked test below shows
  // one that does.
  EXPECT_TRUE(sign_in->refused().empty());
}

TEST_F(RestTest, TextFormsOfTheErrors) {
  EXPECT_EQ(tesk::to_text(RequestError::unreachable()), "Unreachable");
  EXPECT_EQ(tesk::to_text(RequestError::failed()), "Failed");
  EXPECT_EQ(tesk::to_text(RequestError::revoked()), "Revoked");
  EXPECT_EQ(tesk::to_text(RequestError::access_removed()), "AccessRemoved");
  EXPECT_EQ(tesk::to_text(RequestError::forbidden()), "Forbidden");
  EXPECT_EQ(tesk::to_text(RequestError::refused(RefusalReason::Suspended)), "Refused(Suspended)");
  EXPECT_EQ(tesk::to_text(RequestError::refused(RefusalReason::ContractVersionOutsideWindow)),
            "Refused(ContractVersionOutsideWindow)");
  // The log's form drops the reason: Refused here, against Refused(Suspended) from to_text.
  EXPECT_EQ(tesk::log::error_variant(RequestError::refused(RefusalReason::Suspended)), "Refused");
}

TEST_F(RestTest, RevokedSignInIsEndedBeforeTheCallerHearsOfIt) {
  kit.route("GET", "/x", Response{.status = 403, .body = R"({"reason":"sign_in_revoked"})"});
  auto r = send("GET", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RequestError::revoked());
  // The fake's refuse takes a while; it has finished when the call returns.
  EXPECT_EQ(sign_in->refused(), std::vector<RefusalReason>{RefusalReason::SignInRevoked});
}

TEST_F(RestTest, ABrokenOffRefusalAndServerErrorsAreUnreachable) {
  // The body breaks off early, so no reason can be read. That counts as unreachable, unlike a body
  // that arrives whole but makes no sense, which gives failed.
  kit.route("GET", "/cut", Response{.status = 403, .body = R"({"reason":"suspended"})", .cut_after = 5});
  auto cut = send("GET", {"cut"});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), RequestError::unreachable());

  // The capture starts after the cut request, so it holds the loop's three answers and nothing
  // else; index 1 below is therefore the second status, 503.
  tesk::log::ScopedCapture capture;
  for (unsigned status : {500u, 503u, 599u}) {
    kit.route("GET", "/down", Response{.status = status, .body = "{}"});
    auto r = send("GET", {"down"});
    ASSERT_FALSE(r.has_value()) << status;
    EXPECT_EQ(r.error(), RequestError::unreachable()) << status;
  }
  const auto lines = capture->messages("tesk_lib::organization");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(service: GET answered 503 in \d+ ms over ipv4)"))) << lines[1];
}

TEST_F(RestTest, OtherStatusesReachTheCallerAndRedirectsAreNotFollowed) {
  kit.route("GET", "/elsewhere", Response{.status = 200, .body = "{}"});
  // 401 and 404 come back as values for the caller to judge. 600 is the first number past the 500
  // to 599 range that becomes unreachable, so it checks the upper bound.
  for (unsigned status : {200u, 201u, 204u, 302u, 401u, 404u, 409u, 600u}) {
    Response answer{.status = status, .body = status == 204 ? "" : R"({"n":1})"};
    // The target is a route that exists, so a client that followed the redirect would succeed and
    // show up as a second request.
    if (status == 302) answer.headers = {{"location", kit.origin() + "/elsewhere"}};
    kit.route("POST", "/any", answer);
    const auto before = kit.requests().size();
    auto r = rt.block_on(client.send("POST", {"any"}));
    ASSERT_TRUE(r.has_value()) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(kit.requests().size(), before + 1) << status;  // nothing followed
  }
  for (const auto& req : kit.requests()) EXPECT_NE(req.path, "/elsewhere");
}

TEST_F(RestTest, TokenAndSettingsFailuresSendNothing) {
  struct Case {
    std::optional<TokenFailure> token;
    std::optional<SettingsFailure> settings;
    RequestError expected;
  };
  // Each row fails one of the two things the client needs from the sign-in before it can send: the
  // token or the settings. SignedOut and Failed both come out as failed, so the caller can't tell
  // them apart by the error.
  const std::vector<Case> cases = {
      {TokenFailure::SignedOut, {}, RequestError::failed()},
      {TokenFailure::Revoked, {}, RequestError::revoked()},
      {TokenFailure::Unreachable, {}, RequestError::unreachable()},
      {TokenFailure::Failed, {}, RequestError::failed()},
      {{}, SettingsFailure::Unreachable, RequestError::unreachable()},
      {{}, SettingsFailure::Invalid, RequestError::failed()},
  };
  tesk::log::ScopedCapture capture;
  for (const auto& c : cases) {
    sign_in->token_failure = c.token;
    sign_in->settings_failure = c.settings;
    auto sent = send("GET", {"organizations"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), c.expected);
    auto endpoint = rt.block_on(client.endpoint({"organizations"}));
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error(), c.expected);
    auto raw = rt.block_on(client.send_raw("PUT", {"file"}, "bytes", 1s));
    ASSERT_FALSE(raw.has_value());
  }
  EXPECT_EQ(kit.requests().size(), 0u);
  // Stricter than the request count: a connection opened and dropped without a request would show
  // here.
  EXPECT_EQ(kit.connections(), 0u);
  EXPECT_TRUE(capture->messages("tesk_lib::organization").empty());
  // A revoked renewal has already signed out: no second sign-out here.
  EXPECT_TRUE(sign_in->refused().empty());
}

TEST_F(RestTest, SegmentsStayWholeAndDotSegmentsRefuseTheRequest) {
  kit.fallback([](const Request&) { return Response{.status = 200}; });
  ASSERT_TRUE(send("GET", {"organizations", "a/b", "100%", "x y"}).has_value());
  ASSERT_TRUE(send("GET", {}).has_value());
  // An origin that carries a path has it replaced, not extended.
  auto with_path = *tesk::url::parse(kit.origin() + "/base/dir/");
  sign_in->set_origin(with_path);
  ASSERT_TRUE(send("GET", {"sessions"}).has_value());
  auto requests = kit.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/organizations/a%2Fb/100%25/x%20y");
  EXPECT_EQ(requests[1].target, "/");
  EXPECT_EQ(requests[2].target, "/sessions");

  // The last two rows are dot segments in percent-encoded form. URL parsers treat %2e as a dot, so
  // "organizations", "..", "membership" could otherwise resolve to /membership, another resource
  // than the one named.
  for (std::string bad : {"..", ".", "", "%2e%2E", ".%2e"}) {
    auto r = send("GET", {"organizations", bad, "membership"});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), RequestError::failed()) << bad;
    auto e = rt.block_on(client.endpoint({bad}));
    ASSERT_FALSE(e.has_value());
  }
  EXPECT_EQ(kit.requests().size(), 3u);
}

TEST_F(RestTest, RequestsCarryTheTokenTheirBodyAndTheirQuery) {
  kit.fallback([](const Request&) { return Response{.status = 200, .body = R"({"ok":true})"}; });
  // The keys are given as b, a but arrive as a, b, because nlohmann::json keeps object keys
  // sorted.
  ASSERT_TRUE(send("POST", {"sessions"}, nlohmann::json{{"b", 2}, {"a", "é"}}).has_value());
  ASSERT_TRUE(rt.block_on(client.send_reading_refusal("POST", {"sessions"}, nlohmann::json{{"b", 2}, {"a", "é"}}))
                  .has_value());
  ASSERT_TRUE(rt.block_on(client.send_with_query("GET", {"documents", "readiness"},
                                                 {{"contract_version", "6"}, {"folder", "a b&c=d/é"}}))
                  .has_value());
  ASSERT_TRUE(rt.block_on(client.send_with_query("GET", {"sessions"}, {})).has_value());
  ASSERT_TRUE(send("GET", {"sessions"}).has_value());
  // The length is given because the bytes start with a NUL; without it the string would end up
  // empty.
  ASSERT_TRUE(rt.block_on(client.send_raw("PUT", {"upload"}, std::string("\x00\x01\xff", 3), 5s)).has_value());
  ASSERT_TRUE(rt.block_on(client.send_with_timeout("POST", {"support"}, nlohmann::json{{"k", 1}}, 5s)).has_value());

  auto r = kit.requests();
  ASSERT_EQ(r.size(), 7u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    // The fake numbers its tokens, so request 0 must carry token-1 and request 6 token-7. A client
    // that kept a token between calls would repeat a number.
    EXPECT_EQ(r[i].header("authorization"), "Bearer token-" + std::to_string(i + 1)) << i;  // renewed every call
  }
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].header("content-type"), "application/json");
  EXPECT_EQ(r[0].body, R"({"a":"é","b":2})");
  // send and send_reading_refusal send the same request.
  EXPECT_EQ(r[1].method, r[0].method);
  EXPECT_EQ(r[1].target, r[0].target);
  EXPECT_EQ(r[1].body, r[0].body);
  // Query values are form-encoded: the space becomes a plus sign, where a path segment gets %20.
  // The &, = and / are escaped so that they stay inside the value of "folder".
  EXPECT_EQ(r[2].target, "/documents/readiness?contract_version=6&folder=a+b%26c%3Dd%2F%C3%A9");
  EXPECT_FALSE(r[2].header("content-type").has_value());
  // An empty query list sends what send without a body sends.
  EXPECT_EQ(r[3].target, r[4].target);
  EXPECT_EQ(r[3].body, "");
  EXPECT_FALSE(r[3].header("content-type").has_value());
  EXPECT_EQ(r[5].method, "PUT");
  EXPECT_EQ(r[5].header("content-type"), "application/octet-stream");
  EXPECT_EQ(r[5].body, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(r[6].header("content-type"), "application/json");
  EXPECT_EQ(r[6].body, R"({"k":1})");
}

TEST_F(RestTest, OwnTimeOutsReplaceTheSharedOne) {
  // The answer waits far longer than the request's own time-out allows.
  kit.route("POST", "/slow", Response{.status = 200, .body = "{}", .delay = 3s});
  // If the 100ms were ignored in favour of a limit above 3 s, the 200 would arrive and the next
  // assertion would fail.
  auto timed = rt.block_on(client.send_with_timeout("POST", {"slow"}, nlohmann::json::object(), 100ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error(), RequestError::unreachable());
  auto raw = rt.block_on(client.send_raw("POST", {"slow"}, "x", 100ms));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), RequestError::unreachable());
}

TEST_F(RestTest, ReadJsonTellsABrokenBodyFromAMalformedOne) {
  kit.route("GET", "/cut", Response{.status = 200, .body = R"({"organizations":[]})", .cut_after = 4});
  kit.route("GET", "/bad", Response{.status = 200, .body = R"({"organizations":[1]})"});
  kit.route("GET", "/good", Response{.status = 200, .body = R"({"organizations":[]})"});
  // The status arrives before the body is read, so send succeeds for all three paths and the
  // failure shows only in read_json: unreachable when the body breaks off, failed when it is
  // complete but 1 is not an organization.
  auto read = [&](const char* path) {
    auto answer = send("GET", {path});
    EXPECT_TRUE(answer.has_value());
    return tesk::OrganizationController::read_json(*answer, tesk::organization::read_list_body);
  };
  auto cut = read("cut");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), RequestError::unreachable());
  auto bad = read("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), RequestError::failed());
  auto good = read("good");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->empty());

  struct Pair {
    int a = 0;
  };
  auto answer = send("GET", {"good"});
  auto as_json = tesk::rest::read_json<nlohmann::json>(*answer);
  ASSERT_TRUE(as_json.has_value());
  EXPECT_TRUE((*as_json)["organizations"].is_array());
}

TEST_F(RestTest, OneLinePerAnswer) {
  tesk::log::ScopedCapture capture;
  kit.route("POST", "/made", Response{.status = 201, .body = "{}"});
  ASSERT_TRUE(rt.block_on(client.send("POST", {"made"})).has_value());
  const auto lines = capture->messages("tesk_lib::organization");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(service: POST answered 201 in \d+ ms over ipv4)"))) << lines[0];
}

TEST(RestIpv6Test, AnIpv6PeerIsNamed) {
  tesk::Runtime rt(2);
  ServiceKit kit(ServiceKit::Options{.names = {"::1"}, .ipv6 = true});
  auto sign_in = std::make_shared<FakeSignIn>(kit);
  kit.route("GET", "/x", Response{.status = 200});
  tesk::log::ScopedCapture capture;
  // The temporary client lives until the end of the full expression, which takes in the whole
  // block_on, so it outlasts its task.
  auto r = rt.block_on(Client(sign_in).send("GET", {"x"}));
  ASSERT_TRUE(r.has_value());
  const auto lines = capture->messages("tesk_lib::organization");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(service: GET answered 200 in \d+ ms over ipv6)"))) << lines[0];
}

}  // namespace
}  // namespace account_test
