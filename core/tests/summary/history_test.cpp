// The history of past sessions: the strict list reader with its field paths,
// the guard against a change of organization, the summaries of past
// sessions, deletion, and opening a line in the session window, against the
// service kit.
#include "core/tests/session/fixture.hpp"

#include <algorithm>
#include <future>

#include "base/src/task.hpp"

#include "base/src/json.hpp"
#include "core/src/history.hpp"

namespace summary_test {
namespace {

using namespace session_test;
using nlohmann::json;
namespace hi = tesk::history;

const char* history_path = "/organizations/org-1/history";
// Exactly 22 characters, the length the readers demand. The tests below cut it to 21, stretch it
// to 23 or put a slash in it to have it refused.
const char* session_b = "SessBBBBBBBBBBBBBBBBB2";

// A valid item in the service's form, from which the cases change as little as they can. Its state
// "partial" needs a missing half and permits a retry, so changing only the state to "ready" makes
// the item invalid.
json item() {
  return json{{"session_id", session_b},
              {"started_at", "2026-03-02T10:00:00Z"},
              {"session_time_ms", 61000},
              {"customer_name", "Acme"},
              {"summary_state", "partial"},
              {"retry_allowed", true},
              {"missing_half", "pass"},
              {"transcript_downloadable", true}};
}

// Wraps the items in "sessions", the one key the reader accepts at the top level.
std::string list_of(json items) { return json{{"sessions", std::move(items)}}.dump(); }

// Flattens both outcomes into one string for the table: "path " and the failing field, or "ok"
// followed by each item in the window's form. An empty list gives a bare "ok".
std::string read(const std::string& text) {
  auto r = hi::read_body(text);
  if (!r) return "path " + r.error();
  std::string out = "ok";
  for (const auto& s : *r) out += " " + tesk::json::dump_compact(s.to_json());
  return out;
}

TEST(HistoryBody, EachFieldIsReadStrictlyWithItsPath) {
  // Changes one field of a valid item, so the path reported can only come from that field or from
  // a rule that ties it to another.
  auto with = [](const char* key, json value) {
    json i = item();
    i[key] = std::move(value);
    return list_of(json::array({i}));
  };
  // Sets the three fields that depend on each other together, which lets a case break one of their
  // rules while the other two values stay in order.
  auto state = [](const char* s, json retry, json half) {
    json i = item();
    i["summary_state"] = s;
    i["retry_allowed"] = std::move(retry);
    i["missing_half"] = std::move(half);
    return list_of(json::array({i}));
  };
  // An unknown key or a missing one is reported as "sessions", without a field: the set of keys is
  // judged for the item as a whole.
  json extra = item();
  extra["note"] = 1;
  json short_item = item();
  short_item.erase("transcript_downloadable");
  // Faults of the outer object give "body", and this includes a repeated "sessions" key, which an
  // ordinary parse would quietly merge. Inside an item, "ready" and "preparing" permit no retry,
  // "ready" and "unavailable" no missing half, and "partial" demands "pass" or "summary". For
  // instance, "partial" with null fails at sessions.missing_half. A start of nothing but white
  // space is refused, the Unicode em space included.
  const std::vector<std::pair<std::string, std::string>> cases{
      {list_of(json::array()), "ok"},
      {list_of(json::array({item()})),
       R"(ok {"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":"2026-03-02T10:00:00Z","sessionTimeMs":61000,)"
       R"("customerName":"Acme","summaryState":"partial","retryAllowed":true,"missingHalf":"pass",)"
       R"("transcriptDownloadable":true})"},
      // An empty name is a name; the start is kept untrimmed.
      {with("customer_name", ""), R"(ok {"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":"2026-03-02T10:00:00Z",)"
                                  R"("sessionTimeMs":61000,"customerName":"","summaryState":"partial",)"
                                  R"("retryAllowed":true,"missingHalf":"pass","transcriptDownloadable":true})"},
      {with("started_at", " x "), R"(ok {"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":" x ",)"
                                  R"("sessionTimeMs":61000,"customerName":"Acme","summaryState":"partial",)"
                                  R"("retryAllowed":true,"missingHalf":"pass","transcriptDownloadable":true})"},
      {with("customer_name", nullptr), R"(ok {"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":"2026-03-02T10:00:00Z",)"
                                       R"("sessionTimeMs":61000,"customerName":null,"summaryState":"partial",)"
                                       R"("retryAllowed":true,"missingHalf":"pass","transcriptDownloadable":true})"},
      {"", "path body"},
      {"[]", "path body"},
      {R"({"sessions":[],"more":1})", "path body"},
      {R"({"sessions":[],"sessions":[]})", "path body"},
      {R"({"sessions":{}})", "path sessions"},
      {list_of(json::array({1})), "path sessions"},
      {list_of(json::array({extra})), "path sessions"},
      {list_of(json::array({short_item})), "path sessions"},
      {with("session_id", "SessBBBBBBBBBBBBBBBBB"), "path sessions.session_id"},
      {with("session_id", "SessBBBBBBBBBBBBBBBB/2"), "path sessions.session_id"},
      {with("session_id", 5), "path sessions.session_id"},
      {with("started_at", "   "), "path sessions.started_at"},
      {with("started_at", "\u2003\t"), "path sessions.started_at"},
      {with("started_at", nullptr), "path sessions.started_at"},
      {with("session_time_ms", -1), "path sessions.session_time_ms"},
      {with("session_time_ms", 1.5), "path sessions.session_time_ms"},
      {with("session_time_ms", "61000"), "path sessions.session_time_ms"},
      {with("customer_name", 7), "path sessions.customer_name"},
      {with("summary_state", "done"), "path sessions.summary_state"},
      {state("ready", true, nullptr), "path sessions.retry_allowed"},
      {state("preparing", true, nullptr), "path sessions.retry_allowed"},
      {state("unavailable", "yes", nullptr), "path sessions.retry_allowed"},
      {state("ready", false, "pass"), "path sessions.missing_half"},
      {state("unavailable", true, "summary"), "path sessions.missing_half"},
      {state("partial", true, nullptr), "path sessions.missing_half"},
      {state("partial", false, "both"), "path sessions.missing_half"},
      {with("transcript_downloadable", nullptr), "path sessions.transcript_downloadable"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
  // "preparing" leaves the missing half free, and "unavailable" the retry flag.
  for (const auto& text : {state("preparing", false, nullptr), state("preparing", false, "summary"),
                           state("unavailable", true, nullptr), state("ready", false, nullptr)}) {
    EXPECT_TRUE(hi::read_body(text)) << text;
  }
  // The first failing item ends the reading.
  json bad = item();
  bad["session_time_ms"] = -5;
  json worse = item();
  worse["session_id"] = "x";
  // The second item fails on its time of -5, so the bad id of the third is not reached, and the
  // good first item is not handed out as part of a list.
  EXPECT_EQ(read(list_of(json::array({item(), bad, worse}))), "path sessions.session_time_ms");
}

Response answer(unsigned status, std::string text = {}) {
  return Response{.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(text)};
}

// A Rig with the calls of the history reader. With chosen false it starts without an organization.
struct History : Rig {
  explicit History(bool chosen = true) : Rig(chosen) {}
  std::string list() {
    auto reading = hi::read_history(organization);
    return tesk::json::dump_compact(rt.block_on(std::move(reading)).to_json());
  }
  // Compares the whole path, so a summary's retries are not counted with the summary itself. The
  // count runs over the whole test and does not start again when a route is replaced.
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : kit.requests()) n += r.path == path;
    return n;
  }
};

TEST(HistoryList, EachAnswerBecomesItsState) {
  History t;
  // Set up before the first request so that the warnings of all the cases are gathered in order.
  log::ScopedCapture capture;
  // Keeps retry_allowed true from item(), which "ready" does not permit. One such item makes the
  // whole answer "failed", though its status is 200.
  json ready = item();
  ready["summary_state"] = "ready";
  ready["missing_half"] = nullptr;
  // A 404 or 403 is "refused" whether or not a reason comes with it, and a 503 is "unreachable". A
  // 200 that cannot be read and the unexpected statuses 204 and 409 are "failed".
  const std::vector<std::pair<Response, std::string>> cases{
      {answer(200, list_of(json::array())), R"({"state":"listed","sessions":[]})"},
      {answer(200, list_of(json::array({item()}))),
       R"({"state":"listed","sessions":[{"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":"2026-03-02T10:00:00Z",)"
       R"("sessionTimeMs":61000,"customerName":"Acme","summaryState":"partial","retryAllowed":true,)"
       R"("missingHalf":"pass","transcriptDownloadable":true}]})"},
      {answer(200, list_of(json::array({ready}))), R"({"state":"failed"})"},
      {answer(200, "{"), R"({"state":"failed"})"},
      {answer(404), R"({"state":"refused"})"},
      {answer(403, R"({"reason":"suspended"})"), R"({"state":"refused"})"},
      {answer(403), R"({"state":"refused"})"},
      {answer(503), R"({"state":"unreachable"})"},
      {answer(204), R"({"state":"failed"})"},
      {answer(409), R"({"state":"failed"})"},
  };
  for (const auto& [response, expected] : cases) {
    t.kit.route("GET", history_path, response);
    EXPECT_EQ(t.list(), expected) << response.status << " " << response.body;
  }
  // Four warnings for ten cases: only the "failed" ones are logged. An unreadable list is named by
  // the path of the failing field, without the value found there.
  EXPECT_EQ(warnings_of(*capture, hi::log_target),
            (std::vector<std::string>{"history: the list was not read: sessions.retry_allowed",
                                      "history: the list was not read: body",
                                      "history: the list was answered with 204",
                                      "history: the list was answered with 409"}));
  for (const auto& r : t.kit.requests()) {
    if (r.path == history_path) EXPECT_EQ(r.query, "contract_version=6");
  }
  // A body that breaks off is unreachable.
  Response cut = answer(200, list_of(json::array({item()})));
  // The status 200 has arrived, but a body that ends early counts as no answer. The complete yet
  // unreadable "{" above was "failed" instead.
  cut.cut_after = 10;
  t.kit.route("GET", history_path, cut);
  EXPECT_EQ(t.list(), R"({"state":"unreachable"})");
}

TEST(HistoryList, NoOrganizationOrAnotherOneWhileAskingIsRefused) {
  History t(false);
  // A good answer is ready, so "refused" can only come from the missing organization, and the
  // count of 0 shows that the check comes before the request.
  t.kit.route("GET", history_path, answer(200, list_of(json::array({item()}))));
  EXPECT_EQ(t.list(), R"({"state":"refused"})");
  EXPECT_EQ(t.requests_to(history_path), 0u);
  // The person chooses another organization while the service answers.
  t.choose({"org-1", "org-2"}, 0);
  // The handler runs between the request and its answer, which puts the change of organization
  // exactly in the middle of the reading. The answer itself is a valid list, so only the check
  // made after it can refuse.
  t.kit.route("GET", history_path, [&t](const testkit::Request&) {
    t.choose({"org-1", "org-2"}, 1);
    return answer(200, list_of(json::array({item()})));
  });
  EXPECT_EQ(t.list(), R"({"state":"refused"})");
  // One request did go out for org-1; its list is thrown away because org-2 is chosen by the time
  // it arrives.
  EXPECT_EQ(t.requests_to(history_path), 1u);
  // The choice is dropped while the service answers.
  t.choose({"org-1"}, 0);
  t.kit.route("GET", history_path, [&t](const testkit::Request&) {
    // The second argument is an index into the list. 5 lies outside a list of one, which leaves no
    // organization chosen.
    t.choose({"org-1"}, 5);
    return answer(200, list_of(json::array()));
  });
  EXPECT_EQ(t.list(), R"({"state":"refused"})");
  // Back to the same organization: the list shows.
  t.choose({"org-1"}, 0);
  t.kit.route("GET", history_path, answer(200, list_of(json::array())));
  // A refusal leaves nothing behind: the next reading under a steady choice is served as usual.
  EXPECT_EQ(t.list(), R"({"state":"listed","sessions":[]})");
}

// The paths name org-1, so a request made for another organization would not meet these routes.
const std::string past_summary = std::string("/organizations/org-1/sessions/") + session_b + "/summary";
const std::string past_retry = past_summary + "/retries";
const std::string past_session = std::string("/organizations/org-1/sessions/") + session_b;

std::string unavailable_body() {
  return json{{"summary_state", "unavailable"},
              {"retry_allowed", true},
              {"close_reason", "call_ended"},
              {"missing_half", nullptr},
              {"result", nullptr}}
      .dump();
}

// The three guards are the form of the id, the calling window for a retry, and the organization,
// which is looked at before the request and again after the answer.
TEST(HistorySummary, AskedByIdWithTheSameGuards) {
  History t;
  t.kit.route("GET", past_summary, answer(200, unavailable_body()));
  t.kit.route("POST", past_retry, answer(202, unavailable_body()));
  // Reading a summary takes no window, unlike the retry below, so only the id and the organization
  // can refuse it here.
  auto summary = [&t](std::string id) {
    auto reading = hi::summary_of(t.organization, std::move(id));
    return tesk::json::dump_compact(t.rt.block_on(std::move(reading)).to_json());
  };
  auto retry = [&t](std::string window, std::string id) {
    auto retrying = hi::retry_summary_from(std::move(window), t.organization, std::move(id));
    return tesk::json::dump_compact(t.rt.block_on(std::move(retrying)).to_json());
  };
  const std::string unavailable = R"({"state":"unavailable","retryAllowed":true,"closeReason":"call_ended"})";
  const std::string refused = R"({"state":"refused"})";
  EXPECT_EQ(summary(session_b), unavailable);
  EXPECT_EQ(retry("session", session_b), unavailable);
  EXPECT_EQ(retry("opening", session_b), unavailable);
  // A 21-character id, a foreign window: no request.
  const std::size_t asked = t.kit.requests().size();
  EXPECT_EQ(summary("SessBBBBBBBBBBBBBBBBB"), refused);
  EXPECT_EQ(retry("session", "SessBBBBBBBBBBBBBBBBB2x"), refused);
  EXPECT_EQ(retry("tray", session_b), refused);
  EXPECT_EQ(t.kit.requests().size(), asked);
  // Another organization chosen while the service answered.
  t.kit.route("GET", past_summary, [&t](const testkit::Request&) {
    t.choose({"org-1", "org-2"}, 1);
    return answer(200, unavailable_body());
  });
  EXPECT_EQ(summary(session_b), refused);
  // Back to org-1 first: with org-2 still chosen the retry would not reach the handler below, and
  // the change during the answer would go untested.
  t.choose({"org-1", "org-2"}, 0);
  t.kit.route("POST", past_retry, [&t](const testkit::Request&) {
    t.choose({"org-1", "org-2"}, 1);
    return answer(202, unavailable_body());
  });
  EXPECT_EQ(retry("opening", session_b), refused);
  // No organization at all.
  t.choose({"org-1"}, 3);
  EXPECT_EQ(summary(session_b), refused);
  // Only the first reading and the one during which the organization changed were sent. The short
  // id and the missing organization were stopped before a request, and the retries went to another
  // path.
  EXPECT_EQ(t.requests_to(past_summary), 2u);
}

TEST(HistoryDelete, GoneCountsAsDeletedAndNoAnswerAsFailed) {
  History t;
  log::ScopedCapture capture;
  auto remove = [&t](std::string window, std::string id) {
    auto deleting = hi::delete_session_from(std::move(window), t.organization, std::move(id));
    return tesk::json::dump_compact(hi::to_json(t.rt.block_on(std::move(deleting))));
  };
  // 404 counts as done because the session is no longer there, whereas 200 is not the answer
  // expected and fails. A 403 is "refused" only with a reason that can be read; the list above
  // needs none. A deletion has no "unreachable": a 503 and a dropped connection are plain
  // failures.
  const std::vector<std::pair<Response, std::string>> cases{
      {answer(204), R"({"state":"deleted"})"},
      {answer(404), R"({"state":"deleted"})"},
      {answer(200), R"({"state":"failed"})"},
      {answer(503), R"({"state":"failed"})"},
      {answer(403, R"({"reason":"access_removed"})"), R"({"state":"refused"})"},
      {answer(403, "not json"), R"({"state":"failed"})"},
      {Response{.drop = true}, R"({"state":"failed"})"},
  };
  for (const auto& [response, expected] : cases) {
    t.kit.route("DELETE", past_session, response);
    EXPECT_EQ(remove("opening", session_b), expected) << response.status;
  }
  // Only the unexpected 200 is logged. The other failures, the 403 without a readable reason among
  // them, pass without a warning.
  EXPECT_EQ(warnings_of(*capture, hi::log_target),
            (std::vector<std::string>{"history: the deletion of a session was answered with 200"}));
  // A deletion carries neither a body nor the contract_version that the list sends in its query.
  for (const auto& r : t.kit.requests()) {
    if (r.path == past_session) {
      EXPECT_EQ(r.method, "DELETE");
      EXPECT_EQ(r.query, "");
      EXPECT_EQ(r.body, "");
    }
  }
  const std::size_t asked = t.requests_to(past_session);
  // With 204 routed, a request that slipped through would come back as "deleted" and not as
  // "refused".
  t.kit.route("DELETE", past_session, answer(204));
  // The session window may retry a past summary but not delete the session; that belongs to the
  // opening window alone.
  EXPECT_EQ(remove("session", session_b), R"({"state":"refused"})");
  EXPECT_EQ(remove("opening", "short"), R"({"state":"refused"})");
  t.choose({"org-1"}, 2);
  EXPECT_EQ(remove("opening", session_b), R"({"state":"refused"})");
  EXPECT_EQ(t.requests_to(past_session), asked);
}

// The same kind of line in the window's form, valid as it stands: "partial" with a missing half
// and a retry. The tests that open it depend on that.
json line() {
  return json{{"sessionId", session_b},   {"startedAt", "2026-03-02T10:00:00Z"}, {"sessionTimeMs", 61000},
              {"customerName", nullptr},  {"summaryState", "partial"},           {"retryAllowed", true},
              {"missingHalf", "summary"}, {"transcriptDownloadable", false}};
}

TEST(HistoryLine, TheWindowsFormIsDecodedStrictly) {
  auto with = [](const char* key, json value) {
    json l = line();
    l[key] = std::move(value);
    return l;
  };
  json extra = line();
  extra["x"] = 1;
  json missing = line();
  missing.erase("customerName");
  // Only the keys, the types and the fixed words are judged here: 0 is not a boolean, 2.5 and -1
  // are not times. Rules between fields and the form of the id wait until the line is opened.
  for (const json& bad : {json(5), json::array(), extra, missing, with("sessionId", 1), with("startedAt", nullptr),
                          with("sessionTimeMs", -1), with("sessionTimeMs", 2.5), with("customerName", 3),
                          with("summaryState", "late"), with("retryAllowed", 0), with("missingHalf", "both"),
                          with("transcriptDownloadable", "no")}) {
    EXPECT_FALSE(hi::read_line(bad)) << bad.dump();
  }
  auto read = hi::read_line(line());
  ASSERT_TRUE(read);
  EXPECT_EQ(tesk::json::dump_compact(read->to_json()),
            R"({"sessionId":"SessBBBBBBBBBBBBBBBBB2","startedAt":"2026-03-02T10:00:00Z","sessionTimeMs":61000,)"
            R"("customerName":null,"summaryState":"partial","retryAllowed":true,"missingHalf":"summary",)"
            R"("transcriptDownloadable":false})");
}

TEST(OpenHistory, ALineOpensOnlyWhenNothingElseRuns) {
  Rig rig;
  // value() throws if the line cannot be decoded, so the bad lines further down must all pass
  // read_line and fail only in the controller.
  auto open = [&rig](const json& l) { rig.controller.open_history(hi::read_line(l).value()); };
  // The journal is not emptied between steps, so the numbers below add up: 1, then 3, then 4.
  auto shown = [&rig] {
    auto j = rig.windows->journal();
    return std::size_t(std::count(j.begin(), j.end(), "show_history"));
  };
  log::ScopedCapture capture;
  open(line());
  EXPECT_EQ(shown(), 1u);
  // Each rule of the line, in order.
  auto with = [](json l, const char* key, json value) {
    l[key] = std::move(value);
    return l;
  };
  json partial_null = with(line(), "missingHalf", nullptr);
  // retryAllowed stays true from line(), and that is the fault. The missing half is set to null so
  // that it does not add a second one.
  json ready_retry = with(with(line(), "summaryState", "ready"), "missingHalf", nullptr);
  json unavailable_half = with(with(line(), "summaryState", "unavailable"), "missingHalf", "pass");
  // Both the blank start and the retry under "preparing" are wrong. Only startedAt is reported,
  // which shows that the fields are checked in order and the first fault ends the check.
  json two_faults = with(with(line(), "startedAt", " "), "retryAllowed", true);
  two_faults["summaryState"] = "preparing";
  for (const json& bad : {with(line(), "sessionId", "SessBBBBBBBBBBBBBBBBB"), with(line(), "startedAt", "\t "),
                          ready_retry, partial_null, unavailable_half, two_faults}) {
    open(bad);
  }
  EXPECT_EQ(shown(), 1u);
  // Six lines give six warnings, written under the session's log target and not the history's.
  // Each names the field as the window writes it.
  EXPECT_EQ(warnings_of(*capture, session_log_target),
            (std::vector<std::string>{"history: the line was not read: sessionId",
                                      "history: the line was not read: startedAt",
                                      "history: the line was not read: retryAllowed",
                                      "history: the line was not read: missingHalf",
                                      "history: the line was not read: missingHalf",
                                      "history: the line was not read: startedAt"}));
  // "preparing" with a missing half, "unavailable" with a retry: both open.
  open(with(with(line(), "summaryState", "preparing"), "retryAllowed", false));
  // "unavailable" permits no missing half, so the "summary" from line() has to be taken out for
  // the line to open.
  open(with(with(line(), "summaryState", "unavailable"), "missingHalf", nullptr));
  EXPECT_EQ(shown(), 3u);
  // No organization chosen: nothing.
  rig.choose({"org-1"}, 4);
  open(line());
  EXPECT_EQ(shown(), 3u);
  // Chosen again before the next step; otherwise the missing organization would refuse the line
  // and hide the effect of the live session.
  rig.choose({"org-1"}, 0);
  // A live session: nothing.
  session::LiveSession live;
  live.session_id = session_a;
  live.organization_id = org;
  rig.controller.put_live(live);
  open(line());
  EXPECT_EQ(shown(), 3u);
  rig.controller.put_live(std::nullopt);
  // The same line opens once the live session is gone, so it was the session that kept it closed
  // and not the line.
  open(line());
  EXPECT_EQ(shown(), 4u);
}

TEST(OpenHistory, AnOperationUnderWayKeepsTheLineClosed) {
  Rig rig;
  // A start holds the operation lock while the service has not answered.
  std::atomic<int> seen{0};
  std::promise<void> asked, let_go;
  // Shared so that the handler can hold its own copy; a std::future cannot be copied into it.
  std::shared_future<void> go = let_go.get_future().share();
  rig.kit.route("POST", rig.routes.sessions_path(), [&seen, &asked, go](const testkit::Request&) {
    if (seen++ == 0) {
      asked.set_value();
      go.wait();
    }
    return Response{.status = 400};
  });
  auto starting = spawn(rig.rt.executor(), rig.controller.start_in(Rig::input()));
  // Waits until the service has the request. From here on the start is under way for certain,
  // without relying on a delay.
  asked.get_future().wait();
  // Has to return without waiting for the lock: the start is let go only on the next line, so a
  // call that waited here would hang the test.
  rig.controller.open_history(hi::read_line(line()).value());
  let_go.set_value();
  auto started = rig.rt.block_on(starting.join());
  ASSERT_TRUE(started.has_value());
  // The 400 ended the start without a live session. This matters below, where a live session would
  // be another reason to keep the line closed.
  EXPECT_FALSE(rig.controller.live());
  auto shown = [&rig] {
    auto j = rig.windows->journal();
    return std::count(j.begin(), j.end(), "show_history");
  };
  // Still 0 after the start has finished, so the line was dropped and not kept for later. It has
  // to be opened anew.
  EXPECT_EQ(shown(), 0);
  rig.controller.open_history(hi::read_line(line()).value());
  EXPECT_EQ(shown(), 1);
}

}  // namespace
}  // namespace summary_test
