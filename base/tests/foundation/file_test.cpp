// Replacing a file durably: a failure at any write keeps the old file whole.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <vector>
#include <iterator>

#include "base/src/durable_file.hpp"
#include "testkit/disk_full.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own, so that names such as state.json never clash between
// tests.
class Folder : public ::testing::Test {
 protected:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tesk-file-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so root_ can be set only after it
    // succeeds.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
  }
  ~Folder() override {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Returns an empty string for a file that cannot be opened, so an empty result does not tell a
  // missing file from an empty one.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

using testkit::DiskFullAfter;

TEST_F(Folder, ReplacesTheFileWholeAndLeavesNoSideFile) {
  const auto file = root_ / "state.json";
  // The first call has no file to replace and must create it; the second covers replacement.
  ASSERT_TRUE(replace_file_durably(file, "first"));
  ASSERT_TRUE(replace_file_durably(file, "second, longer"));
  EXPECT_EQ(read(file), "second, longer");
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
  // Without options the file ends up readable and writable by its owner alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Folder, AFullDiskKeepsTheOldFileAndReportsTheWrite) {
  const auto file = root_ / "state.json";
  ASSERT_TRUE(replace_file_durably(file, "{\"good\":true}"));
  std::expected<void, DurableWriteError> result;
  {
    // The block confines the simulated full disk to the one call under test. 4096 bytes cannot fit
    // in the 8 given here, so the write fails partway.
    DiskFullAfter full(8);
    result = replace_file_durably(file, std::string(4096, 'x'));
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, "write");
  EXPECT_EQ(read(file), "{\"good\":true}");
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
}

TEST_F(Folder, ALinkWhereTheSideFileGoesIsNotWrittenThrough) {
  const auto file = root_ / "state.json";
  const auto elsewhere = root_ / "elsewhere";
  { std::ofstream(elsewhere) << "untouched"; }
  // The link takes the very name of the side file. Opening it without care would follow it and
  // overwrite the file it points to.
  fs::create_symlink(elsewhere, root_ / "state.json.tmp");
  ASSERT_TRUE(replace_file_durably(file, "new"));
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(read(elsewhere), "untouched");
}

TEST_F(Folder, AFolderThatCannotBeWrittenFailsAtTheOpen) {
  auto result = replace_file_durably(root_ / "missing" / "state.json", "x");
  ASSERT_FALSE(result.has_value());
  // The missing parent folder is not created on the way; the call fails at its first step.
  EXPECT_EQ(result.error().step, "open");
}

// Writes into a folder the user owns: the side file takes a free name of its
// prefix, so no file of the user's is ever replaced or removed on the way.
TEST_F(Folder, APrefixedSideFileNeverTouchesAFileOfThatFolder) {
  const auto file = root_ / "notes.txt";
  { std::ofstream(file) << std::string(1000, 'o'); }
  { std::ofstream(root_ / "notes.txt.tmp") << "the user's"; }
  const DurableWriteOptions options{.mode = 0666, .side_prefix = ".notes.txt.save-"};
  {
    DiskFullAfter full(4096);
    auto failed = replace_file_durably(file, std::string(8192, 'n'), options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, "write");
  }
  // The old content has a length and letter of its own, so a partial write of 'n' could not pass
  // for it.
  EXPECT_EQ(read(file), std::string(1000, 'o'));
  ASSERT_TRUE(replace_file_durably(file, "new", options));
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(read(root_ / "notes.txt.tmp"), "the user's");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The side file's full name is not known here, so the whole listing is compared: neither the
  // failed nor the successful call may leave one behind.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "notes.txt.tmp"}));
}

TEST_F(Folder, TheModeFollowsTheUmaskUnlessExact) {
  struct Case {
    mode_t umask;
    DurableWriteOptions options;
    fs::perms expected;
  };
  using P = fs::perms;
  // 0666 under umask 022 becomes 0644 and under 077 becomes 0600, while the exact 0755 comes out
  // whole even under 077.
  for (const auto& c : {
           Case{022, {.mode = 0666, .side_prefix = ".a-"}, P::owner_read | P::owner_write | P::group_read | P::others_read},
           Case{077, {.mode = 0666}, P::owner_read | P::owner_write},
           Case{077, {.mode = 0755, .exact_mode = true, .side_prefix = ".p-"},
                P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec},
       }) {
    // The umask belongs to the whole process. It is put back before the assertion below, which
    // could otherwise leave the test with it still changed.
    const mode_t old = ::umask(c.umask);
    const auto file = root_ / "f";
    auto written = replace_file_durably(file, "x", c.options);
    ::umask(old);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(fs::status(file).permissions() & P::all, c.expected) << std::oct << c.umask;
    // Makes the next case create the file afresh instead of replacing one that already has a mode.
    fs::remove(file);
  }
}

TEST_F(Folder, PrivateFoldersAreMadeAtEveryMissingLevel) {
  // With a umask of 0 nothing is masked off, so the owner-only modes checked below must come from
  // the function itself.
  const mode_t old = ::umask(0);
  fs::create_directory(root_ / "there");
  fs::permissions(root_ / "there", fs::perms::all);
  auto made = make_private_folders(root_ / "there" / "a" / "b");
  ::umask(old);
  // The result is an error code, so false means success.
  ASSERT_FALSE(made);
  EXPECT_EQ(fs::status(root_ / "there").permissions(), fs::perms::all);  // not made here: left as it was
  EXPECT_EQ(fs::status(root_ / "there" / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root_ / "there" / "a" / "b").permissions(), fs::perms::owner_all);
  { std::ofstream(root_ / "file") << "x"; }
  // A plain file is refused both as the folder itself and as a parent on the way to it.
  EXPECT_EQ(make_private_folders(root_ / "file"), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(make_private_folders(root_ / "file" / "under"), std::make_error_code(std::errc::not_a_directory));
}

TEST_F(Folder, SideFilesOfAPrefixAreRemovedAndNothingElse) {
  // ".tesk.updatex" lacks the final dash of the prefix and must stay.
  for (const char* name : {".tesk.update-1a2b3c", ".tesk.update-x", "tesk", ".tesk.updatex", "other"})
    std::ofstream(root_ / name) << "x";
  fs::create_symlink(root_ / "other", root_ / ".tesk.update-link");
  fs::create_directory(root_ / ".tesk.update-folder");
  // Two files and the link count. The link goes but its target "other" stays, and the folder is
  // left alone despite its matching name.
  EXPECT_EQ(remove_side_files(root_, ".tesk.update-"), 3u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tesk.update-folder", ".tesk.updatex", "other", "tesk"}));
}

}  // namespace
}  // namespace tesk
