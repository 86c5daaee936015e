// The documents controller's own rules: the canonical id check, the probe of
// a dropped path, the parked files, and the drop hook of the window.
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"
#include "core/src/core_slot.hpp"
#include "framework/headless/headless_app.hpp"

namespace documents_test {
namespace {

using tesk::documents::is_canonical_id;
using tesk::documents::Probed;
using tesk::documents::probe;
using tesk::documents::SameName;
using tesk::documents::Waiting;

// Exercises the controller's parts without an HTTP service: the id check by a table, probe() on
// real files and links, and the memory of parked files and dropped paths. The DropHook fixture
// adds a headless application whose window_event handler passes drops on "opening" to
// on_documents_dropped. That hook finds a Core only after the test has sent one through the
// channel whose receiving end sits in the managed CoreSlot. A test therefore decides whether a
// drop comes before or after the Core.
TEST(CanonicalId, Table) {
  struct Row {
    std::string text;
    bool passes;
  };
  // A passing text has 36 bytes: hyphens at the indexes 8, 13, 18 and 23, and hex digits of either
  // case elsewhere. The row ending in \xc3\xa9 and the one with "../" are also exactly 36 bytes
  // long, so they fail by their content and not by their length.
  const std::vector<Row> rows = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8FAD5b-d9cb-469f-A165-70867728950e", true},
      {"00000000-0000-0000-0000-000000000000", true},  // no version or variant digit is tested
      {"0f8fad5bd9cb469fa16570867728950e", false},      // no hyphens
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5-bd9cb-469f-a165-70867728950e", false},  // a hyphen one place early
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},  // one place late
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},  // a letter beyond "f"
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},   // 35 bytes
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false}, // 37 bytes
      {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},
      {"../../../../../../../../../../etc/pw", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_canonical_id(row.text), row.passes) << row.text;
}

TEST(Probe, Cases) {
  tesk::testkit::TempDir dir("probe");
  const auto file = dir.write("report.pdf", "12345");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(file, dir / "link.pdf");
  std::filesystem::create_symlink(dir / "folder", dir / "link-to-folder");
  // The target is never created, so the link exists but leads nowhere.
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");  // metadata that cannot be read
  // Each link points to the other, so following either of them ends in an error and not at a file.
  std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
  // A lone \xe9 byte is not valid UTF-8. The file exists and could be opened, yet the probe must
  // call it Unreadable, because its name cannot be given as text.
  const auto not_utf8 = dir.write("caf\xe9.txt", "abc");
  const auto utf8 = dir.write("caf\xc3\xa9.txt", "abcd");

  auto p = probe(file);
  EXPECT_EQ(p.kind, Probed::Kind::File);
  EXPECT_EQ(p.name, "report.pdf");
  EXPECT_EQ(p.size, 5u);

  p = probe(dir / "link.pdf");  // the link's own name, the target's size
  EXPECT_EQ(p.kind, Probed::Kind::File);
  EXPECT_EQ(p.name, "link.pdf");
  EXPECT_EQ(p.size, 5u);

  p = probe(utf8);
  EXPECT_EQ(p.kind, Probed::Kind::File);
  EXPECT_EQ(p.name, "caf\xc3\xa9.txt");

  EXPECT_EQ(probe(dir / "folder").kind, Probed::Kind::NotAFile);
  // The link is followed before the kind is decided, so a link to a folder counts as a folder.
  EXPECT_EQ(probe(dir / "link-to-folder").kind, Probed::Kind::NotAFile);
  // A device exists and can be opened, but it is not a regular file.
  EXPECT_EQ(probe("/dev/null").kind, Probed::Kind::NotAFile);
  // From here on the path's status cannot be had at all, which is Unreadable and not NotAFile.
  EXPECT_EQ(probe(dir / "dangling").kind, Probed::Kind::Unreadable);
  EXPECT_EQ(probe(dir / "loop-a").kind, Probed::Kind::Unreadable);
  EXPECT_EQ(probe(dir / "missing").kind, Probed::Kind::Unreadable);
  EXPECT_EQ(probe(not_utf8).kind, Probed::Kind::Unreadable);
  // The trailing slash asks for a directory, so the lookup of a regular file fails instead of
  // finding it.
  EXPECT_EQ(probe(file.string() + "/").kind, Probed::Kind::Unreadable);  // a file is no folder
}

// Builds a parked file of which only the organization, the path and the document id matter; the
// other values are the same in each entry.
Waiting waiting(const std::string& org, const std::string& path, const std::string& id) {
  return Waiting{org, path, SameName{id, "a.txt", "t", {std::nullopt, true}, true}};
}

TEST(ParkedFiles, OneEntryPerDocumentTheLaterAtTheEnd) {
  DocumentsController documents;
  documents.keep_waiting(waiting("o", "/first", doc_1));
  documents.keep_waiting(waiting("o", "/other", doc_2));
  // The second entry for doc_1 replaces the first and moves behind doc_2, so the order becomes
  // "/other", "/second".
  documents.keep_waiting(waiting("o", "/second", doc_1));
  auto parked = documents.parked();
  ASSERT_EQ(parked.size(), 2u);
  EXPECT_EQ(parked[0].path, "/other");
  EXPECT_EQ(parked[1].path, "/second");

  // Byte for byte: the same id in other letter case is another key.
  std::string upper = doc_1;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(documents.take_waiting(upper).has_value());
  auto taken = documents.take_waiting(doc_1);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->path, "/second");
  // Taking an entry removes it, so a second take finds nothing while the entry of doc_2 stays
  // parked.
  EXPECT_FALSE(documents.take_waiting(doc_1).has_value());
  ASSERT_EQ(documents.parked().size(), 1u);

  documents.drop_paths({"/a", "/b"});
  // Clears both memories at once, the dropped paths and the parked files.
  documents.forget();
  EXPECT_TRUE(documents.dropped_paths().empty());
  EXPECT_TRUE(documents.parked().empty());
}

TEST(SameNameRecord, KeysInOrder) {
  // An uploader without a name is written as "name":null; the key is not left out.
  SameName s{doc_1, "a.txt", "2026-01-01T00:00:00Z", {std::nullopt, false}, true};
  EXPECT_EQ(s.to_json().dump(),
            R"({"document_id":")" + doc_1 +
                R"(","file_name":"a.txt","uploaded_at":"2026-01-01T00:00:00Z","uploaded_by":{"name":null,"own":false},"manageable":true})");
}

// The hook on a headless application whose Core the test publishes.
class DropHook : public ::testing::Test {
 protected:
  // Keeps the sending end in the test and gives the receiving end to the slot. The start is
  // checked with EXPECT_TRUE because the fatal ASSERT_ macros cannot be used in a constructor.
  DropHook() {
    auto channel = tesk::core_channel();
    sender.emplace(std::move(channel.first));
    slot = std::make_shared<tesk::CoreSlot>(std::move(channel.second));
    tesk::framework::AppConfig config;
    config.windows = {{.label = "opening"}, {.label = "session"}};
    tesk::framework::Handlers handlers;
    handlers.window_event = [](tesk::framework::App& app, const tesk::framework::WindowEvent& e) {
      if (e.kind == tesk::framework::WindowEvent::Kind::FilesDropped && e.window == "opening") {
        tesk::on_documents_dropped(app, e.paths);
      }
    };
    app = std::make_unique<tesk::framework::HeadlessApp>(std::move(config), std::move(handlers));
    // The hook is handed only the application and the paths, so the slot has to be reachable
    // through the managed state, and it is put there before the start.
    app->managed().manage(slot);
    EXPECT_TRUE(app->start().has_value());
  }
  std::vector<std::string> drop_events() const {
    std::vector<std::string> out;
    for (const auto& e : app->emitted()) {
      if (e.name == "core:documents-dropped") out.push_back(e.window + " " + e.payload.dump());
    }
    return out;
  }

  std::optional<tesk::CoreSender> sender;
  std::shared_ptr<tesk::CoreSlot> slot;
  std::unique_ptr<tesk::framework::HeadlessApp> app;
};

TEST_F(DropHook, BeforeTheCoreTheDropIsLost) {
  app->drop_files("opening", {"/tmp/a"});
  EXPECT_TRUE(drop_events().empty());
  tesk::Core core;
  // Sending the Core afterwards does not bring the earlier drop back.
  sender->send(core);
  EXPECT_TRUE(core.documents.dropped_paths().empty());
}

TEST_F(DropHook, EachDropReplacesTheLastAndIsAnnouncedWithItsCount) {
  tesk::Core core;
  sender->send(core);
  app->drop_files("opening", {"/tmp/a", "/tmp/b", "/tmp/folder"});
  app->drop_files("opening", {"/tmp/c"});
  // The count is the number of paths. The test creates none of these files and still expects 3, so
  // the hook announces them without probing.
  EXPECT_EQ(drop_events(), (std::vector<std::string>{R"(opening {"files":3})", R"(opening {"files":1})"}));
  // The test reads its own core after sending it, so the hook's changes must be visible through
  // that object as well. Only the path of the last drop is left.
  EXPECT_EQ(core.documents.dropped_paths(), std::vector<std::filesystem::path>{"/tmp/c"});

  // A failed emit leaves the paths in place.
  app->fail_emits("gone");
  app->drop_files("opening", {"/tmp/d"});
  EXPECT_EQ(core.documents.dropped_paths(), std::vector<std::filesystem::path>{"/tmp/d"});
}

}  // namespace
}  // namespace documents_test
