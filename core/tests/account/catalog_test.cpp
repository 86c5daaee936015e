// The recognised-apps catalogue: its checks, its body and its request.
#include "account_fixture.hpp"
#include "core/src/catalog.hpp"

namespace account_test {
namespace {

using tesk::CatalogError;
using tesk::RecognizedApp;
using tesk::catalog::catalog_problems;
using tesk::catalog::parse_recognized_apps;
using tesk::contract::CaptureScope;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// The defaults pass every check, so a case spells out only the part it wants to break.
RecognizedApp app(std::string id, std::string name = "App", std::string process = "app") {
  return {std::move(id), std::move(name), {std::move(process)}, CaptureScope::ProcessTree, false};
}

// Builds one catalogue entry as JSON text. `extra` goes in just before the closing brace, so it
// must start with a comma. The id is inserted without escaping.
std::string entry(const std::string& id, const std::string& extra = "") {
  return R"({"app_id":")" + id +
         R"(","name":"Meet","capture_identity":{"process_name":"chrome"},"capture_scope":"output_device","browser_target":true)" +
         extra + "}";
}

// Fixes the exact texts and their order: entries count from zero, and within one entry the id's
// pattern comes first, then repetition, then the name, then the process name.
TEST(CatalogProblemsTest, ProblemsInEntryOrder) {
  struct Case {
    std::vector<RecognizedApp> apps;
    std::vector<std::string> problems;
  };
  // An id that breaks the pattern still takes part in the search for repeats: of three "Bad"
  // entries, the second and third report both problems and the first only the pattern. Repeats
  // need not be neighbours, as "zoom" at 0 and 2 shows.
  const std::vector<Case> cases = {
      {{}, {}},
      {{app("zoom"), app("teams_2"), app("a")}, {}},
      {{app("x", " ")}, {}},  // a blank name counts as content
      {{app("Zoom")}, {"entry 0: app_id must match [a-z][a-z0-9_]*"}},
      {{app("zo-om")}, {"entry 0: app_id must match [a-z][a-z0-9_]*"}},
      {{app("2zoom")}, {"entry 0: app_id must match [a-z][a-z0-9_]*"}},
      {{app("")}, {"entry 0: app_id must match [a-z][a-z0-9_]*"}},
      {{app("_a")}, {"entry 0: app_id must match [a-z][a-z0-9_]*"}},
      {{app("zoom"), app("meet"), app("zoom", "")}, {"entry 2: app_id is repeated", "entry 2: name is empty"}},
      {{app("Bad"), app("Bad"), app("Bad")},
       {"entry 0: app_id must match [a-z][a-z0-9_]*", "entry 1: app_id must match [a-z][a-z0-9_]*",
        "entry 1: app_id is repeated", "entry 2: app_id must match [a-z][a-z0-9_]*", "entry 2: app_id is repeated"}},
      {{app("a", "", "")}, {"entry 0: name is empty", "entry 0: process_name is empty"}},
  };
  // The index is printed on a mismatch, since the cases carry no names.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(catalog_problems(cases[i].apps), cases[i].problems) << i;
}

TEST(CatalogBodyTest, BodiesThatReadAndBodiesThatDoNot) {
  // An empty list is a valid catalogue, unlike a body without the list.
  auto empty = parse_recognized_apps(R"({"recognized_apps":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The unknown fields "icon" in an entry and "version" at the top must be ignored, not refused.
  auto two = parse_recognized_apps(R"({"recognized_apps":[)" + entry("meet", R"(,"icon":"x")") + "," +
                                   entry("zoom") + R"(],"version":3})");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], (RecognizedApp{"meet", "Meet", {"chrome"}, CaptureScope::OutputDevice, true}));
  EXPECT_EQ((*two)[1].app_id, "zoom");

  // In order: a repeated id, a bad id, a missing browser_target, an unknown scope, a missing
  // process name, a browser_target of the wrong type, a key given twice, text after the document,
  // a list that is an object, no list, an array at the top, and an empty body. One bad entry
  // spoils the whole catalogue.
  const std::vector<std::string> malformed = {
      R"({"recognized_apps":[)" + entry("meet") + "," + entry("meet") + "]}",
      R"({"recognized_apps":[)" + entry("Meet") + "]}",
      R"({"recognized_apps":[{"app_id":"a","name":"A","capture_identity":{"process_name":"a"},"capture_scope":"process_tree"}]})",
      R"({"recognized_apps":[{"app_id":"a","name":"A","capture_identity":{"process_name":"a"},"capture_scope":"tab","browser_target":false}]})",
      R"({"recognized_apps":[{"app_id":"a","name":"A","capture_identity":{},"capture_scope":"process_tree","browser_target":false}]})",
      R"({"recognized_apps":[{"app_id":"a","name":"A","capture_identity":{"process_name":"a"},"capture_scope":"process_tree","browser_target":"no"}]})",
      R"({"recognized_apps":[{"app_id":"a","app_id":"a","name":"A","capture_identity":{"process_name":"a"},"capture_scope":"process_tree","browser_target":false}]})",
      R"({"recognized_apps":[]} [])",
      R"({"recognized_apps":{}})",
      R"({})",
      "[]",
      "",
  };
  for (const auto& body : malformed) {
    auto r = parse_recognized_apps(body);
    // Must stop the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error(), CatalogError::Malformed) << body;
  }
}

// Runs the real catalogue client against the kit, with the scripted sign-in in between. gtest
// builds a new fixture for each test, so token numbers and recorded requests start afresh.
class CatalogLoadTest : public ::testing::Test {
 protected:
  CatalogLoadTest() : sign_in(std::make_shared<FakeSignIn>(kit)), catalog(sign_in) {}
  // Blocks the test's thread until the load has finished, so its effects can be checked directly
  // afterwards.
  tesk::CatalogResult load() { return rt.block_on(catalog.load()); }

  tesk::Runtime rt{2};  // first, so it outlives the client that its tasks await
  // Declared before sign_in, whose constructor reads the kit's CA and origin; the same order keeps
  // the kit alive until the client is gone.
  ServiceKit kit;
  std::shared_ptr<FakeSignIn> sign_in;
  tesk::ServiceCatalog catalog;
};

TEST_F(CatalogLoadTest, TheRequestAndItsAnswer) {
  kit.route("POST", "/catalog", Response{.status = 200, .body = R"({"recognized_apps":[)" + entry("meet") + "]}"});
  auto apps = load();
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 1u);
  auto requests = kit.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/catalog");
  // "token-1" shows that the load asked for its token exactly once before sending.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Compared as text, so the order of the fields and the lack of spaces count too.
  EXPECT_EQ(requests[0].body, R"({"contract_version":6,"platform":"macos"})");
}

// Maps each answer of the service to one error, and checks that only a revoked sign-in is passed
// on to the sign-in port.
TEST_F(CatalogLoadTest, StatusesAndRefusals) {
  struct Case {
    Response answer;
    CatalogError expected;
  };
  const std::string valid = R"({"recognized_apps":[]})";
  // Only status 200 has its body read as a catalogue: 201 and 404 fail even with a valid one. The
  // 5xx answers and the bodies cut short count as unreachable, whatever the status line said. A
  // byte that is not UTF-8 makes the body malformed even inside an unknown field. For 403 the
  // reason decides, extra fields do no harm, and "suspended", an unknown reason or no body at all
  // end as Failed.
  const std::vector<Case> cases = {
      {{.status = 201, .body = valid}, CatalogError::Failed},
      {{.status = 204}, CatalogError::Failed},
      {{.status = 302, .headers = {{"location", "/catalog2"}}}, CatalogError::Failed},
      {{.status = 404, .body = valid}, CatalogError::Failed},
      {{.status = 401}, CatalogError::Failed},
      {{.status = 503, .body = valid}, CatalogError::Unreachable},
      {{.status = 500}, CatalogError::Unreachable},
      {{.status = 200, .body = valid, .cut_after = 3}, CatalogError::Unreachable},
      {{.status = 200, .body = "{\"recognized_apps\":[],\"x\":\"\xff\"}"}, CatalogError::Malformed},
      {{.status = 200, .body = "nope"}, CatalogError::Malformed},
      {{.status = 403, .body = R"({"reason":"contract_version_outside_window"})"}, CatalogError::OutsideWindow},
      {{.status = 403, .body = R"({"reason":"access_removed","more":1})"}, CatalogError::AccessRemoved},
      {{.status = 403, .body = R"({"reason":"suspended"})"}, CatalogError::Failed},
      {{.status = 403, .body = R"({"reason":"unknown"})"}, CatalogError::Failed},
      {{.status = 403}, CatalogError::Failed},
      {{.status = 403, .body = R"({"reason":"suspended"})", .cut_after = 2}, CatalogError::Unreachable},
  };
  for (const auto& c : cases) {
    // Sets the answer for the same path anew in every round, so each load meets its own case.
    kit.route("POST", "/catalog", c.answer);
    auto r = load();
    ASSERT_FALSE(r.has_value()) << c.answer.status << " " << c.answer.body;
    EXPECT_EQ(r.error(), c.expected) << c.answer.status << " " << c.answer.body << " gave " << variant_name(r.error());
  }
  // None of the cases so far may end the sign-in, not even the 403 with "access_removed".
  EXPECT_TRUE(sign_in->refused().empty());
  // Shows that the 302 was not followed: no request went to /catalog2.
  for (const auto& r : kit.requests()) EXPECT_EQ(r.path, "/catalog");

  kit.route("POST", "/catalog", Response{.status = 403, .body = R"({"reason":"sign_in_revoked"})"});
  auto revoked = load();
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error(), CatalogError::Revoked);
  // The fake records a refusal only after a 20 ms wait, so finding it here also proves that load
  // waited for refuse to finish.
  EXPECT_EQ(sign_in->refused(), std::vector<tesk::contract::RefusalReason>{tesk::contract::RefusalReason::SignInRevoked});
}

// A failure before the request maps to a catalogue error without any traffic. SignedOut and an
// invalid setting both end as Failed.
TEST_F(CatalogLoadTest, NoTokenOrNoSettingsSendsNothing) {
  struct Case {
    std::optional<TokenFailure> token;
    std::optional<SettingsFailure> settings;
    CatalogError expected;
  };
  const std::vector<Case> cases = {
      {TokenFailure::SignedOut, {}, CatalogError::Failed},
      {TokenFailure::Revoked, {}, CatalogError::Revoked},
      {TokenFailure::Unreachable, {}, CatalogError::Unreachable},
      {TokenFailure::Failed, {}, CatalogError::Failed},
      {{}, SettingsFailure::Unreachable, CatalogError::Unreachable},
      {{}, SettingsFailure::Invalid, CatalogError::Failed},
  };
  for (const auto& c : cases) {
    // Both fields are assigned in every round, which also clears what the previous case had set.
    sign_in->token_failure = c.token;
    sign_in->settings_failure = c.settings;
    auto r = load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
  // Counts connections and not requests, so even a connection opened and left unused would fail
  // the test.
  EXPECT_EQ(kit.connections(), 0u);
  // A token that is already reported as revoked must not lead to a second refusal from the
  // catalogue.
  EXPECT_TRUE(sign_in->refused().empty());
  EXPECT_EQ(variant_name(CatalogError::OutsideWindow), "OutsideWindow");
}

}  // namespace
}  // namespace account_test
