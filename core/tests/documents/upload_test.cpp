// Uploads and replacements against the loopback service: declarations, the
// original bytes with their attempts, same-name conflicts, the parked files
// and the upload lock.
#include <sys/stat.h>

#include <fstream>

#include "fixture.hpp"

namespace documents_test {
namespace {

using tesk::documents::UploadReport;

// Every test on this fixture, and on the one derived from it further down, starts with choose(0)
// already done. A test that needs another state changes it itself, with choose(1) or
// organizations.forget().
class Upload : public DocumentsFixture {
 protected:
  void SetUp() override { choose(0); }
};

// Folds the three counters into one text, so a failed comparison shows them together: "1/3/1" is
// one sent, three failed, one skipped. Same-name conflicts are in none of the three, so tests that
// expect them look at report.same_name as well.
std::string counts(const UploadReport& r) {
  return std::to_string(r.sent) + "/" + std::to_string(r.failed) + "/" + std::to_string(r.skipped);
}

TEST_F(Upload, NothingDroppedAnswersZeroes) {
  // The whole JSON text is compared, which pins the key order, the empty array and the state: an
  // upload with nothing to do still answers "sent".
  EXPECT_EQ(upload().to_json().dump(), R"({"state":"sent","sent":0,"failed":0,"skipped":0,"same_name":[]})");
  EXPECT_EQ(requests_to("/organizations/org-a/documents"), 0u);
}

TEST_F(Upload, WithoutAnOrganizationOrWithABadFolderEveryFileFailsUnsent) {
  const auto a = files.write("a.txt", "a"), b = files.write("b.txt", "b");
  // Only the difference from this count matters below, so requests made while the fixture was set
  // up do not disturb the check.
  const std::size_t before = kit.requests().size();
  // The third path is the directory the test files live in. It counts as failed here, not as
  // skipped, because the bad folder id "abc" settles every path before what each one is gets a
  // say: 0/3/0 and not 0/2/1.
  documents.drop_paths({a, b, files.path()});
  EXPECT_EQ(counts(upload("abc")), "0/3/0");
  // The list is consumed even when nothing could be sent, so a later upload does not pick the same
  // paths up again.
  EXPECT_TRUE(documents.dropped_paths().empty());

  // The second case: no organization is chosen any more, and the folder is left out, so the
  // missing organization alone makes both files fail.
  organizations.forget();
  documents.drop_paths({a, b});
  EXPECT_EQ(counts(upload()), "0/2/0");
  EXPECT_TRUE(documents.dropped_paths().empty());
  EXPECT_EQ(kit.requests().size(), before);
}

// One file: what the declaration answers, then what the original's attempts
// answer, and the outcome.
TEST_F(Upload, OutcomeTable) {
  // Short enough that the row answering after 20 s runs into the timeout quickly, and long enough
  // for the rows that answer at once.
  documents.set_original_timeout(1500ms);
  struct Row {
    std::string name;
    Response declaration;
    // Answers to the successive attempts. When there are more attempts than answers the last one
    // repeats, so "400 twice" and "cut off twice" need only one entry.
    std::vector<Response> originals;
    std::string expected;  // sent/failed/skipped
    // How many times the original's bytes reach the service. Zero means the declaration's answer
    // alone settled the file.
    std::size_t attempts;
  };
  const auto declared = [](const std::string& state) { return DocumentRoutes::declared(doc_1, state); };
  // Only a 201 with a canonical id and the state "indexing" leads to the bytes; "not_indexed" is
  // sent without them. A timeout, a cut connection, a 400 or a 5xx earns one second attempt and
  // never a third, which is why the third answer of "cut off then 400 then" goes unused. A 409
  // counts as sent only after an attempt whose answer was lost, since the bytes may have arrived
  // then; as a first answer it fails. 413 and 415 count as sent after one attempt.
  const std::vector<Row> rows = {
      {"indexed", declared("indexed"), {DocumentRoutes::stored()}, "0/1/0", 0},
      {"not indexed", declared("not_indexed"), {DocumentRoutes::stored()}, "1/0/0", 0},
      {"stored", declared("indexing"), {DocumentRoutes::stored()}, "1/0/0", 1},
      {"too large", declared("indexing"), {DocumentRoutes::refused(413)}, "1/0/0", 1},
      {"unsupported", declared("indexing"), {DocumentRoutes::refused(415)}, "1/0/0", 1},
      {"400 twice", declared("indexing"), {DocumentRoutes::refused(400)}, "0/1/0", 2},
      {"400 then stored", declared("indexing"), {DocumentRoutes::refused(400), DocumentRoutes::stored()}, "1/0/0", 2},
      {"timed out then 409", declared("indexing"), {DocumentRoutes::slow(20s), DocumentRoutes::refused(409)}, "1/0/0", 2},
      {"cut off then 409", declared("indexing"), {DocumentRoutes::cut_off(), DocumentRoutes::refused(409)}, "1/0/0", 2},
      {"cut off then 400 then", declared("indexing"), {DocumentRoutes::cut_off(), DocumentRoutes::refused(400), DocumentRoutes::refused(409)}, "0/1/0", 2},
      {"409 first", declared("indexing"), {DocumentRoutes::refused(409)}, "0/1/0", 1},
      {"5xx then stored", declared("indexing"), {DocumentRoutes::refused(503), DocumentRoutes::stored()}, "1/0/0", 2},
      {"cut off twice", declared("indexing"), {DocumentRoutes::cut_off()}, "0/1/0", 2},
      {"other status", declared("indexing"), {DocumentRoutes::refused(404)}, "0/1/0", 1},
      {"forbidden", declared("indexing"), {Response{.status = 403, .body = R"({"reason":"suspended"})"}}, "0/1/0", 1},
      {"declaration 200", DocumentRoutes::declared(doc_1, "indexing", 200), {DocumentRoutes::stored()}, "0/1/0", 0},
      {"declaration 500", Response{.status = 500}, {DocumentRoutes::stored()}, "0/1/0", 0},
      {"declaration 413", Response{.status = 413}, {DocumentRoutes::stored()}, "0/1/0", 0},
      {"declaration cut off", DocumentRoutes::cut_off(), {DocumentRoutes::stored()}, "0/1/0", 0},
      {"declaration malformed", Response{.status = 201, .body = R"({"document_id":")" + doc_1 + R"("})"}, {DocumentRoutes::stored()}, "0/1/0", 0},
      {"declaration unknown state", declared("queued"), {DocumentRoutes::stored()}, "0/1/0", 0},
      {"declaration broken off", Response{.status = 201, .body = R"({"document_id":")" + doc_1 + R"(","indexing_state":"indexing"})", .cut_after = 10}, {DocumentRoutes::stored()}, "0/1/0", 0},
      {"same name, id not canonical", DocumentRoutes::same_name("abc", true), {}, "0/1/0", 0},
      {"same name, malformed", Response{.status = 409, .body = R"({"document_id":")" + doc_1 + R"("})"}, {}, "0/1/0", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorded uploads for doc_1 pile up over the rows, so each row measures its own attempts
    // from this starting point.
    const std::size_t before = routes.uploads(doc_1).size();
    routes.declarations({row.declaration});
    routes.originals(doc_1, row.originals);
    // Each upload consumes the dropped list, so the same name can be written and dropped again and
    // the row still handles exactly one file.
    documents.drop_paths({files.write("notes.txt", "hello")});
    const auto report = upload();
    EXPECT_EQ(counts(report), row.expected);
    // This holds for the 409 declarations too: a conflict whose answer has a bad id or lacks
    // fields is a plain failure and gives the user no entry to act on.
    EXPECT_TRUE(report.same_name.empty());
    const auto uploads = routes.uploads(doc_1);
    ASSERT_EQ(uploads.size() - before, row.attempts);
    // Each attempt of the row is checked, so a second attempt must send the content from its start
    // again and not what the first one left unread.
    for (std::size_t i = before; i < uploads.size(); ++i) {
      EXPECT_EQ(uploads[i].body, "hello");
      EXPECT_EQ(uploads[i].header("content-type"), "application/octet-stream");
    }
  }
  // A malformed same-name answer must not park its file either, or a replacement could later run
  // against an id that was never accepted.
  EXPECT_TRUE(documents.parked().empty());
}

TEST_F(Upload, TheDeclarationNamesTheProbedFileAndTheFolder) {
  // One scripted answer serves both uploads below. With "not_indexed" no original follows, so only
  // the declarations matter here.
  routes.declarations({DocumentRoutes::declared(doc_1, "not_indexed")});
  // The byte length describes the content and not the name: eight digits give 8, although the
  // accented letter takes two bytes in UTF-8. The name itself must arrive unescaped.
  documents.drop_paths({files.write("Relatório.pdf", "12345678")});
  EXPECT_EQ(counts(upload(folder_1)), "1/0/0");
  // An empty file is valid: it is declared with length 0 and counts as sent.
  documents.drop_paths({files.write("b.txt", "")});
  EXPECT_EQ(counts(upload()), "1/0/0");
  const auto declared = routes.declared_requests();
  ASSERT_EQ(declared.size(), 2u);
  EXPECT_EQ(declared[0].body, R"({"byte_length":8,"file_name":"Relatório.pdf","folder_id":")" + folder_1 + R"("})");
  // Without a folder the key is still there, with null as its value; leaving it out would change
  // the request.
  EXPECT_EQ(declared[1].body, R"({"byte_length":0,"file_name":"b.txt","folder_id":null})");
  EXPECT_EQ(declared[0].header("content-type"), "application/json");
  EXPECT_TRUE(declared[0].header("authorization")->starts_with("Bearer token-"));
}

// The id in a 201 answer goes into the next request's path: it is checked.
TEST_F(Upload, ADeclaredIdThatIsNoIdIsNeverUsed) {
  // The first three would change the request path if they were pasted into it, the third one even
  // into another organization. The last has only hexadecimal digits but is too short for a full
  // id.
  for (const std::string id : {"..", "a/b", "../../organizations/org-b/documents/x", "0f8fad5b"}) {
    SCOPED_TRACE(id);
    routes.declarations({DocumentRoutes::declared(id, "indexing")});
    documents.drop_paths({files.write("a.txt", "a")});
    EXPECT_EQ(counts(upload()), "0/1/0");
  }
  // PUTs are counted over all requests and not for one document, because a bad id would send the
  // request to a path no per-document lookup finds. The comparison adds 1 for a PUT and 0
  // otherwise.
  std::size_t puts = 0;
  for (const auto& r : kit.requests()) puts += r.method == "PUT";
  EXPECT_EQ(puts, 0u);
}

TEST_F(Upload, AFileThatGrowsAfterTheProbeFailsAndTheDeclarationStays) {
  const auto path = files.write("growing.log", "12345");
  // The declaration's handler runs after the file was measured and before its bytes are read,
  // which makes it the place to change the file in between.
  kit.route("POST", routes.base() + "/documents", [path](const Request&) {
    // Five bytes were declared and eight are there now, so the content no longer fits the
    // declaration.
    std::ofstream(path, std::ios::app) << "678";
    return DocumentRoutes::declared(doc_1, "indexing");
  });
  // The service would take the bytes, so the failure below can only come from the uploader's own
  // check of the length.
  routes.originals(doc_1, {DocumentRoutes::stored()});
  documents.drop_paths({path});
  EXPECT_EQ(counts(upload()), "0/1/0");
  // One declaration with the old length: the file is neither measured again nor declared a second
  // time.
  ASSERT_EQ(routes.declared_requests().size(), 1u);
  EXPECT_EQ(routes.declared_requests()[0].body, R"({"byte_length":5,"file_name":"growing.log","folder_id":null})");
  EXPECT_TRUE(routes.uploads(doc_1).empty());
}

TEST_F(Upload, AFileThatVanishesAfterItsProbeFailsAloneAndTheOthersGoOn) {
  const auto gone = files.write("gone.txt", "xx");
  const auto kept = files.write("kept.txt", "yy");
  const auto unreadable = files.write("unreadable.txt", "zz");
  std::filesystem::create_directory(files / "folder");
  // The request body tells which file is being declared. Two files are spoiled at that moment and
  // answered with doc_2, the good one gets doc_1, so the uploads can be told apart by document.
  kit.route("POST", routes.base() + "/documents", [&](const Request& r) {
    if (r.body.find("gone.txt") != std::string::npos) {
      std::filesystem::remove(gone);
      return DocumentRoutes::declared(doc_2, "indexing");
    }
    if (r.body.find("unreadable.txt") != std::string::npos) {
      // A folder in the file's place: it can no longer be read as a file.
      std::filesystem::remove(unreadable);
      std::filesystem::create_directory(unreadable);
      return DocumentRoutes::declared(doc_2, "indexing");
    }
    return DocumentRoutes::declared(doc_1, "indexing");
  });
  // Both documents would accept bytes. That no upload reaches doc_2 therefore shows that nothing
  // was sent for the two spoiled files.
  routes.originals(doc_1, {DocumentRoutes::stored()});
  routes.originals(doc_2, {DocumentRoutes::stored()});
  // The good file comes last, so it is only sent if none of the four before it ends the run.
  documents.drop_paths({gone, files / "folder", unreadable, files / "never-there.txt", kept});
  // kept.txt is sent. gone.txt, unreadable.txt and never-there.txt fail. The folder was a folder
  // when it was probed, so it is skipped and not failed.
  EXPECT_EQ(counts(upload()), "1/3/1");
  EXPECT_TRUE(routes.uploads(doc_2).empty());
  ASSERT_EQ(routes.uploads(doc_1).size(), 1u);
  EXPECT_EQ(routes.uploads(doc_1)[0].body, "yy");
  EXPECT_EQ(routes.declared_requests().size(), 3u);  // the missing file was never declared
}

// Something that is no regular file in the file's place by the time it is
// read (here a pipe that nobody writes, whose read would never end) fails.
TEST_F(Upload, APipeInTheFilesPlaceAfterTheProbeFailsWithoutWaiting) {
  const auto path = files.write("swapped.txt", "abc");
  kit.route("POST", routes.base() + "/documents", [path](const Request&) {
    // The regular file has to go first, since mkfifo does not replace a path that exists.
    std::filesystem::remove(path);
    ::mkfifo(path.c_str(), 0600);
    return DocumentRoutes::declared(doc_1, "indexing");
  });
  routes.originals(doc_1, {DocumentRoutes::stored()});
  documents.drop_paths({path});
  // Getting an answer at all is part of the check: a plain blocking open of a pipe for reading
  // waits until somebody opens it for writing, and nobody does here.
  EXPECT_EQ(counts(upload()), "0/1/0");
  EXPECT_TRUE(routes.uploads(doc_1).empty());
}

TEST_F(Upload, TwoFilesConflictingWithOneDocumentGiveOneEntryAndOneParkedFile) {
  // Two folders let two different files carry the same name, and so conflict with the same
  // document.
  std::filesystem::create_directory(files / "one");
  std::filesystem::create_directory(files / "two");
  const auto first = files.write("one/plan.pdf", "1");
  const auto second = files.write("two/plan.pdf", "2");
  const auto other = files.write("other.pdf", "3");
  // The conflict is chosen by name: both plan.pdf files meet doc_1, which can be managed, and
  // other.pdf meets doc_2, which cannot.
  kit.route("POST", routes.base() + "/documents", [](const Request& r) {
    if (r.body.find("other.pdf") != std::string::npos) return DocumentRoutes::same_name(doc_2, false, false);
    return DocumentRoutes::same_name(doc_1, true);
  });
  // The unrelated conflict sits between the two equal ones, so the order of the entries shows what
  // the second plan.pdf does to the first one's entry.
  documents.drop_paths({first, other, second});
  const auto report = upload();
  // A conflict is neither sent, failed nor skipped; it shows only in the same-name list.
  EXPECT_EQ(counts(report), "0/0/0");
  const std::string entry_1 = R"({"document_id":")" + doc_1 +
                              R"(","file_name":"plan.pdf","uploaded_at":"2026-01-02T03:04:05Z","uploaded_by":{"name":"Ana","own":true},"manageable":true})";
  const std::string entry_2 = R"({"document_id":")" + doc_2 +
                              R"(","file_name":"other.pdf","uploaded_at":"2026-01-02T03:04:05Z","uploaded_by":{"name":"Ana","own":false},"manageable":false})";
  // After the first file the list holds doc_1, after the second doc_1 and doc_2. The third
  // conflict drops the old doc_1 entry and adds its own at the end, which leaves doc_2 before
  // doc_1.
  EXPECT_EQ(report.to_json()["same_name"].dump(), "[" + entry_2 + "," + entry_1 + "]");
  const auto parked = documents.parked();
  ASSERT_EQ(parked.size(), 1u);
  // The later file wins the place for the document, in step with the entry that was moved to the
  // end.
  EXPECT_EQ(parked[0].path, second);
  EXPECT_EQ(parked[0].organization_id, org_a);

  // Not manageable: reported, not parked, so a replacement is refused.
  EXPECT_EQ(replace(doc_2), "refused");
  EXPECT_TRUE(routes.replacements(doc_2).empty());
}

class Replace : public Upload {
 protected:
  // Parks `path` for doc_1 through a same-name answer.
  void park(const std::filesystem::path& path) {
    // This answer stays in force for later declarations, so a test that uploads something else
    // after parking has to script its own.
    routes.declarations({DocumentRoutes::same_name(doc_1, true)});
    documents.drop_paths({path});
    // A failed ASSERT in a helper leaves only the helper, not the test that called it; the test is
    // marked as failed and goes on.
    ASSERT_EQ(upload().same_name.size(), 1u);
    // Exactly one parked file is also a precondition: a caller that parks in a loop must have had
    // the earlier one consumed.
    ASSERT_EQ(documents.parked().size(), 1u);
  }
};

TEST_F(Replace, TheParkedFileReplacesTheDocument) {
  const auto path = files.write("plan.pdf", "new plan");
  park(path);
  // A replacement is answered with 200, where a new document's declaration needs 201. The state
  // "indexing" again asks for the bytes.
  routes.replacement(doc_1, {DocumentRoutes::declared(doc_1, "indexing", 200)});
  routes.originals(doc_1, {DocumentRoutes::stored()});
  EXPECT_EQ(replace(doc_1), "sent");
  ASSERT_EQ(routes.replacements(doc_1).size(), 1u);
  // Unlike a declaration, a replacement names no folder.
  EXPECT_EQ(routes.replacements(doc_1)[0].body, R"({"byte_length":8,"file_name":"plan.pdf"})");
  ASSERT_EQ(routes.uploads(doc_1).size(), 1u);
  EXPECT_EQ(routes.uploads(doc_1)[0].body, "new plan");
  EXPECT_TRUE(documents.parked().empty());
  EXPECT_EQ(replace(doc_1), "refused");  // consumed
}

TEST_F(Replace, AnswerTable) {
  struct Row {
    std::string name;
    Response answer;
    std::string expected;
  };
  // "sent" needs status 200, the very id that was asked for, compared by case, and an accepted
  // state. 403, with or without a readable reason, 404 and 409 are the service saying no, hence
  // "refused". Everything else, from a wrong success status to a cut connection, is "failed".
  const std::vector<Row> rows = {
      {"not indexed", DocumentRoutes::declared(doc_1, "not_indexed", 200), "sent"},
      {"indexed", DocumentRoutes::declared(doc_1, "indexed", 200), "failed"},
      {"another id", DocumentRoutes::declared(doc_2, "not_indexed", 200), "failed"},
      {"same id in other case", DocumentRoutes::declared("0F8FAD5B-D9CB-469F-A165-70867728950E", "not_indexed", 200), "failed"},
      {"unreadable", Response{.status = 200, .body = "{"}, "failed"},
      {"201", DocumentRoutes::declared(doc_1, "not_indexed", 201), "failed"},
      {"404", Response{.status = 404}, "refused"},
      {"409", Response{.status = 409}, "refused"},
      {"500", Response{.status = 500}, "failed"},
      {"422", Response{.status = 422}, "failed"},
      {"refused", Response{.status = 403, .body = R"({"reason":"suspended"})"}, "refused"},
      {"access removed", Response{.status = 403, .body = R"({"reason":"access_removed"})"}, "refused"},
      {"forbidden", Response{.status = 403}, "refused"},
      {"cut off", DocumentRoutes::cut_off(), "failed"},
  };
  const auto path = files.write("plan.pdf", "p");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every outcome consumes the parked file, so each row has to park it anew. The check after the
    // replacement confirms that this holds for refusals and failures as well.
    park(path);
    routes.replacement(doc_1, {row.answer});
    EXPECT_EQ(replace(doc_1), row.expected);
    EXPECT_TRUE(documents.parked().empty());
  }
  // No row answers "indexing", so no row may lead to the file's bytes being sent.
  EXPECT_TRUE(routes.uploads(doc_1).empty());
}

TEST_F(Replace, AfterAnotherOrganizationIsChosenTheReplacementIsRefusedAndConsumed) {
  park(files.write("plan.pdf", "p"));
  // The parked file remembers the organization it was parked under, which is no longer the chosen
  // one.
  choose(1);
  EXPECT_EQ(replace(doc_1), "refused");
  // Going back to the first organization does not revive the file: the refused try has already
  // used it up.
  choose(0);
  EXPECT_EQ(replace(doc_1), "refused");
  EXPECT_TRUE(routes.replacements(doc_1).empty());
}

TEST_F(Replace, AParkedFileDeletedFromDiskFails) {
  const auto path = files.write("plan.pdf", "p");
  park(path);
  // The file is gone only after it was parked, so the replacement is the first to notice.
  std::filesystem::remove(path);
  // This is "failed" and not "refused": there was a parked file to take, but it could not be read.
  // The empty request list below shows that this is found out before the service is asked.
  EXPECT_EQ(replace(doc_1), "failed");
  EXPECT_TRUE(documents.parked().empty());
  EXPECT_TRUE(routes.replacements(doc_1).empty());
}

TEST_F(Replace, AReplacementWaitsForTheRunningUpload) {
  const auto path = files.write("plan.pdf", "p");
  park(path);
  Gate gate;
  std::atomic<bool> upload_answered{false};
  routes.declarations({DocumentRoutes::declared(doc_2, "indexing")});
  // Holding back the answer to the original keeps the upload unfinished, and with it the lock,
  // until the gate opens.
  kit.route("PUT", routes.base() + "/documents/" + doc_2 + "/original", [&](const Request&) {
    gate.wait();
    return DocumentRoutes::stored();
  });
  routes.replacement(doc_1, {DocumentRoutes::declared(doc_1, "not_indexed", 200)});
  documents.drop_paths({files.write("new.txt", "n")});

  Slot<UploadReport> report;
  Slot<tesk::documents::ReplaceOutcome> replaced;
  // Parking already made requests, so the wait below counts from here.
  const std::size_t before = kit.requests().size();
  // The lambda takes what it needs as parameters and captures nothing. Parameters live in the
  // coroutine's frame, while captures would live in the lambda object, a temporary that is gone by
  // the time the coroutine resumes.
  tesk::spawn(rt.executor(), [](DocumentsController d, Slot<UploadReport>* out,
                                std::atomic<bool>* answered) -> tesk::Async<void> {
    auto uploading = d.upload_dropped(std::nullopt);
    auto value = co_await std::move(uploading);
    out->set(std::move(value));
    *answered = true;
  }(documents, &report, &upload_answered));
  ASSERT_TRUE(kit.wait_for_requests(before + 2));  // the declaration and the original
  // Started only once the original is known to be under way, so the lock is taken and this task
  // has to queue behind it.
  tesk::spawn(rt.executor(), [](DocumentsController d, Slot<tesk::documents::ReplaceOutcome>* out)
                                 -> tesk::Async<void> {
    auto replacing = d.replace(doc_1);
    auto value = co_await std::move(replacing);
    out->set(value);
  }(documents, &replaced));
  // While the upload holds the lock the replacement sends nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(routes.replacements(doc_1).empty());
  EXPECT_EQ(documents.parked().size(), 1u);  // not even taken yet
  gate.open();
  ASSERT_TRUE(eventually([&] { return replaced.get().has_value(); }));
  // The flag is set after the upload's report, so finding it set once the replacement has answered
  // shows the order in which the two ended.
  ASSERT_TRUE(upload_answered);
  EXPECT_EQ(counts(*report.get()), "1/0/0");
  EXPECT_EQ(*replaced.get(), tesk::documents::ReplaceOutcome::Sent);
  // The replacement's request came after the upload's last.
  const auto all = kit.requests();
  // Needed before back() below, which must not be called on an empty list.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().path, routes.base() + "/documents/" + doc_1);
}

TEST_F(Upload, ForgetDuringAnUploadEmptiesTheListsAndTheUploadGoesOn) {
  Gate gate;
  // The gate holds the first declaration, so the lists can be changed while the upload is in the
  // middle of its work.
  kit.route("POST", routes.base() + "/documents", [&](const Request&) {
    gate.wait();
    return DocumentRoutes::declared(doc_1, "not_indexed");
  });
  documents.drop_paths({files.write("a.txt", "a"), files.write("b.txt", "b")});
  Slot<UploadReport> report;
  tesk::spawn(rt.executor(), [](DocumentsController d, Slot<UploadReport>* out) -> tesk::Async<void> {
    auto uploading = d.upload_dropped(std::nullopt);
    auto value = co_await std::move(uploading);
    out->set(std::move(value));
  }(documents, &report));
  // Once the first declaration has arrived the upload has already taken its files, so what is
  // dropped from here on is not part of it.
  ASSERT_TRUE(eventually([&] { return routes.declared_requests().size() == 1; }));
  documents.drop_paths({files.write("c.txt", "c")});  // a drop during the upload waits for the next
  // Clears c.txt, which was waiting for the next upload, but cannot reach the files the running
  // upload has taken.
  documents.forget();
  EXPECT_TRUE(documents.dropped_paths().empty());
  gate.open();
  ASSERT_TRUE(eventually([&] { return report.get().has_value(); }));
  // a.txt and b.txt are both sent, although b.txt was not yet declared when the lists were
  // emptied. c.txt appears in no count.
  EXPECT_EQ(counts(*report.get()), "2/0/0");
}

}  // namespace
}  // namespace documents_test
