// CRM search and context against the service kit: the term's bounds in
// characters, the trimmed term sent, the strict reading of the answer, the
// organization-change guard and the context request that a bad id never sends.
#include "fixture.hpp"

#include "base/src/json.hpp"
#include "core/src/crm.hpp"

namespace session_test {
namespace {

using nlohmann::json;
const char* search_path = "/organizations/org-1/crm-searches";
const char* context_path = "/organizations/org-1/crm-contexts";

Response ok(std::string body) {
  return Response{.status = 200, .headers = {{"content-type", "application/json"}}, .body = std::move(body)};
}

// Runs one search to its end, blocking the test thread, and returns the outcome as compact JSON,
// so that one string comparison covers the state, the result and the records together.
std::string search(Rig& rig, std::string term) {
  auto searching = crm::search_customers(rig.organization, std::move(term));
  return tesk::json::dump_compact(rig.rt.block_on(std::move(searching)).to_json());
}

// Each comparison adds 0 or 1. The path must match exactly and the method is not looked at. The
// kit's list grows over a whole test, so callers that share a rig compare counts before and after.
std::size_t asked(Rig& rig, const char* path) {
  std::size_t n = 0;
  for (auto& r : rig.kit.requests()) n += r.path == path;
  return n;
}

TEST(CrmSearch, TheTermIsTrimmedAndCountedInCharacters) {
  Rig rig;
  rig.kit.route("POST", search_path, ok(R"({"result":"no_records","records":[]})"));
  const std::string answered = R"({"state":"answered","result":"no_records","records":[]})";
  const std::string unavailable = R"({"state":"unavailable"})";
  // "é" takes two bytes in UTF-8, so 200 of them are 400 bytes: a limit counted in bytes would
  // refuse this term.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "é";
  // Each case holds the term, the expected answer and the term expected in the request, or nullopt
  // where nothing may be sent. The 200 letters between two spaces are 202 characters as typed, so
  // they pass only if trimming comes before counting. U+3000 shows that trimming also covers white
  // space outside ASCII.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases{
      {std::string(200, 'a'), answered, std::string(200, 'a')},
      {std::string(201, 'a'), unavailable, std::nullopt},
      {"   ", unavailable, std::nullopt},
      {"", unavailable, std::nullopt},
      {accented, answered, accented},
      {accented + "é", unavailable, std::nullopt},
      {"\u3000 Acme Corp \n\t", answered, std::string("Acme Corp")},
      {std::string(" ") + std::string(200, 'b') + " ", answered, std::string(200, 'b')},
  };
  for (const auto& [term, answer, sent] : cases) {
    const std::size_t before = asked(rig, search_path);
    EXPECT_EQ(search(rig, term), answer) << term;
    // This has to be an ASSERT: without a new request, back() on the next line would read the
    // request of an earlier case, or an empty list.
    ASSERT_EQ(asked(rig, search_path), before + (sent ? 1 : 0)) << term;
    if (sent) EXPECT_EQ(rig.kit.requests().back().body, json({{"term", *sent}}).dump()) << term;
  }
}

TEST(CrmSearch, TheAnswerIsReadStrictly) {
  const std::string record = R"({"crm_system":"hubspot","external_id":"c-1","name":" Ana "})";
  // The second string is the place the reader blames, empty for an accepted body. A wrong key set,
  // a repeated key or text that is no JSON object blames "body"; a wrong key inside a record
  // blames "records"; a wrong value inside a record blames that field. The result and the list
  // must also agree: "records" with an empty list and "no_records" with a filled one both blame
  // "records".
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"result":"records","records":[)" + record + "]}", ""},
      {R"({"result":"crm_disconnected","records":[]})", ""},
      {R"({"result":"records","records":[]})", "records"},
      {R"({"result":"no_records","records":[)" + record + "]}", "records"},
      {R"({"result":"no_records","records":[],"x":1})", "body"},
      {R"({"result":"no_records"})", "body"},
      {R"({"result":"no_records","result":"records","records":[]})", "body"},
      {"[]", "body"},
      {"no", "body"},
      {R"({"result":"maybe","records":[]})", "result"},
      {R"({"result":"records","records":{}})", "records"},
      {R"({"result":"records","records":[{"crm_system":"hubspot","external_id":"c","name":"A","x":1}]})", "records"},
      {R"({"result":"records","records":[{"crm_system":"salesforce","external_id":"c","name":"A"}]})",
       "records.crm_system"},
      {R"({"result":"records","records":[{"crm_system":"hubspot","external_id":"c 1","name":"A"}]})",
       "records.external_id"},
      {R"({"result":"records","records":[{"crm_system":"hubspot","external_id":")" + std::string(129, 'c') +
           R"(","name":"A"}]})",
       "records.external_id"},
      {R"({"result":"records","records":[{"crm_system":"hubspot","external_id":"c","name":"  "}]})", "records.name"},
      {R"({"result":"records","records":[{"crm_system":"hubspot","external_id":"c","name":3}]})", "records.name"},
  };
  for (const auto& [text, failure] : cases) {
    auto read = crm::read_body(text);
    // Success is mapped to the empty string, so one comparison checks both that the body was
    // accepted or refused and which part was blamed.
    EXPECT_EQ(read ? std::string() : read.error(), failure) << text;
  }
  // Through the service: the name is shown as received; a misfit is logged.
  Rig rig;
  rig.kit.route("POST", search_path, ok(R"({"result":"records","records":[)" + record + "]}"));
  EXPECT_EQ(search(rig, "ana"),
            R"({"state":"answered","result":"records","records":[{"crmSystem":"hubspot","externalId":"c-1","name":" Ana "}]})");
  // Routing the same path again replaces the answer for the searches that follow. This body is
  // valid JSON with the right keys, yet its result and its list contradict each other.
  rig.kit.route("POST", search_path, ok(R"({"result":"records","records":[]})"));
  // The capture starts after the accepted search and covers the three that follow.
  log::ScopedCapture capture;
  EXPECT_EQ(search(rig, "ana"), R"({"state":"unavailable"})");
  rig.kit.route("POST", search_path, Response{.status = 202});
  EXPECT_EQ(search(rig, "ana"), R"({"state":"unavailable"})");
  rig.kit.route("POST", search_path, Response{.status = 503});
  EXPECT_EQ(search(rig, "ana"), R"({"state":"unavailable"})");
  // Three searches failed but two warnings are expected: the 503 gives the same "unavailable"
  // answer without a warning under this target.
  EXPECT_EQ(warnings_of(*capture, crm::log_target),
            (std::vector<std::string>{"crm: the search was not read: records", "crm: the search was answered with 202"}));
}

TEST(CrmSearch, ASearchFinishedUnderAnotherOrganizationAnswersUnavailable) {
  Rig rig;
  // The handler runs while the search is still waiting for its answer, so the choice moves to
  // org-2 in the middle of the request. The body it returns is well formed, which leaves the
  // change of organization as the reason for "unavailable".
  rig.kit.route("POST", search_path, [&](const testkit::Request&) {
    rig.choose({"org-1", "org-2"}, 1);
    return ok(R"({"result":"no_records","records":[]})");
  });
  EXPECT_EQ(search(rig, "acme"), R"({"state":"unavailable"})");
  EXPECT_EQ(asked(rig, search_path), 1u);
  // Without an organization nothing is sent.
  Rig none(false);
  EXPECT_EQ(search(none, "acme"), R"({"state":"unavailable"})");
  EXPECT_TRUE(none.kit.requests().empty());
}

TEST(CrmContext, ABadIdSendsNothingAndOtherStatusesAreLogged) {
  Rig rig;
  // 204 is the status that passes in silence: the warnings compared at the end of the test hold no
  // line for "deal-7".
  rig.kit.route("POST", context_path, Response{.status = 204});
  auto load = [&](std::string id) {
    auto loading = crm::load_context(rig.organization, crm::CrmRecord{contract::CrmSystem::Pipedrive, std::move(id)});
    rig.rt.block_on(std::move(loading));
  };
  log::ScopedCapture capture;
  load("deal-7");
  ASSERT_EQ(asked(rig, context_path), 1u);
  EXPECT_EQ(rig.kit.requests().back().body, R"({"crm_system":"pipedrive","external_id":"deal-7"})");
  // In turn: a letter outside ASCII, an empty id, a space inside, and one character over the limit
  // of 128. The request count stays at one, and none of the four leaves a warning either.
  for (std::string bad : {std::string("caf\u00e9"), std::string(), std::string("a b"), std::string(129, 'x')}) load(bad);
  EXPECT_EQ(asked(rig, context_path), 1u);
  // A 200 carries a search answer, but here it is an unexpected status and is logged.
  rig.kit.route("POST", context_path, Response{.status = 200});
  load("deal-8");
  EXPECT_EQ(warnings_of(*capture, crm::log_target), std::vector<std::string>{"crm: the context was answered with 200"});
}

TEST(CrmRecord, TheWindowsRecordHasExactlyItsTwoKeys) {
  // The window's keys are camelCase, unlike crm_system and external_id in the service's JSON. A
  // missing key, an extra key, an unknown system, an id that is not a string and a value that is
  // not an object each give no record.
  EXPECT_EQ(crm::read_crm_record(json{{"crmSystem", "hubspot"}, {"externalId", "x"}}),
            (crm::CrmRecord{contract::CrmSystem::Hubspot, "x"}));
  EXPECT_FALSE(crm::read_crm_record(json{{"crmSystem", "hubspot"}}));
  EXPECT_FALSE(crm::read_crm_record(json{{"crmSystem", "hubspot"}, {"externalId", "x"}, {"name", "n"}}));
  EXPECT_FALSE(crm::read_crm_record(json{{"crmSystem", "zoho"}, {"externalId", "x"}}));
  EXPECT_FALSE(crm::read_crm_record(json{{"crmSystem", "hubspot"}, {"externalId", 1}}));
  EXPECT_FALSE(crm::read_crm_record(json::array()));
}

}  // namespace
}  // namespace session_test
