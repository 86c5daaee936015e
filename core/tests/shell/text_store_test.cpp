// The saved shortcuts and theme on real files: a save that fails part way (a
// full disk) keeps the earlier text whole for the next start, and the store's
// folders and file are the user's alone.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/src/appearance.hpp"
#include "core/src/text_store.hpp"
#include "testkit/disk_full.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted before a test compares them with
// a literal list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileTextStore, AFailedSaveKeepsTheEarlierTextForTheNextStart) {
  testkit::TempDir dir{"text-store"};
  const std::string earlier = R"({"reopen":"Ctrl+Alt+T","panic":"Ctrl+Alt+P"})";
  for (const char* file : {"global-shortcuts.json", "appearance.json"}) {
    SCOPED_TRACE(file);
    FileTextStore store(dir / "data" / file);
    // This first write must also make the "data" folder, which does not exist yet in the temporary
    // folder.
    ASSERT_TRUE(store.write(earlier));
    std::expected<void, std::string> failed;
    {
      // The second text is 108 characters, 44 of the earlier one and 64 spaces, so it cannot fit
      // under a limit of 16. The limit lives in its own scope and is gone before the file is read
      // again.
      testkit::DiskFullAfter full(16);
      failed = store.write(earlier + std::string(64, ' '));
    }
    EXPECT_EQ(failed, std::unexpected(std::string("FileTooLarge")));
    // A second store on the same path stands for the next start: it has seen no write, so what it
    // reads comes from the disk.
    FileTextStore next_start(dir / "data" / file);
    auto read = next_start.read();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, std::optional<std::string>(earlier));
  }
  // The whole listing is compared, so a partial or temporary file left behind by a failed save
  // would show up as an extra name.
  EXPECT_EQ(names_in(dir / "data"), (std::vector<std::string>{"appearance.json", "global-shortcuts.json"}));
}

TEST(FileTextStore, AThemeThatWasNotSavedLeavesTheChosenOneForTheNextStart) {
  testkit::TempDir dir{"text-store"};
  auto store = std::make_shared<FileTextStore>(dir / "appearance.json");
  AppearanceController chosen(store);
  ASSERT_EQ(chosen.set(AppTheme::Dark), AppTheme::Dark);
  {
    testkit::DiskFullAfter full(4);
    (void)chosen.set(AppTheme::Light);
  }
  // The theme is asked of a new controller over a new store, because the first controller still
  // holds the choice that failed to save.
  AppearanceController next_start(std::make_shared<FileTextStore>(dir / "appearance.json"));
  EXPECT_EQ(next_start.theme(), AppTheme::Dark);
}

TEST(FileTextStore, TheFolderAndTheFileAreTheUsersAlone) {
  struct Case {
    mode_t umask;
  };
  // Under umask 022 default modes would come out as 755 and 644, under 002 as 775 and 664.
  // Expecting 700 and 600 in both shows that the store sets the modes itself.
  for (const Case c : {Case{022}, Case{002}}) {
    testkit::TempDir dir{"text-store"};
    // The umask belongs to the whole process. It is put back before the first assertion, since a
    // failed ASSERT returns at once and would leave it changed for later tests.
    const mode_t old = ::umask(c.umask);
    auto written = FileTextStore(dir / "data" / "deeper" / "appearance.json").write("{}");
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(dir / "data").permissions(), fs::perms::owner_all) << std::oct << c.umask;
    EXPECT_EQ(fs::status(dir / "data" / "deeper").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "data" / "deeper" / "appearance.json").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
}  // namespace tesk
