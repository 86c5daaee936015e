// The step mark in a real file: what reads as done, and the whole-file write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/src/step_mark.hpp"
#include "testkit/disk_full.hpp"
#include "testkit/without_privilege.hpp"

namespace audiotest {
namespace {

namespace fs = std::filesystem;
using tesk::FileStepMark;

class Mark : public ::testing::Test {
 protected:
  Mark() {
    // mkdtemp() writes the chosen name over the X's, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/tesk-mark-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~Mark() override {
    std::error_code ec;
    // Entries can be removed only from a folder that may be written to, so root gets its owner
    // rights back first. The error_code overloads keep the destructor from throwing.
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  void put(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root;
};

TEST_F(Mark, WhatReadsAsDone) {
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    std::expected<bool, std::string> read;
  };
  // White space is cut from the two ends only, and the rest must equal done exactly, case
  // included. A missing file is a plain false, while bytes that are not UTF-8 are an error.
  const Case cases[] = {
      {"done", "done", true},
      {"done with a trailing newline", "done\n", true},
      {"done among spaces and tabs", " \t done \r\n", true},
      {"another case", "Done", false},
      {"more than done", "done done", false},
      {"empty", "", false},
      {"no file", std::nullopt, false},
      {"not UTF-8", std::string("done\xff"), std::unexpected(std::string("InvalidData"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = root / "audio-test";
    // Clears the file of the case before, which the case without a file depends on.
    fs::remove(path);
    if (c.bytes) put(path, *c.bytes);
    EXPECT_EQ(FileStepMark(path).read(), c.read);
  }
}

TEST_F(Mark, FailuresAreTheKindOfTheError) {
  fs::create_directory(root / "a-folder");
  EXPECT_EQ(FileStepMark(root / "a-folder").read(), std::unexpected(std::string("IsADirectory")));
  EXPECT_EQ(FileStepMark(std::nullopt).read(), std::unexpected(std::string("the app's local data folder is unknown")));
  EXPECT_EQ(FileStepMark(std::nullopt).write_done(),
            std::unexpected(std::string("the app's local data folder is unknown")));
  // A regular file stands where the mark's folder should be, so the write fails on the path before
  // any mark exists.
  put(root / "plain", "x");
  EXPECT_EQ(FileStepMark(root / "plain" / "audio-test").write_done(), std::unexpected(std::string("NotADirectory")));
  put(root / "locked", "done");
  fs::permissions(root / "locked", fs::perms::none);
  fs::create_directory(root / "read-only");
  fs::permissions(root / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  // Permission bits do not bind the superuser, so the refusals below need the privilege dropped.
  // This comes after the setup and, being a local, ends before the fixture's destructor cleans up.
  tesk::testkit::WithoutPrivilege unprivileged(root);  // root too
  EXPECT_EQ(FileStepMark(root / "locked").read(), std::unexpected(std::string("PermissionDenied")));
  EXPECT_EQ(FileStepMark(root / "read-only" / "audio-test").write_done(),
            std::unexpected(std::string("PermissionDenied")));
}

TEST_F(Mark, AFullDiskKeepsTheOldMarkWhole) {
  const fs::path path = root / "audio-test";
  put(path, "do");  // a mark from before, not "done"
  {
    // The inner scope ends the simulated shortage before the checks that follow. The old file must
    // not be touched: a write that truncated it in place would leave it empty instead of do.
    tesk::testkit::DiskFullAfter full(0);
    EXPECT_EQ(FileStepMark(path).write_done(), std::unexpected(std::string("FileTooLarge")));
  }
  EXPECT_EQ(contents(path), "do");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"audio-test"});
}

TEST_F(Mark, TheWriteMakesTheFoldersAndReplacesTheFileWhole) {
  const fs::path path = root / "data" / "deeper" / "audio-test";
  FileStepMark mark(path);
  ASSERT_TRUE(mark.write_done().has_value());
  EXPECT_EQ(contents(path), "done");
  // Longer than the mark on purpose: four bytes written over it in place would leave donething
  // much longer and so on, while a replaced file holds done alone.
  put(path, "something much longer than the mark\n");
  ASSERT_TRUE(mark.write_done().has_value());
  EXPECT_EQ(contents(path), "done");
  EXPECT_EQ(mark.read(), true);
  // Nothing is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"audio-test"});
}

TEST_F(Mark, AReplacementThatCannotBeRenamedLeavesTheOldMarkAndNoSideFile) {
  // The mark's own name is taken by a folder that is not empty: the rename fails.
  fs::create_directories(root / "audio-test" / "inside");
  // The failure comes only at the last step, when the side file already exists, so write_done()
  // has to remove audio-test.tmp itself and still report the rename's error.
  EXPECT_EQ(FileStepMark(root / "audio-test").write_done(), std::unexpected(std::string("IsADirectory")));
  EXPECT_FALSE(fs::exists(root / "audio-test.tmp"));
  EXPECT_TRUE(fs::is_directory(root / "audio-test" / "inside"));
}

}  // namespace
}  // namespace audiotest
