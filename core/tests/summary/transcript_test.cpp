// The transcript download: the proposed file name, and each outcome of the
// fetch, the save location and the write, against the service kit and real
// files.
#include "core/tests/session/fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/src/transcript.hpp"
#include "testkit/disk_full.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/without_privilege.hpp"

namespace summary_test {
namespace {

using namespace session_test;
namespace tr = tesk::transcript;

// A name is kept only if it is "transcricao-", then at least one lower-case letter, digit or
// hyphen, then ".txt". Anything else is replaced by the default and never repaired:
// "../transcricao-a.txt" does not become "transcricao-a.txt".
TEST(SuggestedFileName, OnlyTheServicesOwnFormIsKept) {
  // The header is optional so that an absent one and an empty one are separate rows; both give the
  // default. Parameter names match in any case, unlike the value. The first plain filename decides
  // even when it is bad: "evil.sh" followed by a good name gives the default, and the good one is
  // not looked for.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {std::nullopt, "transcricao.txt"},
      {"attachment; filename=\"transcricao-2026-03-02-acme.txt\"", "transcricao-2026-03-02-acme.txt"},
      {"attachment; filename=transcricao-abc123.txt", "transcricao-abc123.txt"},
      {"attachment;filename=transcricao-x.txt;size=3", "transcricao-x.txt"},
      {"attachment; FILENAME = \"transcricao-a.txt\" ", "transcricao-a.txt"},
      {"attachment; FileName=transcricao---.txt", "transcricao---.txt"},
      {"filename=transcricao-a.txt", "transcricao-a.txt"},
      // The value test is case-sensitive.
      {"attachment; filename=transcricao-Acme.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a.TXT", "transcricao.txt"},
      {"attachment; filename=Transcricao-a.txt", "transcricao.txt"},
      // Nothing between the two ends, or only the default itself.
      {"attachment; filename=transcricao-.txt", "transcricao.txt"},
      {"attachment; filename=transcricao.txt", "transcricao.txt"},
      // Folder parts, dots, spaces and other characters.
      {"attachment; filename=\"../transcricao-a.txt\"", "transcricao.txt"},
      {"attachment; filename=/etc/transcricao-a.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a/b.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a\\b.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a.b.txt", "transcricao.txt"},
      {"attachment; filename=\"transcricao-a b.txt\"", "transcricao.txt"},
      {"attachment; filename=transcricao-a\x01.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a\t.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-\xC3\xA9.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a.txt.exe", "transcricao.txt"},
      // Blank values and quotes.
      {"attachment; filename=", "transcricao.txt"},
      {"attachment; filename=   ", "transcricao.txt"},
      {"attachment; filename=\"", "transcricao.txt"},
      {"attachment; filename=\"\"", "transcricao.txt"},
      {"attachment; filename=\"transcricao-a.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a.txt\"", "transcricao.txt"},
      // Only the plain parameter counts, and the first one decides.
      {"attachment; filename*=UTF-8''transcricao-a.txt", "transcricao.txt"},
      {"attachment; filename*=UTF-8''transcricao-a.txt; filename=transcricao-b.txt", "transcricao-b.txt"},
      {"attachment; filename=evil.sh; filename=transcricao-a.txt", "transcricao.txt"},
      {"attachment; filename=transcricao-a.txt; filename=transcricao-b.txt", "transcricao-a.txt"},
      {"attachment; filenames=transcricao-a.txt", "transcricao.txt"},
      {"attachment; name=transcricao-a.txt", "transcricao.txt"},
      {"attachment; filename", "transcricao.txt"},
      {"attachment", "transcricao.txt"},
      {"", "transcricao.txt"},
      // The value runs to the next ";" and may hold "=".
      {"attachment; filename=transcricao-a=b.txt", "transcricao.txt"},
  };
  for (const auto& [header, expected] : cases) {
    // The view points into the string held by the table, which outlives the call. An absent header
    // has to stay absent here, because turning it into an empty view would make the first row a
    // copy of the empty one.
    const std::optional<std::string_view> view = header ? std::optional<std::string_view>(*header) : std::nullopt;
    EXPECT_EQ(tr::suggested_file_name(view), expected) << (header ? *header : "(none)");
  }
}

// A save location that answers as told, and remembers what it was offered.
class FakeLocation final : public tr::SaveLocation {
 public:
  enum class Mode { Answer, Cancel, Drop, Later };
  // A std::thread that is destroyed while still joinable ends the process, so a thread started by
  // Later is joined first. Joining also waits for its second call to chosen, which can come after
  // the download has already finished.
  ~FakeLocation() override {
    if (later.joinable()) later.join();
  }
  // Records the offered name before it looks at the mode, so the name is there to check even when
  // the dialog is cancelled or never answers. Answer and Cancel call back before choose returns,
  // which is the opposite timing to Later.
  void choose(std::string suggested_name, Chosen chosen) override {
    offered.push_back(std::move(suggested_name));
    switch (mode) {
      case Mode::Answer: chosen(path); break;
      case Mode::Cancel: chosen(std::nullopt); break;
      // Returns without calling chosen, so the callback is destroyed unused. The download must
      // then end as "cancelled" and not wait for an answer that cannot come.
      case Mode::Drop: break;
      case Mode::Later:
        // From another thread, after choose has returned, and twice: only the first counts.
        later = std::thread([chosen, p = path] {
          // The pause lets choose return first, so the answer arrives while the download is
          // already waiting. The callback and the path were copied into the thread, so it does not
          // touch the members that the test goes on to change.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          chosen(p);
          chosen(std::nullopt);
        });
        break;
    }
  }
  Mode mode = Mode::Answer;
  std::filesystem::path path;
  std::vector<std::string> offered;
  // Holds one thread at a time. Assigning a new one over a thread that has not been joined ends
  // the process, so a test can use Later for only one run per location.
  std::thread later;
};

const std::string transcript_path = std::string("/organizations/org-1/sessions/") + session_a + "/transcript";

// Without a disposition no such header is sent at all, and the offered name is then the default.
Response text(unsigned status, std::string body, std::optional<std::string> disposition = std::nullopt) {
  Response r{.status = status, .headers = {{"content-type", "text/plain"}}, .body = std::move(body)};
  if (disposition) r.headers.emplace_back("content-disposition", *disposition);
  return r;
}

// One signed-in rig with its own save location and its own temporary folder, so a file written
// through one Download is not there for the next one.
struct Download : Rig {
  // Drives the whole download, from the request to the written file, and returns its outcome as
  // the text the window gets. The id can be replaced to try ones that must be refused before
  // anything is sent.
  std::string run(std::string id = session_a) {
    auto saving = tr::fetch_and_save(organization, location, std::move(id));
    return std::string(tr::to_text(rt.block_on(std::move(saving))));
  }
  // Counts only the requests for the transcript, as the kit may also have seen others from the
  // rig. Each comparison adds 0 or 1.
  std::size_t asked() {
    std::size_t n = 0;
    for (const auto& r : kit.requests()) n += r.path == transcript_path;
    return n;
  }
  FakeLocation location;
  testkit::TempDir dir{"transcript"};
};

// Opened as binary so the bytes are compared as they were saved, with no change of line ends. A
// file that cannot be opened also gives an empty string, so existence needs a check of its own
// where it matters.
std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps only this module's lines at one level, in the order they were written. Tests compare the
// result with a full list, so an extra line fails as much as a missing one.
std::vector<std::string> lines_of(const log::CapturingSink& capture, log::Level level) {
  std::vector<std::string> out;
  for (auto& l : capture.lines()) {
    if (l.level == level && l.target == tr::log_target) out.push_back(l.message);
  }
  return out;
}

TEST(TranscriptDownload, TheBodyIsSavedWhereThePersonChose) {
  Download t;
  log::ScopedCapture capture;
  // The last word ends in a two-byte UTF-8 letter, so the comparison also shows that the text is
  // not converted on its way to the file.
  const std::string body = "Rep: Bom dia\nCliente: Ol\xC3\xA1\n";
  t.kit.route("GET", transcript_path, text(200, body, "attachment; filename=\"transcricao-acme-1.txt\""));
  t.location.path = t.dir / "chosen.txt";
  EXPECT_EQ(t.run(), "saved");
  EXPECT_EQ(t.location.offered, (std::vector<std::string>{"transcricao-acme-1.txt"}));
  EXPECT_EQ(contents(t.location.path), body);
  // A file that is there is replaced whole, also a longer one; the answer may come later from elsewhere.
  { std::ofstream(t.location.path) << std::string(4096, 'x'); }
  // Sent without a disposition header, so this run also shows the default name being offered.
  t.kit.route("GET", transcript_path, text(200, "short"));
  t.location.mode = FakeLocation::Mode::Later;
  EXPECT_EQ(t.run(), "saved");
  // The file held 4096 bytes before this run. If the new text were written over the old without
  // replacing it, 4091 of them would still follow "short".
  EXPECT_EQ(contents(t.location.path), "short");
  EXPECT_EQ(t.location.offered.back(), "transcricao.txt");
  // An empty transcript is still a file.
  t.kit.route("GET", transcript_path, text(200, ""));
  t.location.mode = FakeLocation::Mode::Answer;
  EXPECT_EQ(t.run(), "saved");
  EXPECT_EQ(contents(t.location.path), "");
  // The request: a GET with an empty raw body and the bearer token.
  const auto requests = t.kit.requests();
  // Refers into the local copy of the request list made just above, so that copy has to stay alive
  // while r is used.
  const auto& r = requests.back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/octet-stream"));
  EXPECT_TRUE(r.header("authorization").has_value());
  EXPECT_EQ(lines_of(*capture, log::Level::Info),
            (std::vector<std::string>{"transcript download: saved", "transcript download: saved",
                                      "transcript download: saved"}));
}

TEST(TranscriptDownload, TheServicesHeaderReachesTheDialogOnlyInItsOwnForm) {
  Download t;
  t.location.path = t.dir / "a.txt";
  // The file name is well formed, but the byte outside ASCII in another parameter makes the whole
  // header unusable and the default is offered. The tab in the next header does no such harm, and
  // its name is kept.
  t.kit.route("GET", transcript_path, text(200, "x", "attachment; filename=transcricao-a.txt; note=\xC3\xA9"));
  EXPECT_EQ(t.run(), "saved");
  t.kit.route("GET", transcript_path, text(200, "x", "attachment;\tfilename=transcricao-b.txt"));
  EXPECT_EQ(t.run(), "saved");
  // Folder parts from the service never reach the dialog.
  t.kit.route("GET", transcript_path, text(200, "x", "attachment; filename=\"../../transcricao-c.txt\""));
  EXPECT_EQ(t.run(), "saved");
  t.kit.route("GET", transcript_path, text(200, "x", "attachment; filename=/tmp/transcricao-d.txt"));
  EXPECT_EQ(t.run(), "saved");
  // One entry for each of the four runs, in order, so it also shows that every download asked for
  // a location exactly once.
  EXPECT_EQ(t.location.offered, (std::vector<std::string>{"transcricao.txt", "transcricao-b.txt", "transcricao.txt",
                                                          "transcricao.txt"}));
}

// The dialog column tells whether the person was asked at all. That happens only after a 200 whose
// body arrived whole, so nobody picks a place for a transcript that then cannot be had. Of the
// refusals only the reason "transcript_download_off" gives "off"; another reason or none is
// "failed".
TEST(TranscriptDownload, EveryOtherOutcome) {
  struct Case {
    const char* name;
    Response response;
    FakeLocation::Mode mode;
    const char* state;
    bool dialog;
  };
  Response cut = text(200, std::string(1000, 't'));
  // Only 10 of the 1000 bytes arrive. The part that did must not be offered for saving, so this
  // row expects no dialog.
  cut.cut_after = 10;
  const std::vector<Case> cases{
      {"cancelled", text(200, "x"), FakeLocation::Mode::Cancel, "cancelled", true},
      {"callback dropped", text(200, "x"), FakeLocation::Mode::Drop, "cancelled", true},
      {"turned off", text(403, R"({"reason":"transcript_download_off"})"), FakeLocation::Mode::Answer, "off", false},
      {"other refusal", text(403, R"({"reason":"suspended"})"), FakeLocation::Mode::Answer, "failed", false},
      {"forbidden", text(403, ""), FakeLocation::Mode::Answer, "failed", false},
      {"gone", text(404, ""), FakeLocation::Mode::Answer, "gone", false},
      {"conflict", text(409, ""), FakeLocation::Mode::Answer, "failed", false},
      {"created", text(201, "x"), FakeLocation::Mode::Answer, "failed", false},
      {"unreachable", text(503, ""), FakeLocation::Mode::Answer, "failed", false},
      {"dropped", Response{.drop = true}, FakeLocation::Mode::Answer, "failed", false},
      {"cut off", cut, FakeLocation::Mode::Answer, "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig and a new capture for each row keep the offered names, the files and the log lines
    // of one outcome out of the next one's counts.
    Download t;
    log::ScopedCapture capture;
    t.kit.route("GET", transcript_path, c.response);
    t.location.mode = c.mode;
    t.location.path = t.dir / "t.txt";
    EXPECT_EQ(t.run(), c.state);
    EXPECT_EQ(t.location.offered.size(), c.dialog ? 1u : 0u);
    // The location would answer with a path in most rows, so this shows that a failed fetch leaves
    // no file there, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(t.location.path));
    EXPECT_EQ(lines_of(*capture, log::Level::Info), (std::vector<std::string>{"transcript download: " +
                                                                              std::string(c.state)}));
    std::vector<std::string> warnings;
    // Only a status the download has no meaning for gets a warning with its number. The 403, 404
    // and 503 rows must leave the list empty.
    if (c.response.status == 409) warnings.push_back("transcript download: answered with 409");
    if (c.response.status == 201) warnings.push_back("transcript download: answered with 201");
    EXPECT_EQ(lines_of(*capture, log::Level::Warn), warnings);
  }
}

// The route is set to answer 200 and the location to give a path, so a request that slipped
// through would end as "saved" and be noticed.
TEST(TranscriptDownload, BadInputFailsWithoutARequest) {
  Download t;
  log::ScopedCapture capture;
  t.kit.route("GET", transcript_path, text(200, "x"));
  t.location.path = t.dir / "t.txt";
  // Each id breaks the form in one way: one character short, one too long, a slash inside, a dot
  // inside, and empty. The id becomes part of the request path, where a slash would add another
  // segment.
  for (std::string id : {std::string("SessAAAAAAAAAAAAAAAAA"), std::string("SessAAAAAAAAAAAAAAAAA1x"),
                         std::string("SessAAAAAAAAAAAAAAAA/1"), std::string("SessAAAAAAAAAAAAAAAA.1"),
                         std::string("")}) {
    EXPECT_EQ(t.run(id), "failed") << id;
  }
  t.choose({"org-1"}, 3);  // nothing chosen
  EXPECT_EQ(t.run(), "failed");
  EXPECT_EQ(t.asked(), 0u);
  EXPECT_TRUE(t.location.offered.empty());
  const auto infos = lines_of(*capture, log::Level::Info);
  // Five bad ids and one run without an organization. Each ends with its own log line even though
  // nothing was sent.
  ASSERT_EQ(infos.size(), 6u);
  for (const auto& l : infos) EXPECT_EQ(l, "transcript download: failed");
}

TEST(TranscriptDownload, AFailedWriteIsLoggedByItsKind) {
  Download t;
  log::ScopedCapture capture;
  t.kit.route("GET", transcript_path, text(200, "x"));
  // The parent folder does not exist and must not be created by the save, so the write ends as
  // NotFound.
  t.location.path = t.dir / "missing" / "t.txt";
  EXPECT_EQ(t.run(), "failed");
  // The folder itself is the target, which is a different kind of failure from a missing parent.
  t.location.path = t.dir.path();
  EXPECT_EQ(t.run(), "failed");
  {
    const auto locked = t.dir / "locked";
    std::filesystem::create_directory(locked);
    // The owner may list and enter the folder but not write in it, so no file can be created
    // there.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    t.location.path = locked / "t.txt";
    // A privileged user is not held by permission bits, and the save would succeed when the tests
    // run as root. The guard covers just this one run and ends with the block.
    tesk::testkit::WithoutPrivilege unprivileged(t.dir.path());
    EXPECT_EQ(t.run(), "failed");
  }
  std::vector<std::string> expected{"transcript download: not written: NotFound",
                                    "transcript download: not written: IsADirectory",
                                    "transcript download: not written: PermissionDenied"};
  EXPECT_EQ(lines_of(*capture, log::Level::Warn), expected);
}

TEST(TranscriptDownload, AFailedSaveOverAFileLeavesThatFileWhole) {
  Download t;
  log::ScopedCapture capture;
  t.location.path = t.dir / "chosen.txt";
  const std::string old(1000, 'o');
  { std::ofstream(t.location.path) << old; }
  // The new text is 8192 bytes and the limit below is 4096, so the write starts well and fails
  // halfway. A failure at the first byte would not show whether the old file survives a partial
  // write.
  t.kit.route("GET", transcript_path, text(200, std::string(8192, 'n')));
  {
    tesk::testkit::DiskFullAfter full(4096);
    EXPECT_EQ(t.run(), "failed");
  }
  // All 1000 old bytes must still be there. Emptying the chosen file before the new text is
  // complete would lose them.
  EXPECT_EQ(contents(t.location.path), old);
  EXPECT_EQ(lines_of(*capture, log::Level::Warn),
            std::vector<std::string>{"transcript download: not written: FileTooLarge"});
  std::vector<std::string> names;
  // The chosen file must be the only entry, so whatever the failed save wrote elsewhere in this
  // folder has to be removed again.
  for (const auto& e : std::filesystem::directory_iterator(t.dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"chosen.txt"});
}

// A saved transcript is the user's own document: what the umask leaves of 0666.
TEST(TranscriptDownload, ASavedFileHasTheModeOfTheUsersDocuments) {
  struct Case {
    mode_t umask;
    std::filesystem::perms mode;
  };
  using P = std::filesystem::perms;
  Download t;
  t.kit.route("GET", transcript_path, text(200, "x"));
  // The two masks give different modes: 0666 without 022 is 0644, and 0666 without 002 is 0664,
  // which adds writing for the group. A mode fixed in the code could match only one of them.
  for (const auto& c : {Case{022, P::owner_read | P::owner_write | P::group_read | P::others_read},
                        Case{002, P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read}}) {
    // The number is printed in decimal, so 022 gives "umask-18.txt" and 002 gives "umask-2.txt".
    // Each row gets a new file, and its mode cannot come from one that was already there.
    t.location.path = t.dir / ("umask-" + std::to_string(c.umask) + ".txt");
    // The mask belongs to the whole process, so it is changed only around the run and put back
    // before the results are checked. The outcome is kept in a variable for that reason.
    const mode_t old = ::umask(c.umask);
    const std::string state = t.run();
    ::umask(old);
    EXPECT_EQ(state, "saved");
    EXPECT_EQ(std::filesystem::status(t.location.path).permissions(), c.mode) << std::oct << c.umask;
  }
}

// Checks the options alone, without opening a dialog. The parent has to be the label of the window
// that asked, and the suggested name must arrive unchanged.
TEST(TranscriptDownload, TheDesktopDialogBelongsToTheCallingWindow) {
  const auto options = tr::dialog_options("session", "transcricao-a.txt");
  EXPECT_EQ(options.default_name, "transcricao-a.txt");
  EXPECT_EQ(options.parent, std::optional<std::string>("session"));
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].first, "Documento de texto (*.txt)");
  EXPECT_EQ(options.filters[0].second, (std::vector<std::string>{"*.txt"}));
}

}  // namespace
}  // namespace summary_test
