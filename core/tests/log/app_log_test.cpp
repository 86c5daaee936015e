/*
 * Checks how a log record becomes a line, which files and queue it reaches, and what can be read
 * back later. Tables of cases cover the text helpers. The file tests build a LogPlugin on a
 * temporary folder, mostly with a clock of their own, write records and read the results from
 * disk. Installation and the panic hook change the whole process, so those tests run in forked
 * children, and the parent judges them by exit status, error output and the files left behind. The
 * last tests cover the bounded end of the log, put together from the live file and the newest
 * rotated one.
 */
#include "core/src/app_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "core/src/log_upload.hpp"
#include "core/tests/log/temp_folder.hpp"
#include "testkit/disk_full.hpp"

namespace tesk::app_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_log::read_file;
using testing_log::TempFolder;
using testing_log::write_file;

// sys_days counts from the Unix epoch in UTC, so the time zone of the machine does not enter the
// expected texts.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

// The time given here stamps the line only. The names of rotated files come from the plugin's
// clock, so the two can differ: a line stamped 21:26:17 may cause a rotation named 21-26-18.
tesk::log::Record record(tesk::log::Level level, std::string_view target, std::string_view message,
                         system_clock::time_point time = at(2026, 12, 25, 21, 26, 17), bool suppressed = false) {
  return tesk::log::Record{level, target, message, suppressed, time};
}

// getline drops the line feeds. A final feed adds no empty line, but a last line without a feed
// still counts, so the count alone does not prove that a file ends whole.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- Line layout -----------------------------------------------------------

TEST(AppLogLine, HasTheLayoutInUtc) {
  using L = tesk::log::Level;
  struct Case {
    tesk::log::Record rec;
    std::string line;
  };
  // Fractions are cut, not rounded: 23:59:59.999 stays 23:59:59 and does not move to the next day.
  // An empty message keeps the space after the level. The line feed is not part of format_line's
  // result.
  Case cases[] = {
      {record(L::Info, "tesk_lib::app_log", "app log: version 0.1.18, published build"),
       "[2026-12-25][21:26:17][tesk_lib::app_log][INFO] app log: version 0.1.18, published build"},
      {record(L::Error, "tesk_window", "opening: boom", at(2027, 1, 2, 0, 0, 0)),
       "[2027-01-02][00:00:00][tesk_window][ERROR] opening: boom"},
      {record(L::Warn, "tesk_turn", "turns: x", at(2026, 3, 9, 23, 59, 59, 999)),
       "[2026-03-09][23:59:59][tesk_turn][WARN] turns: x"},
      {record(L::Debug, "tesk_capture::macos::tap", "", at(1999, 12, 31, 7, 5, 3)),
       "[1999-12-31][07:05:03][tesk_capture::macos::tap][DEBUG] "},
      {record(L::Trace, "tesk_lib", "t"), "[2026-12-25][21:26:17][tesk_lib][TRACE] t"},
  };
  for (auto& c : cases) EXPECT_EQ(format_line(c.rec), c.line);
}

// The fields run from year to second with leading zeros, so sorting the names as text also sorts
// them by time.
TEST(AppLogLine, RotatedNamesHaveOneShape) {
  EXPECT_EQ(rotated_name(at(2026, 12, 25, 21, 26, 17, 500)), "tesk_2026-12-25_21-26-17.log");
  EXPECT_EQ(rotated_name(at(2027, 1, 2, 3, 4, 5)), "tesk_2027-01-02_03-04-05.log");
  // Only the shape counts, not the calendar: the row of zeros passes although there is no month 0.
  for (std::string_view good : {"tesk_2026-12-25_21-26-17.log", "tesk_0000-00-00_00-00-00.log"})
    EXPECT_TRUE(is_rotated_name(good)) << good;
  // The whole name must match. An extra ending, a missing digit or an extra one is enough to
  // refuse it, which keeps look-alikes out of pruning.
  for (std::string_view bad : {"tesk.log", "tesk_2026-12-25_21-26-17.log.bak", "tesk_2026-12-25_21-26-1x.log",
                               "tesk_2026-12-25-21-26-17.log", "tesk_2026-12-25_21-26-17.txt",
                               "Tesk_2026-12-25_21-26-17.log", "tesk_2026-12-25_21-26-170.log"})
    EXPECT_FALSE(is_rotated_name(bad)) << bad;
}

// ---- Own targets and error values -----------------------------------------

TEST(AppLogTargets, OnlyTheProgramsOwnPass) {
  struct Case {
    std::string_view target;
    bool own;
  };
  // A shared beginning is not enough: tesk_library is refused, while tesk_lib::session passes
  // because "::" follows the name. tesk_window passes only as it stands, without modules below it.
  for (auto c : {Case{"tesk_lib", true}, Case{"tesk_lib::session", true}, Case{"tesk_library", false},
                 Case{"tesk_turn", true}, Case{"tesk_turnx", false}, Case{"tesk_turn:", false},
                 Case{"tesk_capture::sessions", true}, Case{"tesk_capture", true}, Case{"tesk_window", true},
                 Case{"tesk_window::x", false}, Case{"tesk_lib::log_upload", true}, Case{"webkit", false},
                 Case{"", false}, Case{"TESK_LIB", false}})
    EXPECT_EQ(is_project_target(c.target), c.own) << c.target;
}

struct DebugText {
  std::string text;
};
// Declared in the namespace of DebugText, so a call from a template such as error_variant can find
// it through argument-dependent lookup.
std::string variant_name(const DebugText& e) { return e.text; }

// The name is the leading run of letters, digits and underscores, at most 64 bytes long. In the
// first case it ends at "(", so the path with the user's name stays out. A text that starts with
// anything else, even a space, has an empty run and gives "unknown".
TEST(AppLogErrors, OnlyTheVariantNameIsKept) {
  std::string seventy(70, 'a');
  struct Case {
    std::string debug;
    std::string name;
  };
  Case cases[] = {
      {"Io(Os { code: 2, kind: NotFound, message: \"/home/ana/x\" })", "Io"},
      {"{\"path\": \"/home/ana\"}", "unknown"},
      {" Io", "unknown"},
      {"", "unknown"},
      {seventy, std::string(64, 'a')},
      {"Not_Found2 rest", "Not_Found2"},
      {"Timeout", "Timeout"},
  };
  for (auto& c : cases) EXPECT_EQ(error_variant(DebugText{c.debug}), c.name) << c.debug;
}

// Both standard categories are understood, and a number without a name of its own becomes "Other".
TEST(AppLogErrors, IoKindsHaveTheirNames) {
  EXPECT_EQ(io_error_kind({ENOENT, std::generic_category()}), "NotFound");
  EXPECT_EQ(io_error_kind({EACCES, std::generic_category()}), "PermissionDenied");
  EXPECT_EQ(io_error_kind({EISDIR, std::system_category()}), "IsADirectory");
  EXPECT_EQ(io_error_kind({12345, std::generic_category()}), "Other");
}

// ---- Text helpers ----------------------------------------------------------

TEST(AppLogText, RelativeSourceShortensPaths) {
  struct Case {
    std::string_view path;
    std::string_view result;
  };
  // A relative path without ".." is kept. Other paths shrink to the file name, so that the folders
  // of the building machine do not show. Behind registry/src/<index>/ the package and its path are
  // kept instead, provided both are there. Backslashes count as separators too and stay as written
  // in the part that is kept.
  for (auto c : {
           Case{"core/src/app_log.cpp", "core/src/app_log.cpp"},
           Case{"../x/y.cpp", "y.cpp"},
           Case{"a/../b/c.cpp", "c.cpp"},
           Case{"/home/ana/projects/tesk/core/src/app_log.cpp", "app_log.cpp"},
           Case{"/b/registry/src/index-1/pkg-1.2.3/src/lib.cpp", "pkg-1.2.3/src/lib.cpp"},
           Case{"C:\\Users\\ana\\registry\\src\\idx\\pkg-2.0\\lib.cpp", "pkg-2.0\\lib.cpp"},
           Case{"C:\\Users\\ana\\main.cpp", "main.cpp"},
           Case{"\\srv\\share\\f.cpp", "f.cpp"},
           Case{"/b/registry/src/index-1", "index-1"},           // too few segments follow
           Case{"/b/registry/src/index-1//f.cpp", "f.cpp"},        // the package segment is empty
           Case{"/a/registry/src/x/registry/src/i/p/f.cpp", "registry/src/i/p/f.cpp"},  // the first pair counts
           Case{"/tools/90b35a623/library/std/src/panicking.cpp", "library/std/src/panicking.cpp"},
           Case{"/tools/90b35a623", "90b35a623"},
           Case{"/tools/90b35a623//x.cpp", "x.cpp"},
           Case{"file.cpp", "file.cpp"},
       })
    EXPECT_EQ(relative_source(c.path), c.result) << c.path;
}

// The prefix is not counted in the limit; only the message is held to 1,000 bytes.
TEST(AppLogText, WindowErrorLinesAreCleanedAndBounded) {
  EXPECT_EQ(window_error_line("session", "  a\nb\u2028c  "), "session: a b c");
  // DEL, U+0085 and U+2029 become spaces like the tab does. The last one is then trimmed away, so
  // replacing has to come before trimming. Left in, such characters could break one record into
  // several lines.
  EXPECT_EQ(window_error_line("opening", "x\ty\x7fz\u0085w\u2029"), "opening: x y z w");
  EXPECT_EQ(window_error_line("opening", "\u00a0 \t"), "opening: ");

  std::string ascii(3000, 'm');
  EXPECT_EQ(window_error_line("session", ascii), "session: " + std::string(1000, 'm'));
  std::string euros;
  // A limit counted in bytes can fall inside a character: 1,000 is not a multiple of 3.
  for (int i = 0; i < 1000; ++i) euros += "\u20ac";  // 3 bytes each
  auto line = window_error_line("opening", euros);
  auto message = line.substr(std::string("opening: ").size());
  EXPECT_EQ(message.size(), 999u);  // 333 whole characters; the 334th would pass 1,000 bytes
  // Decoding changes nothing, which proves that the cut left no partial character.
  EXPECT_EQ(lossy_utf8(message), message);
}

TEST(AppLogText, Utf8IsDecodedLossily) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\uFFFD");            // a cut sequence is one replacement
  // After ED a valid second byte ends at 9F, so A0 does not continue the sequence. Each of the
  // three bytes is then replaced by itself.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogates are not UTF-8
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\uFFFD\uFFFD");      // over-long
  EXPECT_EQ(lossy_utf8("\u00e9\U0001F600"), "\u00e9\U0001F600");
  // Trimming knows the wide space U+3000 and the no-break space as well as ASCII ones. The space
  // inside the text stays.
  EXPECT_EQ(trim(" \u3000 x y \u00a0\n"), "x y");
}

// ---- The log file ----------------------------------------------------------

// A clock that moves one second at each reading, from a given moment.
struct SteppingClock {
  // Shared, so that a copy held by the plugin and the one it was copied from read and move the
  // same time. It also lets the const call operator advance it.
  std::shared_ptr<system_clock::time_point> now;
  explicit SteppingClock(system_clock::time_point start) : now(std::make_shared<system_clock::time_point>(start)) {}
  system_clock::time_point operator()() const {
    auto t = *now;
    *now += seconds{1};
    return t;
  }
};

// A directory is listed in no particular order, so the names are sorted to compare them, which
// puts the oldest first.
std::vector<std::string> rotated_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder))
    if (is_rotated_name(e.path().filename().string())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The size is checked before a line is written: a file that has reached the limit is renamed when
// the next line arrives. The count of four covers the rotated files and not the live one.
TEST(AppLogFile, RotatesWhenTheFileReachesItsLimitAndKeepsFour) {
  TempFolder dir;
  auto plugin = LogPlugin::build({.folder = dir.path(), .max_file_size = 120, .keep = 4,
                                  .clock = SteppingClock(at(2026, 12, 25, 21, 26, 17))});
  ASSERT_TRUE(plugin.has_value());
  // Each line is 60 bytes with its line feed: two fill the file to its limit.
  auto line = [&](int i) {
    std::string message = "log: line " + std::to_string(i);
    std::string prefix = "[2026-12-25][21:26:17][tesk_lib][INFO] ";
    message += std::string(60 - 1 - prefix.size() - message.size(), '.');
    return message;
  };
  // A rotated file of another day, older than every new one, and a look-alike.
  write_file(dir / "tesk_2020-01-01_00-00-00.log", "old\n");
  write_file(dir / "tesk_2020-01-01_00-00-00.log.keep", "not ours\n");

  for (int i = 0; i < 2; ++i) (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", line(i)));
  EXPECT_EQ(fs::file_size(dir / "tesk.log"), 120u);
  EXPECT_EQ(rotated_in(dir.path()).size(), 1u);  // reaching the limit does not rotate yet

  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", line(2)));
  EXPECT_EQ(rotated_in(dir.path()),
            (std::vector<std::string>{"tesk_2020-01-01_00-00-00.log", "tesk_2026-12-25_21-26-17.log"}));
  EXPECT_EQ(lines_of(read_file(dir / "tesk_2026-12-25_21-26-17.log")).size(), 2u);
  EXPECT_EQ(fs::file_size(dir / "tesk.log"), 60u);

  for (int i = 3; i < 10; ++i) (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", line(i)));
  // Rotations at lines 2, 4, 6 and 8: four files of this run; the oldest went first.
  EXPECT_EQ(rotated_in(dir.path()),
            (std::vector<std::string>{"tesk_2026-12-25_21-26-17.log", "tesk_2026-12-25_21-26-18.log",
                                      "tesk_2026-12-25_21-26-19.log", "tesk_2026-12-25_21-26-20.log"}));
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", line(10)));
  EXPECT_EQ(rotated_in(dir.path()),
            (std::vector<std::string>{"tesk_2026-12-25_21-26-18.log", "tesk_2026-12-25_21-26-19.log",
                                      "tesk_2026-12-25_21-26-20.log", "tesk_2026-12-25_21-26-21.log"}));
  EXPECT_THAT(read_file(dir / "tesk_2026-12-25_21-26-21.log"), testing::HasSubstr("log: line 9."));
  EXPECT_THAT(read_file(dir / "tesk.log"), testing::HasSubstr("log: line 10."));
  // Pruning goes by the exact shape of the name, so the look-alike survives although its date is
  // the oldest.
  EXPECT_TRUE(fs::exists(dir / "tesk_2020-01-01_00-00-00.log.keep"));
}

TEST(AppLogFile, TheDefaultLimitIsOneMillionBytes) {
  TempFolder dir;
  // One byte below the limit: the first line still goes into this file and takes it past a
  // million, and the second finds it full. The size found on disk counts, not just what this
  // plugin wrote.
  write_file(dir / "tesk.log", std::string(999'999, 'x'));
  auto plugin = LogPlugin::build({.folder = dir.path(), .clock = SteppingClock(at(2026, 12, 25, 21, 26, 17))});
  ASSERT_TRUE(plugin.has_value());
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: one"));
  EXPECT_TRUE(rotated_in(dir.path()).empty());
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: two"));
  EXPECT_EQ(rotated_in(dir.path()), std::vector<std::string>{"tesk_2026-12-25_21-26-17.log"});
  EXPECT_EQ(read_file(dir / "tesk.log"), "[2026-12-25][21:26:17][tesk_lib][INFO] a: two\n");
}

// Four writes with a limit of one byte rotate three times, at :00, :01 and :02, since the first
// finds an empty file. Taken literally, a count of 0 would leave none of them.
TEST(AppLogFile, AKeepCountBelowOneKeepsOne) {
  TempFolder dir;
  auto plugin = LogPlugin::build({.folder = dir.path(), .max_file_size = 1, .keep = 0,
                                  .clock = SteppingClock(at(2026, 1, 1, 0, 0, 0))});
  ASSERT_TRUE(plugin.has_value());
  for (int i = 0; i < 4; ++i) (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: b"));
  EXPECT_EQ(rotated_in(dir.path()), std::vector<std::string>{"tesk_2026-01-01_00-00-02.log"});
}

// A clock the test moves by hand.
struct HandClock {
  // Shared with the plugin's copy, so a test moves the plugin's time through its own clock object.
  std::shared_ptr<system_clock::time_point> now;
  explicit HandClock(system_clock::time_point start) : now(std::make_shared<system_clock::time_point>(start)) {}
  system_clock::time_point operator()() const { return *now; }
};

// A rename on POSIX replaces an existing target without a word, so a second rotation to the same
// name would destroy the first file. Instead it waits for a second whose name is free, and lines
// go on into the live file.
TEST(AppLogFile, TwoRotationsInOneSecondNeverOverwriteTheFirst) {
  TempFolder dir;
  HandClock clock(at(2026, 12, 25, 21, 26, 17, 100));
  auto plugin = LogPlugin::build({.folder = dir.path(), .max_file_size = 1, .keep = 4, .clock = clock});
  ASSERT_TRUE(plugin.has_value());
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: one"));
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: two"));  // rotates "one" away
  *clock.now += milliseconds(500);                                          // the same second
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: three"));
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: four"));
  EXPECT_EQ(rotated_in(dir.path()), std::vector<std::string>{"tesk_2026-12-25_21-26-17.log"});
  EXPECT_THAT(read_file(dir / "tesk_2026-12-25_21-26-17.log"), testing::HasSubstr("a: one"));
  // The live file kept growing past its limit meanwhile.
  EXPECT_EQ(lines_of(read_file(dir / "tesk.log")).size(), 3u);

  *clock.now += seconds(1);
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: five"));
  EXPECT_EQ(rotated_in(dir.path()),
            (std::vector<std::string>{"tesk_2026-12-25_21-26-17.log", "tesk_2026-12-25_21-26-18.log"}));
  // These are "two", "three" and "four", which had gathered while the name was taken.
  EXPECT_EQ(lines_of(read_file(dir / "tesk_2026-12-25_21-26-18.log")).size(), 3u);
  EXPECT_EQ(read_file(dir / "tesk.log"), "[2026-12-25][21:26:17][tesk_lib][INFO] a: five\n");
}

// The name was taken before this plugin existed, so its own memory of past rotations would not be
// enough; the folder itself has to be checked.
TEST(AppLogFile, ARotatedFileOfThisSecondFromBeforeIsKept) {
  TempFolder dir;
  write_file(dir / "tesk_2026-12-25_21-26-17.log", "an earlier run\n");
  HandClock clock(at(2026, 12, 25, 21, 26, 17));
  auto plugin = LogPlugin::build({.folder = dir.path(), .max_file_size = 1, .clock = clock});
  ASSERT_TRUE(plugin.has_value());
  for (const char* m : {"a: one", "a: two"}) (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", m));
  EXPECT_EQ(read_file(dir / "tesk_2026-12-25_21-26-17.log"), "an earlier run\n");
  EXPECT_EQ(lines_of(read_file(dir / "tesk.log")).size(), 2u);
}

TEST(AppLogFile, AFailedRenameKeepsTheLiveFileAndIsTriedAtMostOnceASecond) {
  TempFolder dir;
  HandClock clock(at(2026, 12, 25, 21, 26, 17));
  // The counter and the switch are shared because the function is handed over to the plugin while
  // the test goes on reading and changing them.
  auto attempts = std::make_shared<int>(0);
  auto fail = std::make_shared<bool>(true);
  auto plugin = LogPlugin::build({.folder = dir.path(), .max_file_size = 1, .clock = clock,
                                  .move_file = [attempts, fail](const fs::path& from, const fs::path& to) {
                                    // move_file reports 0 for success and an errno value for
                                    // failure.
                                    ++*attempts;
                                    if (*fail) return EBUSY;
                                    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
                                  }});
  ASSERT_TRUE(plugin.has_value());
  // The first line goes into an empty file, the second makes the one attempt, and the other 18 are
  // appended without trying again. Otherwise each line would cost a failing rename for as long as
  // the trouble lasts.
  for (int i = 0; i < 20; ++i) (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: line"));
  EXPECT_EQ(*attempts, 1);
  EXPECT_EQ(lines_of(read_file(dir / "tesk.log")).size(), 20u);  // nothing lost
  *clock.now += milliseconds(999);
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: line"));
  EXPECT_EQ(*attempts, 1);
  *clock.now += milliseconds(1);  // the next second
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: line"));
  EXPECT_EQ(*attempts, 2);
  EXPECT_TRUE(rotated_in(dir.path()).empty());

  *fail = false;
  *clock.now += seconds(1);
  (*plugin)->write(record(tesk::log::Level::Info, "tesk_lib", "a: last"));
  EXPECT_EQ(*attempts, 3);
  EXPECT_EQ(rotated_in(dir.path()), std::vector<std::string>{"tesk_2026-12-25_21-26-19.log"});
  // The 20 lines of the loop and the two written afterwards move together once the rename
  // succeeds. The file takes the second of the successful attempt, :19, not that of the first.
  EXPECT_EQ(lines_of(read_file(dir / "tesk_2026-12-25_21-26-19.log")).size(), 22u);
  EXPECT_EQ(lines_of(read_file(dir / "tesk.log")).size(), 1u);
}

// No folder can be made below a plain file. The caller learns this from the empty result.
TEST(AppLogFile, BuildFailsWhenTheFolderCannotBeMade) {
  TempFolder dir;
  write_file(dir / "blocker", "a file where the folder should be");
  EXPECT_FALSE(LogPlugin::build({.folder = dir / "blocker" / "logs"}).has_value());
}

TEST(AppLogFile, FoldersAndFilesAreTheUsersOwn) {
  TempFolder dir;
  auto plugin = LogPlugin::build({.folder = dir / "state" / "logs"});
  ASSERT_TRUE(plugin.has_value());
  // The mask leaves only the nine read, write and execute bits, so special bits such as setgid do
  // not disturb the comparison.
  EXPECT_EQ(fs::status(dir / "state" / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "state" / "logs" / "tesk.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Five records give four lines in the file and two in the queue. The foreign target reaches
// neither. The suppressed record and the upload's own line stay in the file only; queued, lines
// about the upload would become work for the next upload.
TEST(AppLogFile, LinesGoToTheFileAndOwnLinesToTheQueue) {
  TempFolder dir;
  auto queue = std::make_shared<log_upload::LogQueue>(dir / "log-queue.jsonl");
  auto plugin = LogPlugin::build({.folder = dir.path(), .queue = queue});
  ASSERT_TRUE(plugin.has_value());
  using L = tesk::log::Level;
  auto& p = **plugin;
  p.write(record(L::Warn, "tesk_lib::session", "session: a b"));
  p.write(record(L::Warn, "tesk_lib::log_upload", "log upload: lines dropped: 3"));
  p.write(record(L::Info, "tesk_lib::network", "network: quiet", at(2026, 12, 25, 21, 26, 17), true));
  p.write(record(L::Info, "webkit", "a record of another library"));
  p.write(record(L::Error, "tesk_window", "opening: TypeError: x"));

  auto file = lines_of(read_file(dir / "tesk.log"));
  EXPECT_EQ(file, (std::vector<std::string>{
                      "[2026-12-25][21:26:17][tesk_lib::session][WARN] session: a b",
                      "[2026-12-25][21:26:17][tesk_lib::log_upload][WARN] log upload: lines dropped: 3",
                      "[2026-12-25][21:26:17][tesk_lib::network][INFO] network: quiet",
                      "[2026-12-25][21:26:17][tesk_window][ERROR] opening: TypeError: x",
                  }));
  // Read back from disk while the plugin is still open, so a queued line has to be in its file by
  // the time write returns.
  auto queued = log_upload::LogQueue::read(queue->path());
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->lines.size(), 2u);
  EXPECT_EQ(queued->lines[0].target, "tesk_lib::session");
  EXPECT_EQ(queued->lines[0].text, "session: a b");
  EXPECT_EQ(queued->lines[0].level, log_upload::AppLogLevel::Warn);
  EXPECT_EQ(queued->lines[0].at_ms, log_upload::unix_ms(at(2026, 12, 25, 21, 26, 17)));
  EXPECT_EQ(queued->lines[1].text, "opening: TypeError: x");
}

TEST(AppLogFile, ALineCutShortByAFullDiskLeavesTheNextLineWhole) {
  TempFolder dir;
  auto plugin = LogPlugin::build({.folder = dir.path()});
  ASSERT_TRUE(plugin.has_value());
  using L = tesk::log::Level;
  auto& p = **plugin;
  const auto when = at(2026, 12, 25, 21, 26, 17);
  p.write(record(L::Warn, "tesk_lib::session", "session: first", when));
  {
    // Leaves room for ten more bytes, fewer than the line needs. The inner scope ends the shortage
    // before the third write.
    tesk::testkit::DiskFullAfter full(fs::file_size(dir / "tesk.log") + 10);
    p.write(record(L::Warn, "tesk_lib::session", "session: cut short", when));
  }
  p.write(record(L::Warn, "tesk_lib::session", "session: next", when));
  // Nothing of the cut line remains. Left in the file, its beginning would run into the next line,
  // and both would be unreadable.
  EXPECT_EQ(read_file(dir / "tesk.log"), "[2026-12-25][21:26:17][tesk_lib::session][WARN] session: first\n"
                                         "[2026-12-25][21:26:17][tesk_lib::session][WARN] session: next\n");
}

// Here the lines go through the logging functions instead of a hand-made Record, so the test also
// covers how a Suppressed object marks the lines of its thread.
TEST(AppLogFile, ALineLoggedUnderSuppressionReachesTheFileOnly) {
  TempFolder dir;
  auto queue = std::make_shared<log_upload::LogQueue>(dir / "log-queue.jsonl");
  auto plugin = LogPlugin::build({.folder = dir.path(), .queue = queue});
  ASSERT_TRUE(plugin.has_value());
  tesk::log::add_sink(*plugin);
  std::thread uploader([] {
    log_upload::Suppressed quiet;
    tesk::log::info("tesk_lib::network", "network: a connection of the upload");
  });
  uploader.join();
  tesk::log::info("tesk_lib::network", "network: a connection of the session");
  // The sinks belong to the process. One left behind would go on receiving the lines of later
  // tests, in a folder that was meant for this test alone.
  tesk::log::remove_sink(*plugin);

  auto file = read_file(dir / "tesk.log");
  EXPECT_THAT(file, testing::HasSubstr("network: a connection of the upload"));
  EXPECT_THAT(file, testing::HasSubstr("network: a connection of the session"));
  auto queued = log_upload::LogQueue::read(queue->path());
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->lines.size(), 1u);
  EXPECT_EQ(queued->lines[0].text, "network: a connection of the session");
}

// ---- Installation and fatal errors (in child processes: both are once per
// process) ----------------------------------------------------------------------

[[noreturn]] void panic_here() { panic("the user's secret text"); }
constexpr int panic_here_line = __LINE__ - 1;

// What a child changes in memory is lost to the parent, so the children hand over their results as
// files, exit codes and error output. The "threadsafe" style would run the test anew in a fresh
// process, with another temporary folder than the one the parent looks into.
class AppLogProcess : public testing::Test {
 protected:
  // Forked children: they see the parent's folder.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // Neither std::exit nor an abort destroys this object in the child, so the files stay for the
  // parent to read.
  TempFolder dir;
};

TEST_F(AppLogProcess, InstallWritesTheFirstLineAndMakesTheQueue) {
  auto logs = dir / "logs";
  // The checks on the process's state have to run inside the child, and its exit code carries
  // their outcome.
  EXPECT_EXIT(
      {
        install({.folder = logs});
        bool ok = folder() == logs && log_upload::installed() &&
                  log_upload::installed()->path() == logs / "log-queue.jsonl";
        tesk::log::info("tesk_lib::session", "session: a line");
        tesk::log::write(tesk::log::Level::Debug, "tesk_lib::session", "session: a debug line");
        install({.folder = dir / "elsewhere"});  // once only
        std::exit(ok && folder() == logs ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  auto lines = lines_of(read_file(logs / "tesk.log"));
  // The version line, written by install itself, and the info line. The debug line is missing
  // because its level is not logged.
  ASSERT_EQ(lines.size(), 2u);
  // The child uses the real clock, so only the shape of date and time can be compared.
  EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[[0-9-]{10}\]\[[0-9:]{8}\]\[tesk_lib::app_log\]\[INFO\] )"
                                              R"(app log: version 0\.1\.18, published build)"));
  EXPECT_THAT(lines[1], testing::EndsWith("[tesk_lib::session][INFO] session: a line"));
  auto queued = log_upload::LogQueue::read(logs / "log-queue.jsonl");
  ASSERT_TRUE(queued.has_value());
  ASSERT_EQ(queued->lines.size(), 2u);
  EXPECT_EQ(queued->lines[0].text, "app log: version 0.1.18, published build");
  // The second install neither changed the folder in use nor created the new one.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Logging without a folder must still be possible: the call returns, and neither a file nor a
// queue appears.
TEST_F(AppLogProcess, WithoutAFolderNothingIsWrittenAndNoQueueExists) {
  EXPECT_EXIT(
      {
        install({.folder = std::nullopt});
        tesk::log::info("tesk_lib", "a: line");
        std::exit(!folder() && !log_upload::installed() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(AppLogProcess, APanicLogsItsPlaceNeverItsMessage) {
  auto logs = dir / "logs";
  auto report = dir / "report";
  EXPECT_EXIT(
      {
        install_panic_hook();
        install({.folder = logs});
        set_panic_report([&](const std::optional<PanicLocation>& where) {
          // Runs in the child, hence the file: the parent compares it with the place in the log. A
          // panic without a place would write "none".
          write_file(report, where ? relative_source(where->file) + ":" + std::to_string(where->line) : "none");
          return PanicReportOutcome::Busy;
        });
        panic_here();
      },
      testing::KilledBySignal(SIGABRT), "the user's secret text");  // the kept hook still prints it
  auto log = read_file(logs / "tesk.log");
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("secret")));
  auto lines = lines_of(log);
  // The version line, the panic, and the warning that follows from the Busy returned by the
  // report. The panic is logged before the report's outcome, so a report that goes wrong cannot
  // cost the log its place.
  ASSERT_EQ(lines.size(), 3u);
  // panic_here_line is computed as __LINE__ - 1, so its definition must stay directly below
  // panic_here. Even a comment between the two would shift the number.
  std::string place = "app_log_test.cpp:" + std::to_string(panic_here_line);
  EXPECT_THAT(lines[1], testing::EndsWith("[tesk_lib::app_log][ERROR] panic: " + place));
  EXPECT_THAT(lines[2], testing::EndsWith("[tesk_lib::diagnostics][WARN] diagnostic: a report was dropped: busy"));
  EXPECT_EQ(read_file(report), place);
  auto queued = log_upload::LogQueue::read(logs / "log-queue.jsonl");
  ASSERT_TRUE(queued.has_value());
  // A line still logged during a panic has to reach the queue on disk before the process aborts,
  // or nothing of it is left to send.
  ASSERT_EQ(queued->lines.size(), 3u);
  EXPECT_EQ(queued->lines[1].text, "panic: " + place);
}

// An exception that leaves a thread's function ends in std::terminate, which knows no source
// place, hence "unknown". Since the line ends there, the exception's text is not in it.
TEST_F(AppLogProcess, AnUncaughtExceptionIsAPanicWithoutPlace) {
  auto logs = dir / "logs";
  EXPECT_EXIT(
      {
        install_panic_hook();
        install({.folder = logs});
        std::thread([] { throw std::runtime_error("the user's secret text"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "");
  auto lines = lines_of(read_file(logs / "tesk.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], testing::EndsWith("[tesk_lib::app_log][ERROR] panic: unknown"));
}

// The hook to keep has to be set before install_panic_hook, which holds on to the one it finds.
// install is never called here, so the panic has no log to write to, yet both the report and the
// kept hook still run.
TEST_F(AppLogProcess, APanicBeforeTheLogLogsNothingAndTheKeptHookRunsLast) {
  auto order = dir / "order";
  EXPECT_EXIT(
      {
        set_panic_hook([&](const PanicInfo&) { write_file(order, read_file(order) + "kept;"); });
        install_panic_hook();
        set_panic_report([&](const std::optional<PanicLocation>&) {
          write_file(order, read_file(order) + "report;");
          return PanicReportOutcome::Busy;
        });
        panic("early");
      },
      testing::KilledBySignal(SIGABRT), "");
  // Each callback appends to what the file already holds, so its text shows the order as well as
  // that each ran once.
  EXPECT_EQ(read_file(order), "report;kept;");
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(AppLogPanic, PanicLineNamesThePlace) {
  EXPECT_EQ(panic_line(std::nullopt), "panic: unknown");
  // The place is shortened as in relative_source: an absolute path leaves only the file name, a
  // relative one stays whole.
  EXPECT_EQ(panic_line(PanicLocation{"/home/ana/tesk/core/src/session.cpp", 42}), "panic: session.cpp:42");
  EXPECT_EQ(panic_line(PanicLocation{"core/src/session.cpp", 7}), "panic: core/src/session.cpp:7");
}

// ---- The end of the log ------------------------------------------------------

std::string numbered_lines(int from, int to, std::size_t width) {
  std::string out;
  for (int i = from; i < to; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    l += std::string(width - 1 - l.size(), '.');
    out += l + "\n";
  }
  return out;
}

TEST(AppLogTail, FileTailGivesTheLastBytesAndWhetherItCut) {
  TempFolder dir;
  write_file(dir / "f", "0123456789");
  // A limit equal to the size takes the whole file and does not count as a cut.
  auto whole = file_tail(dir / "f", 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "0123456789");
  EXPECT_FALSE(whole->cut);
  auto part = file_tail(dir / "f", 4);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->bytes, "6789");
  EXPECT_TRUE(part->cut);
  // A missing file gives an empty result, which differs from a tail without bytes.
  EXPECT_FALSE(file_tail(dir / "missing", 4));
}

TEST(AppLogTail, AShortCurrentLogIsPrecededByTheNewestRotatedFile) {
  TempFolder dir;
  std::string current = numbered_lines(100, 105, 20);  // 100 bytes
  std::string newest = numbered_lines(0, 100, 20);     // 2,000 bytes
  write_file(dir / "tesk.log", current);
  // This is the newest by its name. The later .bak file does not have the shape, and the still
  // later entry is a folder, so both are passed over.
  write_file(dir / "tesk_2026-12-25_21-26-17.log", newest);
  write_file(dir / "tesk_2026-12-24_08-00-00.log", "older\n");
  write_file(dir / "tesk_2026-12-26_00-00-00.log.bak", "not a rotated file\n");
  fs::create_directory(dir / "tesk_2026-12-27_00-00-00.log");  // a folder, not a file

  // The last 900 bytes of the rotated file, from its first line known to be
  // whole (the cut one is dropped), then the whole current log.
  auto tail = support_tail(dir.path(), 1000);
  ASSERT_TRUE(tail);
  // The limit leaves 900 bytes for the rotated file, from offset 1100. A line does start there,
  // but that cannot be known from the 900 bytes alone, so the tail begins with the next one, at
  // 1120.
  EXPECT_EQ(*tail, newest.substr(2000 - 880) + current);
  // Now 895 bytes are left and the cut falls at 1105, inside the same line, so the result is the
  // same.
  auto shorter = support_tail(dir.path(), 995);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, newest.substr(2000 - 880) + current);
}

TEST(AppLogTail, ALongCurrentLogIsServedAloneFromItsFirstWholeLine) {
  TempFolder dir;
  std::string current = numbered_lines(0, 100, 20);
  write_file(dir / "tesk.log", current);
  write_file(dir / "tesk_2026-12-25_21-26-17.log", "rotated\n");
  auto tail = support_tail(dir.path(), 990);
  ASSERT_TRUE(tail);
  // The last 990 bytes start at 1010, inside the line that began at 1000, so the text begins at
  // 1020. The current log alone fills the limit, and nothing of the rotated file is added.
  EXPECT_EQ(*tail, current.substr(2000 - 980));
  EXPECT_THAT(*tail, testing::Not(testing::HasSubstr("rotated")));
}

TEST(AppLogTail, EdgesOfTheTail) {
  TempFolder dir;
  EXPECT_FALSE(support_tail(dir.path(), 100));  // nothing at all
  EXPECT_FALSE(support_tail(dir / "missing", 100));

  write_file(dir / "tesk_2026-12-25_21-26-17.log", "rotated without feed");
  auto rotated_only = support_tail(dir.path(), 100);  // no current file: the rotated one alone
  ASSERT_TRUE(rotated_only);
  // The missing line feed is added, so that the first current line cannot run on from the last
  // rotated one.
  EXPECT_EQ(*rotated_only, "rotated without feed\n");

  write_file(dir / "tesk.log", "now\n");
  EXPECT_EQ(support_tail(dir.path(), 100).value_or(""), "rotated without feed\nnow\n");

  // Replacement characters make the text longer than the bytes: cut at a line start.
  write_file(dir / "tesk.log", "\xff\xff\xff\nabc\n");
  // The file has just 8 bytes, but each bad byte becomes a replacement of 3 bytes, which makes 14.
  // The limit therefore has to be applied again after decoding, and only the second line fits
  // whole.
  EXPECT_EQ(support_tail(dir.path(), 8).value_or("none"), "abc\n");
  write_file(dir / "tesk.log", "\xff\xff\xff\xff\xff\xff\xff\xff");
  // Decoded, these are 24 bytes without a line start to cut at, so there is no whole line to give.
  EXPECT_FALSE(support_tail(dir.path(), 8));

  // A current file longer than max without any line feed gives nothing.
  write_file(dir / "tesk.log", std::string(50, 'x'));
  // The result stays empty even though a rotated file is present: it is not used to stand in for a
  // current log that is too long.
  EXPECT_FALSE(support_tail(dir.path(), 10));
}

}  // namespace
}  // namespace tesk::app_log
