/*
 * Follows a log line from the logger to the queue file and back. A record passes accept(),
 * directly or through the sink from dispatch(), becomes a QueuedLine, and LogQueue appends it as
 * one JSON line. read() parses the file again, and remove_first() takes sent lines away by writing
 * a side file and renaming it over the queue. Beside that path stand OnePermit, which wakes the
 * uploader once enough lines are pending, and SessionMarks, which tells which session a line
 * belongs to. Tests that touch the disk each work in their own TempFolder.
 */
#include "core/src/log_upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "core/tests/log/temp_folder.hpp"
#include "testkit/disk_full.hpp"

namespace tesk::log_upload {
namespace {

namespace fs = std::filesystem;
using testing_log::read_file;
using testing_log::TempFolder;
using testing_log::write_file;
using L = tesk::log::Level;

QueuedLine line_with(std::string text, std::uint64_t at_ms = 1) {
  QueuedLine l;
  l.at_ms = at_ms;
  l.level = AppLogLevel::Info;
  l.target = "tesk_lib";
  l.text = std::move(text);
  return l;
}

// A line whose JSON and line feed take exactly `bytes` bytes.
QueuedLine line_of_size(std::size_t bytes) {
  auto l = line_with("");
  // The empty line's JSON is 56 bytes, so base is 57 with the line feed, and line_of_size(200)
  // gets 143 letters. Each 'x' takes one byte because JSON does not escape it. A size below base
  // would wrap the unsigned subtraction, so callers must ask for at least that much.
  auto base = l.to_json()->size() + 1;
  l.text = std::string(bytes - base, 'x');
  return l;
}

std::vector<std::string> texts(const QueueRead& read) {
  std::vector<std::string> out;
  for (auto& l : read.lines) out.push_back(l.text);
  return out;
}

// ---- Lines and their text ------------------------------------------------------

TEST(QueuedLines, KeepTheMessageAfterTheLayoutPrefix) {
  // The prefix is recognised by the line's own target and level, "[tesk_lib::session][WARN] ", and
  // everything up to its end is cut, date and time included.
  std::string formatted = "[2026-12-25][21:26:17][tesk_lib::session][WARN] session: a b";
  auto l = QueuedLine::make(1767000000123, L::Warn, "tesk_lib::session", formatted, SessionMark{"org-1", "ses-1"});
  EXPECT_EQ(l.text, "session: a b");
  EXPECT_EQ(*l.to_json(),
            R"({"at_ms":1767000000123,"level":"warn","target":"tesk_lib::session","text":"session: a b",)"
            R"("organization_id":"org-1","session_id":"ses-1"})");

  // Trace is stored as "debug". The bracketed INFO in this text does not match the Trace level the
  // line was logged at, so nothing is cut.
  auto plain_line = QueuedLine::make(5, L::Trace, "tesk_turn", "turns: no prefix [tesk_turn][INFO] here", std::nullopt);
  EXPECT_EQ(plain_line.text, "turns: no prefix [tesk_turn][INFO] here");  // the prefix of another level
  EXPECT_EQ(*plain_line.to_json(), R"({"at_ms":5,"level":"debug","target":"tesk_turn","text":"turns: no prefix [tesk_turn][INFO] here"})");

  // Only the first match ends the prefix; a second one belongs to the message and stays.
  EXPECT_EQ(line_text("x [tesk_lib][ERROR] a [tesk_lib][ERROR] b", "tesk_lib", L::Error), "a [tesk_lib][ERROR] b");
}

// Two limits apply. For tesk_window the part after the first ": " is cut to 200 characters, or the
// whole text when there is no ": "; for every target here the result is at most 2048 bytes.
// Control characters and the line separator each become one space, however many bytes they took,
// and an invalid byte becomes U+FFFD.
TEST(QueuedLines, TextIsCleanedAndBounded) {
  std::string five_hundred(500, 'm');
  struct Case {
    std::string target, text, cleaned;
  };
  std::string euros;
  // 700 signs of three bytes make 2100 bytes. 2048 falls inside the 683rd sign, so the cut moves
  // back to 682 * 3 = 2046 and no character is split.
  for (int i = 0; i < 700; ++i) euros += "\u20ac";
  Case cases[] = {
      {"tesk_window", "opening: " + five_hundred, "opening: " + std::string(200, 'm')},
      {"tesk_window", five_hundred, std::string(200, 'm')},  // no ": ": cut whole
      {"tesk_window", "session: a\nb", "session: a b"},
      {"tesk_window", std::string(3000, 'l') + ": x", std::string(2048, 'l')},
      {"tesk_lib", "a\tb\u2028c\u0085d\x7f", "a b c d "},
      {"tesk_lib", "session: " + five_hundred, "session: " + five_hundred},
      {"tesk_lib", std::string(3000, 'z'), std::string(2048, 'z')},
      {"tesk_lib", euros, euros.substr(0, 2046)},  // 682 whole characters
      {"tesk_lib", "bad \xff byte", "bad \uFFFD byte"},
  };
  for (auto& c : cases) EXPECT_EQ(clean_text(c.target, c.text), c.cleaned) << c.target << " " << c.text.substr(0, 20);
}

TEST(QueuedLines, ReadTheRequiredKeysAndIgnoreOthers) {
  struct Case {
    std::string json;
    bool readable;
  };
  // Unknown keys are ignored and a null id counts as absent, but an id of another type, a repeated
  // key, a negative or fractional time, or anything after the object makes the line unreadable.
  // "trace" is refused too, matching the writer, which stores that level as "debug".
  for (auto& c : std::vector<Case>{
           {R"({"at_ms":1,"level":"info","target":"t","text":"x"})", true},
           {R"({"at_ms":1,"level":"error","target":"t","text":"x","organization_id":"o","session_id":"s","more":[1]})", true},
           {R"({"at_ms":1,"level":"info","target":"t","text":"x","organization_id":null})", true},
           {R"({"level":"info","target":"t","text":"x"})", false},
           {R"({"at_ms":1,"target":"t","text":"x"})", false},
           {R"({"at_ms":1,"level":"info","text":"x"})", false},
           {R"({"at_ms":1,"level":"info","target":"t"})", false},
           {R"({"at_ms":-1,"level":"info","target":"t","text":"x"})", false},
           {R"({"at_ms":1.5,"level":"info","target":"t","text":"x"})", false},
           {R"({"at_ms":1,"level":"trace","target":"t","text":"x"})", false},
           {R"({"at_ms":1,"level":"info","target":"t","text":"x","session_id":7})", false},
           {R"({"at_ms":1,"at_ms":2,"level":"info","target":"t","text":"x"})", false},
           {R"({"at_ms":1,"level":"info","target":"t","text":"x"} x)", false},
           {R"([1])", false},
           {R"({"at_ms":1,"lev)", false},
       })
    EXPECT_EQ(QueuedLine::from_json(c.json).has_value(), c.readable) << c.json;
  auto l = QueuedLine::from_json(R"({"at_ms":9,"level":"warn","target":"t","text":"x","session_id":"s"})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->session_id, "s");
  EXPECT_FALSE(l->organization_id);
}

// ---- The queue file ----------------------------------------------------------------

TEST(LogQueueFile, RepairsATornLastLineOnceARun) {
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  std::string first = *line_with("first").to_json();
  // The file ends without a line feed, as after a run that died while appending. The first add has
  // to supply the missing line feed, or "second" would be glued to the fragment and lost with it;
  // the second add must not supply another. The fragment stays in the file and read() counts it as
  // out of shape.
  write_file(path, first + "\n" + R"({"at_ms":2,"lev)");
  LogQueue queue(path);
  queue.add(line_with("second"));
  queue.add(line_with("third"));
  EXPECT_EQ(read_file(path), first + "\n" + R"({"at_ms":2,"lev)" + "\n" + *line_with("second").to_json() + "\n" +
                                 *line_with("third").to_json() + "\n");
  auto read = LogQueue::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(texts(*read), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(read->out_of_shape, 1u);
}

// A full disk cuts a line short: the fragment goes, the line is counted as
// not written, and the next line is whole and readable.
TEST(LogQueueFile, AShortWriteLeavesTheNextLineReadable) {
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  LogQueue queue(path);
  queue.add(line_with("first"));
  const auto size = fs::file_size(path);
  {
    // Leaves room for only ten bytes of the line, so the append starts and then fails. The queue
    // must cut the file back to its former size. The limit ends with this block, before the next
    // add.
    tesk::testkit::DiskFullAfter full(size + 10);
    queue.add(line_with("cut short"));
  }
  EXPECT_EQ(fs::file_size(path), size);
  queue.add(line_with("next"));
  EXPECT_EQ(queue.not_written(), 1u);
  auto read = LogQueue::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(texts(*read), (std::vector<std::string>{"first", "next"}));
  EXPECT_EQ(read->out_of_shape, 0u);
  EXPECT_EQ(queue.pending(), 2u);
}

TEST(LogQueueFile, MakesItsFolderAndAWholeFile) {
  TempFolder dir;
  auto path = dir / "state" / "logs" / "log-queue.jsonl";
  LogQueue queue(path);
  queue.add(line_with("one"));
  EXPECT_EQ(read_file(path), *line_with("one").to_json() + "\n");
  // Owner read and write only, since the lines hold log text and session ids.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(queue.pending(), 1u);
  EXPECT_EQ(queue.not_written(), 0u);
}

TEST(LogQueueFile, NeverGrowsPastItsCap) {
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  // The filler ends in a line feed so that the repair of a torn last line adds no byte and the
  // sums below stay exact. It is blank, so it is not a line either: pending() counts only what
  // this queue appended.
  std::string filler(2'097'000 - 1, ' ');
  write_file(path, filler + "\n");
  LogQueue queue(path);
  queue.add(line_of_size(200));  // 2,097,200 > 2 MiB
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(fs::file_size(path), 2'097'000u);
  // A dropped line does not close the queue. 2,097,000 + 100 still fits under 2,097,152, so a
  // shorter line is taken after a longer one was refused.
  queue.add(line_of_size(100));
  EXPECT_EQ(fs::file_size(path), 2'097'100u);
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_EQ(queue.pending(), 1u);

  // A line that fills the file to exactly the cap is still written.
  auto exact = dir / "exact.jsonl";
  write_file(exact, std::string(2'097'152 - 200 - 1, ' ') + "\n");
  LogQueue at_cap(exact);
  at_cap.add(line_of_size(200));
  EXPECT_EQ(fs::file_size(exact), 2'097'152u);
  // Even the shortest line, 57 bytes, no longer fits once the file is at the cap.
  at_cap.add(line_with(""));
  EXPECT_EQ(fs::file_size(exact), 2'097'152u);
  EXPECT_EQ(at_cap.dropped(), 1u);
  EXPECT_EQ(at_cap.take_dropped(), 1u);
  EXPECT_EQ(at_cap.dropped(), 0u);
  EXPECT_EQ(at_cap.pending(), 1u);
}

TEST(LogQueueFile, LinesThatCannotBeWrittenAreCounted) {
  TempFolder dir;
  // A regular file stands where the folder should be, so the folder cannot be made and both adds
  // fail. Such lines are counted apart from those dropped at the cap, and taking the count resets
  // it.
  write_file(dir / "blocker", "x");
  LogQueue queue(dir / "blocker" / "log-queue.jsonl");
  queue.add(line_with("lost"));
  queue.add(line_with("lost too"));
  EXPECT_EQ(queue.not_written(), 2u);
  EXPECT_EQ(queue.take_not_written(), 2u);
  EXPECT_EQ(queue.not_written(), 0u);
  EXPECT_EQ(queue.pending(), 0u);
}

// Takes both arguments by reference, so the queue and the counter must outlive the spawned task;
// the test joins it before they go out of scope.
tesk::Async<void> wait_for_lines(LogQueue& queue, std::atomic<int>& wakes) {
  co_await queue.full_enough();
  ++wakes;
}

TEST(LogQueueFile, WakesTheUploaderOnceAtTwoHundredLines) {
  TempFolder dir;
  LogQueue queue(dir / "log-queue.jsonl");
  tesk::Runtime rt(2);
  std::atomic<int> wakes{0};
  // The task may not be waiting yet when the 200th line arrives. Either order ends the same way,
  // because a signal without a waiter is stored as a permit that the later wait takes.
  auto uploader = tesk::spawn(rt.executor(), wait_for_lines(queue, wakes));
  for (int i = 0; i < 199; ++i) queue.add(line_with("l"));
  EXPECT_EQ(wakes, 0);
  EXPECT_FALSE(queue.full().try_take());
  queue.add(line_with("the 200th"));
  EXPECT_TRUE(rt.block_on(uploader.join()).has_value());
  EXPECT_EQ(wakes, 1);
  // The woken uploader took the signal: no permit is left behind.
  EXPECT_FALSE(queue.full().try_take());
  for (int i = 0; i < 50; ++i) queue.add(line_with("more"));
  // Fifty signals with nobody waiting leave one permit, not fifty.
  EXPECT_TRUE(queue.full().try_take());
  EXPECT_FALSE(queue.full().try_take());
  // A wait with a stored permit completes at once.
  queue.add(line_with("one more"));
  rt.block_on(queue.full_enough());
  EXPECT_FALSE(queue.full().try_take());
  // A flush that leaves fewer lines waits for the count again.
  queue.set_pending(10);
  queue.add(line_with("eleventh"));
  EXPECT_FALSE(queue.full().try_take());
  EXPECT_EQ(queue.pending(), 11u);
}

TEST(LogQueueFile, AStoppedWaitTakesNoSignal) {
  tesk::Runtime rt(1);
  OnePermit permit;
  // The timeout abandons the wait. If the waiter stayed registered, the notify below would be
  // handed to it and the signal would be lost.
  auto gave_up = rt.block_on(tesk::with_timeout(permit.wait(), std::chrono::milliseconds(1)));
  EXPECT_FALSE(gave_up.has_value());
  permit.notify();  // nobody waits any more: the signal is kept
  EXPECT_TRUE(permit.try_take());
}

TEST(LogQueueFile, ReadsLinesOfEveryShape) {
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  EXPECT_TRUE(LogQueue::read(path).has_value());  // missing: nothing
  EXPECT_TRUE(LogQueue::read(path)->lines.empty());
  // Covers a carriage return before the line feed, blank lines, which are skipped without being
  // counted, one line that is not JSON, an invalid byte in the text, and a last line without its
  // line feed, which is still read.
  write_file(path, *line_with("a").to_json() + "\r\n   \n\n" + "not json\n" + *line_with("b\xff").to_json() +
                       "\n" + *line_with("c").to_json());
  auto read = LogQueue::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(texts(*read), (std::vector<std::string>{"a", "b\uFFFD", "c"}));
  EXPECT_EQ(read->out_of_shape, 1u);
  fs::remove(path);
  // Only a missing file counts as an empty queue. Any other failure, here a folder in its place,
  // has to reach the caller as an error and not as "no lines".
  fs::create_directory(path);
  auto failed = LogQueue::read(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::is_a_directory);
}

TEST(LogQueueFile, RemoveFirstKeepsLaterLinesAndDropsMisshapenOnes) {
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  LogQueue queue(path);
  for (auto t : {"1", "2", "3"}) queue.add(line_with(t));
  { std::ofstream(path, std::ios::app) << "torn\n"; }
  auto flushed = queue.read_locked();  // what a flush read
  ASSERT_TRUE(flushed);
  queue.add(line_with("4"));  // logged while the flush was sending
  // The count covers readable lines only, from the front. Removal works on the file as it is now,
  // not on what the flush read, so "4" survives; "torn" goes with the rewrite. Two lines are left,
  // "3" and "4".
  auto left = queue.remove_first(2);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 2u);
  EXPECT_EQ(read_file(path), *line_with("3").to_json() + "\n" + *line_with("4").to_json() + "\n");
  EXPECT_FALSE(fs::exists(dir / "log-queue.jsonl.next"));

  // The fallback 99 keeps a failure from passing as the expected 0.
  EXPECT_EQ(queue.remove_first(2).value_or(99), 0u);  // every line: the file goes
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(queue.remove_first(0).value_or(99), 0u);  // a missing file is done
  queue.add(line_with("5"));  // appending after the file went makes it again
  EXPECT_EQ(texts(*LogQueue::read(path)), std::vector<std::string>{"5"});
}

TEST(LogQueueFile, ACrashBetweenTheSideFileAndTheRenameLosesNoLine) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child sees this folder
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  {
    LogQueue queue(path);
    for (auto t : {"1", "2", "3", "4"}) queue.add(line_with(t));
  }
  auto before = read_file(path);
  // The hook ends the child after the side file is written and before the rename. Exit code 0
  // would mean that the hook never ran. _exit skips destructors, so the child does not clean up
  // the folder the parent still checks.
  EXPECT_EXIT(
      {
        LogQueue queue(path);
        queue.set_before_rename_for_tests([] { ::_exit(3); });
        (void)queue.remove_first(2);
        ::_exit(0);
      },
      testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(read_file(dir / "log-queue.jsonl.next"), *line_with("3").to_json() + "\n" + *line_with("4").to_json() + "\n");

  // The next run reads every line, appends, and its rewrite replaces the side file.
  LogQueue next(path);
  // The leftover side file is not read: until the rename, the queue file alone is the truth.
  EXPECT_EQ(texts(*LogQueue::read(path)), (std::vector<std::string>{"1", "2", "3", "4"}));
  next.add(line_with("5"));
  EXPECT_EQ(next.remove_first(1).value_or(0), 4u);
  EXPECT_EQ(texts(*LogQueue::read(path)), (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_FALSE(fs::exists(dir / "log-queue.jsonl.next"));
}

TEST(LogQueueFile, AFailedRenameLeavesTheQueueAsItWas) {
  TempFolder dir;
  auto path = dir / "log-queue.jsonl";
  LogQueue queue(path);
  for (auto t : {"1", "2"}) queue.add(line_with(t));
  auto before = read_file(path);
  // Making the side file fails before the queue file is touched, so the error leaves every line in
  // place for a later flush.
  fs::create_directory(dir / "log-queue.jsonl.next");  // the side file cannot be made
  auto result = queue.remove_first(1);
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(path), before);
}

// ---- Accepting records ----------------------------------------------------------

tesk::log::Record record(std::string_view target, std::string_view message, bool suppressed = false) {
  // The default time point is the epoch, which is why the accepted line below has at_ms 0.
  return tesk::log::Record{L::Info, target, message, suppressed, std::chrono::system_clock::time_point{}};
}

TEST(LogQueueAccept, LeavesOutTheUploadsOwnLines) {
  TempFolder dir;
  auto queue = std::make_shared<LogQueue>(dir / "log-queue.jsonl");
  accept(*queue, record("tesk_lib::session", "session: kept"), SessionMark{"o", "s"});
  accept(*queue, record("tesk_lib::log_upload", "log upload: never queued"), std::nullopt);
  accept(*queue, record("tesk_lib::network", "network: suppressed", true), std::nullopt);
  {
    Suppressed quiet;
    accept(*queue, record("tesk_lib::network", "network: on a suppressed thread"), std::nullopt);
  }
  // The Suppressed guard is gone and would not cover this thread anyway, so the target alone keeps
  // the line out. Without that rule, each upload would log lines that call for another upload.
  std::thread([&] { accept(*queue, record("tesk_lib::log_upload", "log upload: from another thread"), std::nullopt); })
      .join();
  auto sink = dispatch(queue);
  sink->write(record("tesk_lib::turns", "turns: through the target"));
  auto read = LogQueue::read(queue->path());
  ASSERT_TRUE(read);
  EXPECT_EQ(texts(*read), (std::vector<std::string>{"session: kept", "turns: through the target"}));
  EXPECT_EQ(read->lines[0].organization_id, "o");
  EXPECT_EQ(read->lines[0].session_id, "s");
  EXPECT_EQ(read->lines[0].at_ms, 0u);
  EXPECT_FALSE(read->lines[1].session_id);
}

TEST(LogQueueAccept, TimesAreMillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_ms(system_clock::time_point{} + milliseconds{1767000000123}), 1767000000123u);
  // A time before the epoch gives 0; in an unsigned count, -5000 would wrap to a huge value.
  EXPECT_EQ(unix_ms(system_clock::time_point{} - seconds{5}), 0u);
}

// ---- Session marks -----------------------------------------------------------

TEST(SessionMarksTest, FollowTheLiveSession) {
  SessionMarks marks;
  EXPECT_FALSE(marks.current());
  marks.began("org-1", "ses-1");
  EXPECT_EQ(marks.current(), (SessionMark{"org-1", "ses-1"}));
  marks.ended("ses-2");  // another session: nothing changes
  EXPECT_EQ(marks.current(), (SessionMark{"org-1", "ses-1"}));
  marks.began("org-1", "ses-2");  // replaces
  // A late end of the old session must not clear the mark of the session that replaced it, so
  // ended() acts only when the id matches.
  marks.ended("ses-1");
  EXPECT_EQ(marks.current(), (SessionMark{"org-1", "ses-2"}));
  marks.ended("SES-2");  // byte-wise
  EXPECT_TRUE(marks.current());
  marks.ended("ses-2");
  EXPECT_FALSE(marks.current());
}

// Marks whose lock a test can hold, as a session change does.
struct HeldMarks : SessionMarks {
  std::unique_lock<std::shared_mutex> hold() { return std::unique_lock(mutex_); }
};

TEST(SessionMarksTest, ALineLoggedWhileTheMarkIsReplacedCarriesNone) {
  HeldMarks marks;
  marks.began("org-1", "ses-1");
  // Starts filled, so an empty value afterwards proves that current() ran and returned none.
  std::optional<SessionMark> seen = SessionMark{"x", "y"};
  {
    auto replacing = marks.hold();
    // Logging on another thread gives up at once (a wait would never end here).
    std::thread logger([&] { seen = marks.current(); });
    logger.join();
  }
  EXPECT_FALSE(seen);
  EXPECT_EQ(marks.current(), (SessionMark{"org-1", "ses-1"}));
}

}  // namespace
}  // namespace tesk::log_upload
