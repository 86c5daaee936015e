// The listing and management commands against the loopback service: the
// status and error mapping, entries that fail their checks, answers that come
// after another organization was chosen, and the readiness query.
#include "fixture.hpp"

namespace documents_test {
namespace {

// Runs the controller's listing and management calls against answers set in the kit and compares
// the dumped JSON, so the order of keys counts as well. SetUp chooses org_a, because without a
// chosen organization the calls end before a request is sent. A test sets the answer for a path,
// replacing the one before it, and then calls the controller. The reading calls know one failure,
// "unavailable", while the management calls turn the status of the answer into a word of their
// own.
class Listing : public DocumentsFixture {
 protected:
  void SetUp() override { choose(0); }
  std::string base() const { return routes.base(); }
};

// A valid entry that leaves out the optional folder_id and not_indexed_reason. The extra keys are
// put in before the closing brace, so they must begin with a comma, as in ,"folder_id":null.
std::string document(const std::string& extra_keys) {
  return R"({"document_id":")" + doc_1 +
         R"(","file_name":"a.pdf","label":"A","indexing_state":"indexed","uploaded_at":"2026-01-01","uploaded_by":{"own":true},"manageable":true)" +
         extra_keys + "}";
}

TEST_F(Listing, DocumentsAreListedInTheServiceOrderWithTheirKeysInOrder) {
  // The keys come in another order, with an unknown one among them. The document id "x-1" is not
  // canonical and still accepted; in a listing only the folder id has to pass that check.
  const std::string not_indexed =
      R"({"label":"B","document_id":"x-1","folder_id":")" + folder_1 +
      R"(","file_name":"b.docx","indexing_state":"not_indexed","not_indexed_reason":"password_protected","uploaded_at":"2026-01-02","uploaded_by":{"name":"Ana","own":false},"manageable":false,"extra":1})";
  kit.route("GET", base() + "/documents",
            Response{.body = R"({"documents":[)" + document(R"(,"folder_id":null)") + "," + not_indexed + "]}"});
  const auto list = rt.block_on(documents.list());
  // The entries are rebuilt rather than passed through: the keys take a fixed order, "extra" is
  // gone, and a missing folder, reason or uploader's name becomes null.
  EXPECT_EQ(list.dump(),
            R"({"state":"listed","documents":[{"document_id":")" + doc_1 +
                R"(","folder_id":null,"label":"A","file_name":"a.pdf","indexing_state":"indexed","not_indexed_reason":null,"uploaded_at":"2026-01-01","uploaded_by":{"name":null,"own":true},"manageable":true},{"document_id":"x-1","folder_id":")" +
                folder_1 +
                R"(","label":"B","file_name":"b.docx","indexing_state":"not_indexed","not_indexed_reason":"password_protected","uploaded_at":"2026-01-02","uploaded_by":{"name":"Ana","own":false},"manageable":false}]})");
}

TEST_F(Listing, OneBadEntryOrAnswerMakesTheListUnavailable) {
  // Each row has one defect. The first puts a valid entry before the bad one and still loses the
  // whole list, so the page never gets a part of it. The 201 row has a valid body: only status 200
  // counts. In the "broken off" row the answer is cut after 4 bytes.
  const std::vector<std::pair<std::string, Response>> rows = {
      {"not indexed without a reason",
       Response{.body = R"({"documents":[)" + document("") + "," +
                        R"({"document_id":"d","file_name":"f","label":"l","indexing_state":"not_indexed","uploaded_at":"u","uploaded_by":{"own":true},"manageable":true}]})"}},
      {"a reason while indexed", Response{.body = R"({"documents":[)" + document(R"(,"not_indexed_reason":"too_large")") + "]}"}},
      {"a folder id that is no id", Response{.body = R"({"documents":[)" + document(R"(,"folder_id":"abc")") + "]}"}},
      {"an unknown state", Response{.body = R"({"documents":[{"document_id":"d","file_name":"f","label":"l","indexing_state":"queued","uploaded_at":"u","uploaded_by":{"own":true},"manageable":true}]})"}},
      {"no uploader's own flag", Response{.body = R"({"documents":[{"document_id":"d","file_name":"f","label":"l","indexing_state":"indexed","uploaded_at":"u","uploaded_by":{"name":"A"},"manageable":true}]})"}},
      {"a repeated key", Response{.body = R"({"documents":[],"documents":[]})"}},
      {"not JSON", Response{.body = "<html>"}},
      {"broken off", Response{.body = R"({"documents":[]})", .cut_after = 4}},
      {"status 201", Response{.status = 201, .body = R"({"documents":[]})"}},
      {"status 404", Response{.status = 404}},
      {"status 500", Response{.status = 500}},
      {"refused", Response{.status = 403, .body = R"({"reason":"suspended"})"}},
  };
  for (const auto& [name, response] : rows) {
    SCOPED_TRACE(name);
    kit.route("GET", base() + "/documents", response);
    EXPECT_EQ(rt.block_on(documents.list()).dump(), R"({"state":"unavailable"})");
  }
  // A good answer after all the bad ones is listed again, so a failure leaves nothing behind. An
  // empty list is "listed", which keeps it apart from "unavailable".
  kit.route("GET", base() + "/documents", Response{.body = R"({"documents":[]})"});
  EXPECT_EQ(rt.block_on(documents.list()).dump(), R"({"state":"listed","documents":[]})");
}

TEST_F(Listing, FoldersAndTheirChecks) {
  kit.route("GET", base() + "/folders",
            Response{.body = R"({"folders":[{"name":" Q1 ","folder_id":")" + folder_1 + R"(","x":true}]})"});
  // The spaces around the name are kept, and the unknown key "x" is dropped.
  EXPECT_EQ(rt.block_on(documents.folders()).dump(),
            R"({"state":"listed","folders":[{"folder_id":")" + folder_1 + R"(","name":" Q1 "}]})");
  // In turn: a name of nothing but white space, an id that is not canonical, a missing name, and a
  // body without the "folders" key.
  for (const std::string& bad : std::vector<std::string>{R"({"folders":[{"folder_id":")" + folder_1 + R"(","name":" \t "}]})",
                                R"({"folders":[{"folder_id":"f-1","name":"Q1"}]})",
                                R"({"folders":[{"folder_id":")" + folder_1 + R"("}]})", R"({"folder":[]})"}) {
    SCOPED_TRACE(bad);
    kit.route("GET", base() + "/folders", Response{.body = bad});
    EXPECT_EQ(rt.block_on(documents.folders()).dump(), R"({"state":"unavailable"})");
  }
}

TEST_F(Listing, AnAnswerForAnOrganizationNoLongerChosenIsUnavailable) {
  for (const std::string route : {"/documents", "/folders", "/readiness"}) {
    SCOPED_TRACE(route);
    // The round before ended with org_b chosen, so each round goes back to org_a first.
    choose(0);
    Gate gate;
    std::atomic<bool> arrived{false};
    const std::string body = route == "/documents" ? R"({"documents":[]})"
                             : route == "/folders" ? R"({"folders":[]})"
                                                   : R"({"indexed_documents":1,"indexing_documents":2})";
    // The handler reports its arrival and then holds the answer until the gate opens. The body is
    // captured by value and is valid, so it cannot be the cause of the failure.
    kit.route("GET", base() + route, [&, body](const Request&) {
      arrived = true;
      gate.wait();
      return Response{.body = body};
    });
    Slot<Json> answer;
    auto step = route == "/documents" ? documents.list()
                : route == "/folders" ? documents.folders()
                                      : documents.readiness(std::nullopt);
    // The lambda captures nothing and takes the step and the result pointer as parameters.
    // Parameters are kept in the coroutine's frame, while captures would live in the lambda
    // object, which is gone at the end of this statement.
    tesk::spawn(rt.executor(), [](tesk::Async<Json> step, Slot<Json>* out) -> tesk::Async<void> {
      auto value = co_await std::move(step);
      out->set(std::move(value));
    }(std::move(step), &answer));
    // The request must have reached the kit before the choice changes; otherwise it might be made
    // for org_b and prove nothing.
    ASSERT_TRUE(eventually([&] { return arrived.load(); }));
    choose(1);
    // Only now may the answer for org_a go out, when org_b is already the chosen one.
    gate.open();
    // Also keeps the round's locals alive until the coroutine has written its result into the
    // slot.
    ASSERT_TRUE(eventually([&] { return answer.get().has_value(); }));
    EXPECT_EQ(answer.get()->at("state"), "unavailable");
  }
}

TEST_F(Listing, Readiness) {
  // The large count is 2^64 - 1, the highest unsigned 64-bit value. It must come back digit for
  // digit, which a signed integer or a double could not do.
  kit.route("GET", base() + "/readiness",
            Response{.body = R"({"indexing_documents":2,"indexed_documents":18446744073709551615})"});
  EXPECT_EQ(rt.block_on(documents.readiness(std::nullopt)).dump(),
            R"({"state":"counted","indexed_documents":18446744073709551615,"indexing_documents":2})");
  EXPECT_EQ(rt.block_on(documents.readiness(doc_2)).at("state"), "counted");
  // "abc" fails the id check before a request is made, so three calls leave only two queries
  // below.
  EXPECT_EQ(rt.block_on(documents.readiness("abc")).dump(), R"({"state":"unavailable"})");
  auto requests = kit.requests();
  std::vector<std::string> queries;
  for (const auto& r : requests) {
    if (r.path == base() + "/readiness") queries.push_back(r.query);
  }
  // Without a folder no parameter; a folder id in upper case goes as given.
  EXPECT_EQ(queries, (std::vector<std::string>{"", "folder_id=" + doc_2}));

  // A negative count, a fraction and a missing count each make the whole answer unavailable.
  for (const std::string bad : {R"({"indexed_documents":-1,"indexing_documents":2})",
                                R"({"indexed_documents":1.5,"indexing_documents":2})",
                                R"({"indexed_documents":1})"}) {
    kit.route("GET", base() + "/readiness", Response{.body = bad});
    EXPECT_EQ(rt.block_on(documents.readiness(std::nullopt)).dump(), R"({"state":"unavailable"})") << bad;
  }
}

// Each management command by answer: the status, or the error that the
// request ends in.
TEST_F(Listing, ManagementMappingTable) {
  // Three forms of a 403: two with a reason and one without a body. The four commands of the table
  // treat them alike, as "refused".
  const Response refused{.status = 403, .body = R"({"reason":"suspended"})"};
  const Response removed{.status = 403, .body = R"({"reason":"access_removed"})"};
  const Response forbidden{.status = 403};
  const Response unreachable{.status = 502};
  const Response ok200{.status = 200}, ok201{.status = 201}, ok204{.status = 204}, s404{.status = 404},
      s409{.status = 409}, s400{.status = 400};
  struct Command {
    std::string name, method, path;
    // A function and not a finished Async, since a coroutine runs only once and each answer needs
    // a new one.
    std::function<tesk::Async<Json>()> run;
  };
  const std::vector<Command> commands = {
      {"rename", "PUT", "/folders/" + folder_1, [&] { return documents.rename_folder(folder_1, "Novo"); }},
      {"delete folder", "DELETE", "/folders/" + folder_1, [&] { return documents.delete_folder(folder_1); }},
      {"move", "PUT", "/documents/" + doc_1 + "/folder", [&] { return documents.move_document(doc_1, folder_1); }},
      {"delete", "DELETE", "/documents/" + doc_1, [&] { return documents.delete_document(doc_1); }},
  };
  // Answers in the order: 2xx named, other 2xx, 404, 409, 400, refused, removed, forbidden, unreachable.
  const std::vector<Response> answers = {ok200, ok204, s404, s409, s400, refused, removed, forbidden, unreachable};
  // The words stand in the order of the answers. Renaming succeeds only with 200, the other three
  // only with 204. A 404 counts as "deleted" for a document, since it is gone either way, but as
  // "refused" elsewhere. A 409 is "same_name" for renaming and moving, "not_empty" for deleting a
  // folder, and a plain "failed" for deleting a document.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"rename", {"renamed", "failed", "refused", "same_name", "failed", "refused", "refused", "refused", "failed"}},
      {"delete folder", {"failed", "deleted", "refused", "not_empty", "failed", "refused", "refused", "refused", "failed"}},
      {"move", {"failed", "moved", "refused", "same_name", "failed", "refused", "refused", "refused", "failed"}},
      {"delete", {"failed", "deleted", "deleted", "failed", "failed", "refused", "refused", "refused", "failed"}},
  };
  for (const auto& c : commands) {
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(c.name + " answer " + std::to_string(i));
      // For "delete folder" at i = 3, for example, the kit answers 409 and the command must give
      // {"state":"not_empty"}.
      kit.route(c.method, base() + c.path, answers[i]);
      EXPECT_EQ(rt.block_on(c.run()).dump(), R"({"state":")" + expected.at(c.name)[i] + R"("})");
    }
  }

  // Creation: the folder comes back checked.
  const std::vector<std::pair<Response, std::string>> creation = {
      {Response{.status = 201, .body = R"({"folder_id":")" + folder_1 + R"(","name":"Q1"})"},
       R"({"state":"created","folder":{"folder_id":")" + folder_1 + R"(","name":"Q1"}})"},
      {Response{.status = 201, .body = R"({"folder_id":")" + folder_1 + R"(","name":""})"}, R"({"state":"failed"})"},
      {Response{.status = 201, .body = R"({"folder_id":"f","name":"Q1"})"}, R"({"state":"failed"})"},
      {Response{.status = 201, .body = "{"}, R"({"state":"failed"})"},
      {ok200, R"({"state":"failed"})"},
      {s404, R"({"state":"failed"})"},
      {s409, R"({"state":"same_name"})"},
      {refused, R"({"state":"failed"})"},
      {unreachable, R"({"state":"failed"})"},
  };
  // Only a 201 with a canonical id and a name that is not empty creates. Unlike the commands
  // above, a 403 ends in "failed" here; 409 is the one error with a word of its own.
  for (const auto& [answer, want] : creation) {
    kit.route("POST", base() + "/folders", answer);
    EXPECT_EQ(rt.block_on(documents.create_folder("Q1")).dump(), want);
  }
}

TEST_F(Listing, BodiesAndIdsOfTheManagementRequests) {
  // Marks the requests already made by the choice in SetUp, so the comparison starts behind them.
  const std::size_t first = kit.requests().size();
  // One 204 for everything is enough, because what counts here is what was sent. For renaming and
  // creating it is no success, so their results are ignored.
  kit.fallback([](const Request&) { return Response{.status = 204}; });
  EXPECT_EQ(rt.block_on(documents.move_document(doc_1, std::nullopt)).dump(), R"({"state":"moved"})");
  (void)rt.block_on(documents.rename_folder(doc_2, "  Novo nome "));
  (void)rt.block_on(documents.create_folder("Q1"));
  const auto all = kit.requests();
  std::vector<std::string> seen;
  for (const auto& r : std::vector<Request>(all.begin() + first, all.end())) {
    // Keeps only requests below the organization's path, so others that the client may send on the
    // way do not disturb the comparison.
    if (r.path.starts_with(base())) seen.push_back(r.method + " " + r.path.substr(base().size()) + " " + r.body);
  }
  // Moving a document out of its folder sends an explicit null, and a folder name goes out with
  // its spaces as typed.
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT /documents/" + doc_1 + R"(/folder {"folder_id":null})",
                                            "PUT /folders/" + doc_2 + R"( {"name":"  Novo nome "})",
                                            R"(POST /folders {"name":"Q1"})"}));

  // Ids that fail the check, and no chosen organization, send nothing.
  const std::size_t before = kit.requests().size();
  EXPECT_EQ(rt.block_on(documents.move_document("abc", std::nullopt)).dump(), R"({"state":"failed"})");
  // The document id is valid here; the target folder's id is checked as well.
  EXPECT_EQ(rt.block_on(documents.move_document(doc_1, "../x")).dump(), R"({"state":"failed"})");
  EXPECT_EQ(rt.block_on(documents.delete_document(doc_1 + "0")).dump(), R"({"state":"failed"})");
  // A missing id is treated like a malformed one.
  EXPECT_EQ(rt.block_on(documents.rename_folder(std::nullopt, "n")).dump(), R"({"state":"failed"})");
  EXPECT_EQ(rt.block_on(documents.delete_folder("{" + folder_1 + "}")).dump(), R"({"state":"failed"})");
  // Comes after the bad ids, so that those calls failed because of the ids. From here on the ids
  // are valid and only the chosen organization is missing.
  organizations.forget();
  EXPECT_EQ(rt.block_on(documents.delete_document(doc_1)).dump(), R"({"state":"failed"})");
  EXPECT_EQ(rt.block_on(documents.create_folder("Q")).dump(), R"({"state":"failed"})");
  EXPECT_EQ(rt.block_on(documents.list()).dump(), R"({"state":"unavailable"})");
  EXPECT_EQ(rt.block_on(documents.folders()).dump(), R"({"state":"unavailable"})");
  EXPECT_EQ(rt.block_on(documents.readiness(std::nullopt)).dump(), R"({"state":"unavailable"})");
  // The ten calls since the count was taken were all answered without a request to the kit.
  EXPECT_EQ(kit.requests().size(), before);
}

}  // namespace
}  // namespace documents_test
