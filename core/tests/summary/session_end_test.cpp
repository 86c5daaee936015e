// The summary of a closed session: the strict result reader with its field
// paths, the body's state table, and how each status of the two routes
// becomes the window's answer, against the service kit.
#include "core/tests/session/fixture.hpp"

#include "base/src/json.hpp"
#include "core/src/session_end.hpp"

namespace summary_test {
namespace {

using namespace session_test;
using nlohmann::json;
namespace se = tesk::session_end;

// Both paths spell out the organization and session ids that Routes passes in EndedSession. The
// kit is given these paths and the request loop at the end of the file matches on them, so the ids
// here and there have to change together.
const char* summary_path = "/organizations/org-1/sessions/SessAAAAAAAAAAAAAAAAA1/summary";
const char* retry_path = "/organizations/org-1/sessions/SessAAAAAAAAAAAAAAAAA1/summary/retries";

// The card has no "seen" key, which is the form mentioned_cards takes. The card of an unanswered
// question needs "seen" as well, so the tests add it to a parsed copy; using this text unchanged
// there is refused at result.unanswered_questions.card.seen.
const char* card = R"({"card_id":"CardAAAAAAAAAAAAAAAAA1","column":"NEXT_STEP","suggestion_state":"unsourced","suggestion":"Call back","provenance":null})";

// A result that passes with no missing half: all nine keys are there, and the reader takes neither
// fewer nor more. Of qualification and decisions only one may be filled, so this one has a
// decisions list and a null qualification. Cases that want a qualification have to null the
// decisions first.
json full_result() {
  return json::parse(std::string(R"({"summary":"Went well","next_steps":["Send the offer"],)") +
                     R"("unanswered_questions":[{"question":"Price?","card":null}],"mentioned_cards":[)" + card +
                     R"(],"gaps":[{"kind":"tail","from":"10:00","to":"10:05","turns":3}],"contact_lost":false,)" +
                     R"("rep_side_missing":true,"qualification":null,"decisions":["Go"]})");
}

// Nulls the five fields that belong to the summary half. The other four, unanswered_questions,
// gaps, contact_lost and rep_side_missing, keep their values, because a missing summary does not
// excuse them. The opposite half, Pass, covers unanswered_questions alone.
json no_summary_half() {
  json r = full_result();
  for (const char* k : {"summary", "next_steps", "mentioned_cards", "qualification", "decisions"}) r[k] = nullptr;
  return r;
}

// Folds success and refusal into one string so that a table row can hold either. The two cannot be
// mixed up, since the paths expected in the table start with "result" and none is "ok".
std::string path_of(const json& value, std::optional<contract::EndPassCall> missing) {
  auto read = se::read_result(value, missing);
  return read ? std::string("ok") : read.error();
}

// Nearly every row starts from a valid result and spoils one thing, so the path that comes back
// can be pinned to that one change. The second column tells the reader which half is declared
// missing, and the same value can pass or fail by it: null unanswered_questions is "ok" with Pass
// and refused with no missing half.
TEST(SummaryResult, EachFieldIsReadStrictlyWithItsPath) {
  using H = contract::EndPassCall;
  // Takes the base by value and returns the changed copy, so calls can be nested and no row alters
  // the value another row is built from.
  auto with = [](json base, const char* key, json value) {
    base[key] = std::move(value);
    return base;
  };
  json question_card = json::parse(card);
  // A question's card is valid only with "seen" added. From this one valid form come the two
  // refusals: the card without the key, named down to ".card.seen", and the card with one key too
  // many, named only as ".card" because the whole object is at fault.
  question_card["seen"] = true;
  json card_no_seen = json::parse(card);
  json card_extra = question_card;
  card_extra["x"] = 1;
  // A key that a mentioned card does not have. The refusal names the list, result.mentioned_cards,
  // while a bad value under a known key, such as the "short" card_id, is named down to that key.
  json card_origin = json::parse(card);
  card_origin["origin_turns"] = json::array({1});
  // The turns come in as json and not as an integer, so a row can pass a number parsed from text
  // and keep the kind the parser gave it. That is what lets 3.0 and 1e2 reach the reader as
  // floating-point values.
  auto gap = [](json turns, std::string kind = "tail") {
    return json::array({json{{"kind", kind}, {"from", "a"}, {"to", "b"}, {"turns", std::move(turns)}}});
  };
  // Fills both qualification and decisions, even though the three qualification values are null
  // and the list is empty. It is refused at result.decisions, so what counts is that the two are
  // not null, not whether they hold anything.
  json both = with(full_result(), "qualification", json{{"budget", nullptr}, {"authority", nullptr}, {"timeline", nullptr}});
  both["decisions"] = json::array();
  json tenth = full_result();
  tenth["extra"] = 1;
  // For a missing half, empty is not the same as null: "" or [] in one of its fields is refused.
  // Without a missing half an empty summary is fine, yet a blank next step is not. Turns must be
  // an unsigned integer: 18446744073709551615 is the largest 64-bit value and passes, one more is
  // parsed as floating point and is refused, just as 3.0, 1e2 and -1 are.
  const std::vector<std::tuple<json, std::optional<H>, std::string>> cases{
      {full_result(), std::nullopt, "ok"},
      {no_summary_half(), H::Summary, "ok"},
      {with(no_summary_half(), "next_steps", json::array()), H::Summary, "result.next_steps"},
      {with(no_summary_half(), "summary", ""), H::Summary, "result.summary"},
      {with(no_summary_half(), "mentioned_cards", json::array()), H::Summary, "result.mentioned_cards"},
      {with(no_summary_half(), "qualification", json{{"budget", nullptr}, {"authority", nullptr}, {"timeline", nullptr}}),
       H::Summary, "result.qualification"},
      {with(no_summary_half(), "decisions", json::array()), H::Summary, "result.decisions"},
      {with(full_result(), "unanswered_questions", json::array()), H::Pass, "result.unanswered_questions"},
      {with(full_result(), "unanswered_questions", nullptr), H::Pass, "ok"},
      {with(full_result(), "unanswered_questions", nullptr), std::nullopt, "result.unanswered_questions"},
      {with(full_result(), "summary", ""), std::nullopt, "ok"},
      {with(full_result(), "summary", nullptr), std::nullopt, "result.summary"},
      {with(full_result(), "next_steps", json::array({"  "})), std::nullopt, "result.next_steps"},
      {with(full_result(), "next_steps", nullptr), std::nullopt, "result.next_steps"},
      {both, std::nullopt, "result.decisions"},
      {with(with(full_result(), "decisions", json::array()), "qualification", nullptr), std::nullopt, "ok"},
      {with(with(full_result(), "decisions", nullptr), "qualification",
            json{{"budget", nullptr}, {"authority", nullptr}, {"timeline", nullptr}}),
       std::nullopt, "ok"},
      {with(with(full_result(), "decisions", nullptr), "qualification",
            json{{"budget", "10k"}, {"authority", nullptr}, {"timeline", "   "}}),
       std::nullopt, "result.qualification.timeline"},
      {with(with(full_result(), "decisions", nullptr), "qualification", json{{"budget", nullptr}}), std::nullopt,
       "result.qualification"},
      {with(full_result(), "decisions", json::array({"ok", 3})), std::nullopt, "result.decisions"},
      {with(full_result(), "unanswered_questions", json::array({json{{"question", " "}, {"card", nullptr}}})),
       std::nullopt, "result.unanswered_questions.question"},
      {with(full_result(), "unanswered_questions", json::array({json{{"question", "Q"}, {"card", card_no_seen}}})),
       std::nullopt, "result.unanswered_questions.card.seen"},
      {with(full_result(), "unanswered_questions", json::array({json{{"question", "Q"}, {"card", card_extra}}})),
       std::nullopt, "result.unanswered_questions.card"},
      {with(full_result(), "unanswered_questions", json::array({json{{"question", "Q"}, {"card", question_card}}})),
       std::nullopt, "ok"},
      {with(full_result(), "unanswered_questions", json::array({json{{"question", "Q"}, {"card", 1}}})),
       std::nullopt, "result.unanswered_questions.card"},
      {with(full_result(), "unanswered_questions", json::array({json{{"question", "Q"}}})), std::nullopt,
       "result.unanswered_questions"},
      {with(full_result(), "mentioned_cards", json::array({card_origin})), std::nullopt, "result.mentioned_cards"},
      {with(full_result(), "mentioned_cards", json::array({with(json::parse(card), "card_id", "short")})),
       std::nullopt, "result.mentioned_cards.card_id"},
      {with(full_result(), "gaps", gap(json::parse("3.0"))), std::nullopt, "result.gaps.turns"},
      {with(full_result(), "gaps", gap(-1)), std::nullopt, "result.gaps.turns"},
      {with(full_result(), "gaps", gap(json::parse("1e2"))), std::nullopt, "result.gaps.turns"},
      {with(full_result(), "gaps", gap(json::parse("18446744073709551615"))), std::nullopt, "ok"},
      {with(full_result(), "gaps", gap(json::parse("18446744073709551616"))), std::nullopt, "result.gaps.turns"},
      {with(full_result(), "gaps", gap(1, "middle")), std::nullopt, "result.gaps.kind"},
      {with(full_result(), "gaps", json::array({json{{"kind", "tail"}, {"from", ""}, {"to", "b"}, {"turns", 1}}})),
       std::nullopt, "result.gaps.from"},
      {with(full_result(), "gaps", json::array({json{{"kind", "tail"}, {"from", "a"}, {"to", "\t"}, {"turns", 1}}})),
       std::nullopt, "result.gaps.to"},
      {with(no_summary_half(), "gaps", nullptr), H::Summary, "result.gaps"},
      {with(full_result(), "contact_lost", nullptr), std::nullopt, "result.contact_lost"},
      {with(full_result(), "rep_side_missing", 1), std::nullopt, "result.rep_side_missing"},
      {tenth, std::nullopt, "result"},
      {json::array(), std::nullopt, "result"},
  };
  // The dumped value goes with a failure, because many rows expect the same path and the path
  // alone would not tell which row broke.
  for (const auto& [value, missing, expected] : cases) {
    EXPECT_EQ(path_of(value, missing), expected) << value.dump();
  }
}

// Compares the whole text, so it pins the order of the keys and their change from snake_case to
// camelCase along with the values. A missing half has to come out as explicit nulls; leaving those
// keys out would fail here even though the data is the same.
TEST(SummaryResult, TheWindowFormKeepsEveryKeyAndTheMissingHalfAsNull) {
  auto read = se::read_result(no_summary_half(), contract::EndPassCall::Summary);
  ASSERT_TRUE(read);
  EXPECT_EQ(tesk::json::dump_compact(read->to_json()),
            R"({"summary":null,"nextSteps":null,"unansweredQuestions":[{"question":"Price?","card":null}],)"
            R"("mentionedCards":null,"gaps":[{"kind":"tail","from":"10:00","to":"10:05","turns":3}],)"
            R"("contactLost":false,"repSideMissing":true,"qualification":null,"decisions":null})");
  json with_card = full_result();
  json qc = json::parse(card);
  // Uses false and not true, so a writer that drops "seen" when it is not set would be caught. The
  // mentioned card in the same result must still come out without that key.
  qc["seen"] = false;
  with_card["unanswered_questions"][0]["card"] = qc;
  auto full = se::read_result(with_card, std::nullopt);
  ASSERT_TRUE(full);
  EXPECT_EQ(tesk::json::dump_compact(full->to_json()),
            R"({"summary":"Went well","nextSteps":["Send the offer"],"unansweredQuestions":[{"question":"Price?",)"
            R"("card":{"cardId":"CardAAAAAAAAAAAAAAAAA1","column":"NEXT_STEP","suggestionState":"unsourced",)"
            R"("suggestion":"Call back","provenance":null,"seen":false}}],"mentionedCards":[{"cardId":)"
            R"("CardAAAAAAAAAAAAAAAAA1","column":"NEXT_STEP","suggestionState":"unsourced","suggestion":"Call back",)"
            R"("provenance":null}],"gaps":[{"kind":"tail","from":"10:00","to":"10:05","turns":3}],"contactLost":false,)"
            R"("repSideMissing":true,"qualification":null,"decisions":["Go"]})");
}

// Builds the wire body with all five keys. Half, result, reason and retry are json and not strings
// or flags, so that rows can pass null or a value of the wrong type, such as 5 for the result or
// "yes" for the retry flag.
std::string body(std::string state, json half, json result, json reason = "call_ended", json retry = true) {
  return json{{"summary_state", std::move(state)}, {"retry_allowed", std::move(retry)}, {"close_reason", std::move(reason)},
              {"missing_half", std::move(half)}, {"result", std::move(result)}}
      .dump();
}

// Gives the window's form of an accepted body, or "path " and the refused field. JSON text of an
// object starts with a brace, so the prefix is enough for the loop below to tell a refusal from an
// answer.
std::string read(const std::string& text) {
  auto r = se::read_body(text);
  return r ? tesk::json::dump_compact(r->to_json()) : "path " + r.error();
}

// The state decides what the other two fields may be. "ready" needs a result and no half,
// "partial" needs both, "unavailable" takes neither, and "preparing" takes both or neither. The
// path names the field that breaks the pairing.
TEST(SummaryBody, TheStateHalfAndResultTable) {
  const json r = full_result();
  // Built in a lambda that is called at once, so the changed copy can still be const. With "pass"
  // missing the questions must be null, which is why the plain full result is refused for
  // "partial" at result.unanswered_questions.
  const json pass_missing = [] {
    json v = full_result();
    v["unanswered_questions"] = nullptr;
    return v;
  }();
  // The body is more lenient than the result inside it: an unknown key is ignored here, while an
  // unknown key in the result is refused. A known key that is absent is still refused, even where
  // its value would have been null, and the path is then just "body".
  json extra = json::parse(body("unavailable", nullptr, nullptr));
  extra["other"] = 1;
  json without = json::parse(body("unavailable", nullptr, nullptr));
  without.erase("missing_half");
  // Some rows fix the order of the checks. "ready" with half "summary" and result 5 is wrong in
  // two places, and missing_half is the one reported, so the half is judged before the result is
  // read. The last row repeats a key, which makes the whole body unreadable instead of letting one
  // of the two win.
  const std::vector<std::pair<std::string, std::string>> cases{
      {body("preparing", nullptr, nullptr), R"({"state":"preparing","result":null,"mis)"},
      {body("preparing", "pass", pass_missing), R"({"state":"preparing","result":{"summary)"},
      {body("preparing", nullptr, r), "path result"},
      {body("preparing", "pass", nullptr), "path result"},
      {body("ready", nullptr, r), R"({"state":"ready","result":{"summary":"We)"},
      {body("ready", nullptr, nullptr), "path result"},
      {body("ready", "summary", r), "path missing_half"},
      {body("ready", "summary", 5), "path missing_half"},
      {body("unavailable", nullptr, nullptr), R"({"state":"unavailable","retryAllowed":tr)"},
      {body("unavailable", nullptr, r), "path result"},
      {body("unavailable", "pass", nullptr), "path missing_half"},
      {body("partial", "pass", pass_missing), R"({"state":"partial","result":{"summary":")"},
      {body("partial", "pass", nullptr), "path result"},
      {body("partial", nullptr, r), "path missing_half"},
      {body("partial", "pass", r), "path result.unanswered_questions"},
      {body("ready", nullptr, r, nullptr), "path close_reason"},
      {body("ready", nullptr, r, "gone_fishing"), "path close_reason"},
      {body("ready", nullptr, r, "call_ended", "yes"), "path retry_allowed"},
      {body("done", nullptr, r), "path summary_state"},
      {body("ready", "both", r), "path missing_half"},
      {extra.dump(), R"({"state":"unavailable","retryAllowed":tr)"},
      {without.dump(), "path body"},
      {"", "path body"},
      {"[]", "path body"},
      {R"({"summary_state":"ready","summary_state":"ready"})", "path body"},
  };
  // An answer is checked by its beginning, a refusal whole.
  for (const auto& [text, expected] : cases) {
    const std::string got = read(text);
    if (expected.starts_with("path ")) {
      EXPECT_EQ(got, expected) << text;
    } else {
      EXPECT_TRUE(got.starts_with(expected)) << text << "\n" << got;
    }
  }
  // Only "partial" and "unavailable" carry the retry flag; the close reason keeps its wire text.
  EXPECT_EQ(tesk::json::dump_compact(se::read_body(body("unavailable", nullptr, nullptr, "no_speech", false))->to_json()),
            R"({"state":"unavailable","retryAllowed":false,"closeReason":"no_speech"})");
  const std::string partial = tesk::json::dump_compact(se::read_body(body("partial", "pass", pass_missing))->to_json());
  EXPECT_TRUE(partial.ends_with(R"("decisions":["Go"]},"missingHalf":"pass","retryAllowed":true,"closeReason":"call_ended"})"))
      << partial;
  // The flag is passed as true here and is still absent from the answer, which shows that it is
  // left out because of the state and not because of its value.
  const std::string ready = tesk::json::dump_compact(se::read_body(body("ready", nullptr, r, "rep_ended", true))->to_json());
  EXPECT_TRUE(ready.ends_with(R"("decisions":["Go"]},"closeReason":"rep_ended"})")) << ready;
}

Response answer(unsigned status, std::string text = {}) {
  return Response{.status = status, .headers = {{"content-type", "application/json"}}, .body = std::move(text)};
}

// Holds what both routes need for one ended session. Each method runs its coroutine to the end on
// the rig's runtime before it returns, so the organization and the session it was given are still
// alive throughout.
struct Routes {
  Rig rig;
  EndedSession ended{"org-1", session_a};
  std::string summary() {
    auto reading = se::read_summary(rig.organization, ended);
    return tesk::json::dump_compact(rig.rt.block_on(std::move(reading)).to_json());
  }
  std::string retry() {
    auto retrying = se::retry_summary(rig.organization, ended);
    return tesk::json::dump_compact(rig.rt.block_on(std::move(retrying)).to_json());
  }
};

// The same response is given to both routes, because they read a status differently: 200 is the
// success of the read and 202 that of the retry, and each treats the other's as a failure. The
// refused, unreachable and 418 rows come out alike on both.
TEST(SummaryRoutes, EachStatusBecomesItsAnswer) {
  Routes t;
  const std::string unavailable = body("unavailable", nullptr, nullptr);
  // What a 409 turns into when there is no body to use. The read gives this whatever the body
  // says. The retry reads the body first: an "unavailable" body is passed on, an empty one gives
  // this, and "not json" is a failure.
  const std::string empty_preparing = R"({"state":"preparing","result":null,"missingHalf":null,"closeReason":null})";
  const std::string unavailable_answer = R"({"state":"unavailable","retryAllowed":true,"closeReason":"call_ended"})";
  // Has to stand before the first request, since the warnings are compared once, for all the rows
  // together.
  log::ScopedCapture capture;
  const std::vector<std::tuple<Response, std::string, std::string>> cases{
      {answer(200, unavailable), unavailable_answer, R"({"state":"failed"})"},
      {answer(202, unavailable), R"({"state":"failed"})", unavailable_answer},
      {answer(409, unavailable), empty_preparing, unavailable_answer},
      {answer(409), empty_preparing, empty_preparing},
      {answer(409, "not json"), empty_preparing, R"({"state":"failed"})"},
      {answer(404), R"({"state":"refused"})", R"({"state":"refused"})"},
      {answer(403, R"({"reason":"access_removed"})"), R"({"state":"refused"})", R"({"state":"refused"})"},
      {answer(503), R"({"state":"unreachable"})", R"({"state":"unreachable"})"},
      {answer(418), R"({"state":"failed"})", R"({"state":"failed"})"},
      {answer(200), R"({"state":"failed"})", R"({"state":"failed"})"},
  };
  // Both routes are set again for each row, and the read is called before the retry. The expected
  // warnings below follow that order.
  for (const auto& [response, from_read, from_retry] : cases) {
    t.rig.kit.route("GET", summary_path, response);
    t.rig.kit.route("POST", retry_path, response);
    EXPECT_EQ(t.summary(), from_read) << response.status << " " << response.body;
    EXPECT_EQ(t.retry(), from_retry) << response.status << " " << response.body;
  }
  // The list is complete and in order, so it also shows which outcomes are quiet: the 404, 403,
  // 503 and 409 answers add nothing, apart from the 409 whose text is not JSON. The last two lines
  // come from the empty 200, which the read fails on as a body and the retry as a status.
  EXPECT_EQ(warnings_of(*capture, se::log_target),
            (std::vector<std::string>{
                "session end: the try again was answered with 200",
                "session end: the summary was answered with 202",
                "session end: the summary was not read: body",
                "session end: the summary was answered with 418",
                "session end: the try again was answered with 418",
                "session end: the summary was not read: body",
                "session end: the try again was answered with 200",
            }));
  // The kit may have recorded other requests of the rig, so only the two summary paths are held to
  // the contract version.
  for (const auto& r : t.rig.kit.requests()) {
    if (r.path == summary_path || r.path == retry_path) EXPECT_EQ(r.query, "contract_version=6");
  }
  // A body that breaks off is unreachable, without a line.
  Response cut = answer(200, unavailable);
  // Five bytes are fewer than the body has, so the connection ends inside it. The status was
  // already 200 by then, yet the outcome is unreachable and not failed.
  cut.cut_after = 5;
  t.rig.kit.route("GET", summary_path, cut);
  EXPECT_EQ(t.summary(), R"({"state":"unreachable"})");
}

}  // namespace
}  // namespace summary_test
