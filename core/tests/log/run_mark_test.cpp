/*
 * Checks the mark file that tells a crash from a clean exit. arm() looks for a mark left by the
 * previous run, reports what it found, and then writes this run's version to the same path;
 * clear() removes it at a clean exit or before an install, and rearm() puts it back if the install
 * fails. A mark still there at the next start therefore means that the run before did not end
 * cleanly. The last test covers the process-wide registration that the updater and the exit use.
 */
#include "core/src/run_mark.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/src/log.hpp"
#include "core/tests/log/temp_folder.hpp"
#include "testkit/disk_full.hpp"
#include "testkit/without_privilege.hpp"

namespace tesk::run_mark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_log::read_file;
using testing_log::TempFolder;
using testing_log::write_file;

// Surrounding whitespace is trimmed, then three dotted numbers are required, with an optional tail
// that starts with "-" or "+" and may be empty after it. An underscore, a fourth number, an inner
// space or a non-ASCII byte makes the whole text "unknown".
TEST(RunMarkVersion, ReadsOnlyVersions) {
  struct Case {
    std::string_view text, version;
  };
  for (auto c : {
           Case{"0.1.18", "0.1.18"},
           Case{" 0.1.17\n", "0.1.17"},
           Case{"1.4.0-beta+7", "1.4.0-beta+7"},
           Case{"2.0.0+x", "2.0.0+x"},
           Case{"10.20.30-", "10.20.30-"},
           Case{"1.2", "unknown"},
           Case{"v1.2.3", "unknown"},
           Case{"", "unknown"},
           Case{"   ", "unknown"},
           Case{"1.2.3_4", "unknown"},
           Case{"1.2.3.4", "unknown"},
           Case{"1..3", "unknown"},
           Case{"1.2.3 4", "unknown"},
           Case{"1.2.3\xc3\xa9", "unknown"},
       })
    EXPECT_EQ(version_of(c.text), c.version) << c.text;
  // Six characters and 58 letters make 64, the longest version accepted; one more is refused.
  std::string sixty_four = "1.2.3-" + std::string(58, 'a');
  EXPECT_EQ(version_of(sixty_four), sixty_four);
  EXPECT_EQ(version_of(sixty_four + "a"), "unknown");
}

class RunMarkFile : public testing::Test {
 protected:
  fs::path path() const { return dir / "logs" / "run-mark"; }
  void put(const std::string& bytes) {
    fs::create_directories(path().parent_path());
    write_file(path(), bytes);
  }
  TempFolder dir;
  // Collects the log lines of one test, so the tests can require an exact list or an empty one.
  tesk::log::ScopedCapture log;
};

TEST_F(RunMarkFile, NoMarkIsACleanStartAndThenHoldsThisVersion) {
  // The logs folder does not exist yet, so arm() has to make it before it can write.
  FileRunMark mark("0.1.18", path());
  EXPECT_EQ(mark.arm(), Outcome{Clean{}});
  EXPECT_EQ(read_file(path()), "0.1.18");
  EXPECT_FALSE(mark.mark_time());
  EXPECT_TRUE(mark.written());
  EXPECT_TRUE(log->messages(target).empty());
}

// The file's presence decides, not its content: an empty or garbled mark is still a crash, only
// with the version "unknown".
TEST_F(RunMarkFile, AMarkFoundIsACrashOfItsVersionAtItsTime) {
  struct Case {
    std::string content, version;
  };
  std::string sixty_four = "1.2.3-" + std::string(58, 'a');
  for (auto& c : std::vector<Case>{
           {" 0.1.17\n", "0.1.17"},
           {sixty_four, sixty_four},
           {sixty_four + "a", "unknown"},  // 65 bytes or more: not a version
           {std::string(4096, '1'), "unknown"},
           {"0.1.17\xff", "unknown"},
           {"", "unknown"},
       }) {
    log->clear();
    put(c.content);
    // Seconds and nanoseconds: 250,000,000 ns are the 250 ms expected below. arm() must take this
    // time before it writes its own mark, because the write would replace it with the present.
    timespec times[2] = {{1767000000, 250'000'000}, {1767000000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    FileRunMark mark("0.1.18", path());
    EXPECT_EQ(mark.arm(), Outcome{Crashed{c.version}}) << c.content.substr(0, 70);
    EXPECT_EQ(mark.mark_time(), system_clock::time_point{} + seconds{1767000000} + milliseconds{250});
    EXPECT_EQ(read_file(path()), "0.1.18");
    EXPECT_EQ(log->messages(target),
              std::vector<std::string>{"app run: the previous run did not end cleanly, version " + c.version});
    EXPECT_EQ(log->lines().at(0).level, tesk::log::Level::Warn);
  }
}

TEST_F(RunMarkFile, AnUnreadableMarkIsNamedByItsKind) {
  // Reading and writing both fail on a folder, and each failure is logged. The mark counts as not
  // written, so clear() must leave alone what it finds at the path.
  fs::create_directories(path());  // a folder where the mark should be
  FileRunMark mark("0.1.18", path());
  EXPECT_EQ(mark.arm(), Outcome{Unreadable{"IsADirectory"}});
  EXPECT_EQ(log->messages(target), (std::vector<std::string>{"app run: the run mark was not read: IsADirectory",
                                                             "app run: the run mark was not written: IsADirectory"}));
  EXPECT_FALSE(mark.written());
  mark.clear();  // never written: neither clears nor rearms
  mark.rearm();
  EXPECT_TRUE(fs::is_directory(path()));
}

TEST_F(RunMarkFile, AMarkWithoutReadPermissionIsUnreadableAndStillRewritten) {
  put("0.1.17");
  fs::permissions(path(), fs::perms::none);
  // The folder loses its write permission too, so a new file cannot take the place of the
  // unreadable one, and the write is refused as well as the read.
  fs::permissions(path().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    tesk::testkit::WithoutPrivilege unprivileged(dir.path());  // root too
    FileRunMark mark("0.1.18", path());
    EXPECT_EQ(mark.arm(), Outcome{Unreadable{"PermissionDenied"}});
  }
  EXPECT_TRUE(log->contains("app run: the run mark was not written: PermissionDenied"));
  // Gives the permission back so that the temporary folder can be emptied and removed.
  fs::permissions(path().parent_path(), fs::perms::owner_all);
}

// A full disk at start: whatever the write left, or a mark from before, is
// gone by the clean exit, so the next start is clean.
TEST_F(RunMarkFile, AFullDiskAtStartLeavesNoMarkAfterTheCleanExit) {
  for (const std::optional<std::string> before : {std::optional<std::string>(), std::optional<std::string>("0.1.17")}) {
    SCOPED_TRACE(before.value_or("no mark before"));
    fs::remove_all(path().parent_path());
    if (before) put(*before);
    log->clear();
    FileRunMark mark("0.1.18", path());
    {
      // No byte can be written, but reading still works, so the outcome is that of a normal start.
      // Only the write fails, and it must not leave an empty or old mark that the next start would
      // take for a crash.
      tesk::testkit::DiskFullAfter full(0);
      EXPECT_EQ(mark.arm(), before ? Outcome{Crashed{"0.1.17"}} : Outcome{Clean{}});
    }
    EXPECT_TRUE(log->contains("app run: the run mark was not written: FileTooLarge"));
    EXPECT_FALSE(mark.written());
    mark.clear();  // the clean exit
    FileRunMark next("0.1.18", path());
    EXPECT_EQ(next.arm(), Outcome{Clean{}});
    EXPECT_EQ(fs::directory_iterator(path().parent_path())->path().filename(), "run-mark");
    EXPECT_EQ(read_file(path()), "0.1.18");
  }
}

TEST_F(RunMarkFile, WithoutAFolderNothingHappens) {
  // With no path there is nothing to read or write: arm() reports it once, and clear() and rearm()
  // do nothing and log nothing more.
  FileRunMark mark("0.1.18", std::nullopt);
  EXPECT_EQ(mark.arm(), Outcome{NoFolder{}});
  EXPECT_EQ(log->messages(target), std::vector<std::string>{"app run: the run mark has no folder"});
  mark.clear();
  mark.rearm();
  EXPECT_FALSE(mark.written());
}

TEST_F(RunMarkFile, ClearAndRearmAroundAnInstall) {
  FileRunMark mark("0.1.18", path());
  mark.arm();
  mark.clear();  // before the install
  EXPECT_FALSE(fs::exists(path()));
  mark.clear();  // already missing: fine
  // The run goes on after a failed install, so it needs its mark again; otherwise a later crash
  // would look like a clean exit.
  mark.rearm();  // the install failed
  EXPECT_EQ(read_file(path()), "0.1.18");
  mark.clear();  // the exit
  EXPECT_TRUE(log->messages(target).empty());
  FileRunMark next("0.1.19", path());
  EXPECT_EQ(next.arm(), Outcome{Clean{}});
}

TEST_F(RunMarkFile, ArmRegistersTheMarkForTheUpdateAndTheExit) {
  // The only test of this executable that registers a mark.
  auto empty = of();
  EXPECT_FALSE(empty->path());
  EXPECT_TRUE(log->contains("app run: the run mark is not armed for the update"));
  EXPECT_FALSE(registered());
  put("0.1.17\n");
  // Takes the folder, not the file, and adds the name "run-mark" itself. It also registers the
  // mark and keeps the outcome.
  auto got = arm(dir / "logs");
  EXPECT_EQ(got.armed.previous, Outcome{Crashed{"0.1.17"}});
  EXPECT_TRUE(got.armed.mark_time);
  EXPECT_EQ(read_file(path()), "0.1.18");
  EXPECT_EQ(of(), got.mark);
  EXPECT_EQ(registered(), got.mark);
  ASSERT_TRUE(armed());
  EXPECT_EQ(armed()->previous, Outcome{Crashed{"0.1.17"}});
  registered()->clear();  // the exit
  EXPECT_FALSE(fs::exists(path()));
  // The stored outcome describes the previous run, so clearing the mark does not change it.
  EXPECT_EQ(outcome_name(armed()->previous), "crashed");
}

}  // namespace
}  // namespace tesk::run_mark
