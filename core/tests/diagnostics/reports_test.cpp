// Diagnostic reports and their queue file: the filters every text passes,
// the JSON of a report and of a queue line, and the queue's rules (the seen
// set, the cap, torn-line repair, the busy try), on real temp files.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "core/src/commands.hpp"
#include "core/src/diagnostics.hpp"
#include "testkit/disk_full.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::diagnostics {
namespace {

using contract::DiagnosticReportType;

// Builds reports through one shared `build` and compares them as exact JSON text, so a change of
// key order or of an omitted field fails a test. The queue tests then pass such reports to a
// DiagnosticQueue on a temp file and check three things together: the returned outcome, the file's
// content and the captured warnings. The seen set lives in the queue object and the lines live in
// the file, so several tests depend on whether the same object is used again. The last two tests
// go through the installed global state, which outlives a test, and therefore clear it before and
// after.
const Build build = *Build::current("0.1.18");

// A version may be 1 to 64 characters long and may not start with a dot. Inside it dots, hyphens,
// plus signs and underscores pass, while a space or a comma makes `current` return no build at
// all.
TEST(Reports, PlainTokensAndBuilds) {
  struct Case {
    std::string version;
    bool builds;
  };
  const Case cases[] = {
      {"0.1.18", true},   {"1.4.0-beta+7", true}, {"1.4 0", false},
      {".1.4", false},    {"", false},            {std::string(64, '1'), true},
      {std::string(65, '1'), false},              {"1_4", true}, {"1,4", false},
  };
  for (const auto& k : cases) EXPECT_EQ(Build::current(k.version).has_value(), k.builds) << k.version;
  EXPECT_TRUE(is_plain_token("libsystem_c.dylib", module_extra));
  // The hyphen is refused for its place at the front; inside a token it can pass, as in the
  // version 1.4.0-beta+7 above.
  EXPECT_FALSE(is_plain_token("-lead", module_extra));
}

TEST(Reports, WindowErrorsKeepOnlyTokensAndPlacesOfTheProgramsOwn) {
  struct Case {
    std::string code;
    std::optional<std::string> file;
    std::optional<std::uint64_t> line;
    std::string expected;  // the report's JSON
  };
  // The head is left without its closing brace; each case adds its remaining fields and the brace.
  const std::string head = R"({"report_type":"window_error","app_version":"0.1.18","environment":"prd","platform":"macos",)";
  // A bad code and a bad place are treated differently. A code that is no plain token becomes
  // "unknown", but a refused file or line removes both place fields and keeps the code. Lines run
  // from 1 to 10,000,000, so 10,000,001 loses the place. Backslashes become slashes before the
  // path is judged; empty, "." and ".." segments are refused, and so are "Users" and "HOME", the
  // latter showing that case does not matter there.
  const Case cases[] = {
      {"TypeError", "assets/index-4f2a.js", 12, head + R"("code":"TypeError","code_file":"assets/index-4f2a.js","code_line":12})"},
      {"Type Error", std::nullopt, std::nullopt, head + R"("code":"unknown"})"},
      {"", std::nullopt, std::nullopt, head + R"("code":"unknown"})"},
      {"RangeError", "C:\\app\\index.js", 3, head + R"("code":"RangeError"})"},  // a drive's colon
      {"E", "assets\\index.js", 3, head + R"("code":"E","code_file":"assets/index.js","code_line":3})"},
      {"E", "assets/index-4f2a.js", 0, head + R"("code":"E"})"},
      {"E", "assets/index-4f2a.js", 10'000'001, head + R"("code":"E"})"},
      {"E", "assets/index-4f2a.js", 10'000'000,
       head + R"("code":"E","code_file":"assets/index-4f2a.js","code_line":10000000})"},
      {"E", "/assets/index.js", 1, head + R"("code":"E"})"},
      {"E", "assets//index.js", 1, head + R"("code":"E"})"},
      {"E", "assets/", 1, head + R"("code":"E"})"},
      {"E", "Users/ana/index.js", 1, head + R"("code":"E"})"},
      {"E", "x/HOME/index.js", 1, head + R"("code":"E"})"},
      {"E", "a/./index.js", 1, head + R"("code":"E"})"},
      {"E", "a/../index.js", 1, head + R"("code":"E"})"},
      {"E", "a/in dex.js", 1, head + R"("code":"E"})"},
      {"E", "assets/index.js", std::nullopt, head + R"("code":"E"})"},  // a file without a line
  };
  for (const auto& k : cases) {
    std::optional<std::string_view> file;
    // The view points into the case's own string, which lives through the whole loop, so it stays
    // valid during the call.
    if (k.file) file = *k.file;
    EXPECT_EQ(build.window_error(k.code, file, k.line).to_json().dump(), k.expected) << k.code << " " << k.file.value_or("-");
  }
}

TEST(Reports, PanicsAppOpenedAndTerminatedProcesses) {
  EXPECT_FALSE(build.panic(std::nullopt).has_value());
  // Unlike a window error, which survives without its place, a panic whose place is refused gives
  // no report.
  EXPECT_FALSE(build.panic(app_log::PanicLocation{"src/home/x.cpp", 3}).has_value());  // "home" as a segment
  auto panic = build.panic(app_log::PanicLocation{"core/src/diagnostics.cpp", 40});
  // A fatal check, because the next statement dereferences the optional.
  ASSERT_TRUE(panic.has_value());
  EXPECT_EQ(panic->to_json().dump(),
            R"({"report_type":"panic","app_version":"0.1.18","environment":"prd","platform":"macos","code_file":"core/src/diagnostics.cpp","code_line":40})");
  // An absolute path is shortened to its file name first.
  EXPECT_EQ(build.panic(app_log::PanicLocation{"/home/ana/src/x.cpp", 9})->code_file, "x.cpp");

  struct Case {
    run_mark::Outcome previous;
    std::string tail;
  };
  // Only a crash with a known version adds previous_run_version; the version "unknown" is left out
  // instead of being sent as text. The reason inside Unreadable does not reach the report either:
  // it and NoFolder both become "unknown".
  const Case cases[] = {
      {run_mark::Clean{}, R"("previous_run":"clean"})"},
      {run_mark::Crashed{"0.1.17"}, R"("previous_run":"crashed","previous_run_version":"0.1.17"})"},
      {run_mark::Crashed{"unknown"}, R"("previous_run":"crashed"})"},
      {run_mark::Unreadable{"PermissionDenied"}, R"("previous_run":"unknown"})"},
      {run_mark::NoFolder{}, R"("previous_run":"unknown"})"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(build.app_opened(k.previous).to_json().dump(),
              R"({"report_type":"app_opened","app_version":"0.1.18","environment":"prd","platform":"macos",)" + k.tail);
  }
  EXPECT_EQ(build.web_content_process_terminated().to_json().dump(),
            R"({"report_type":"web_content_process_terminated","app_version":"0.1.18","environment":"prd","platform":"macos"})");
}

TEST(Reports, ReadingAReportIgnoresUnknownKeysAndRefusesWrongShapes) {
  const auto full = R"({"report_type":"native_crash","app_version":"0.1.18","environment":"prd","platform":"macos","exception_type":"EXC_BAD_ACCESS","exception_signal":"SIGSEGV","module_name":"tesk","module_offset":"0x1234","crashed_app_version":"0.1.17"})";
  // nlohmann::json keeps object keys sorted, so parsing loses the order of the text. The order
  // compared below therefore has to come from to_json.
  auto read = DiagnosticReport::from_json(nlohmann::json::parse(full));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->to_json().dump(), full);  // round trip, keys in field order
  auto with_extra = nlohmann::json::parse(full);
  with_extra["later_key"] = 1;
  // Equality with the first result shows that the extra key is dropped on reading, not carried
  // along in the report.
  EXPECT_EQ(DiagnosticReport::from_json(with_extra), read);
  // In order: no report type, a version that is a number, an unknown type, a negative line, a line
  // of 2^32 (one more than 32 unsigned bits can hold), and an unknown environment. Each refuses
  // the whole report, where the builders above would only drop a field.
  for (const char* bad : {
           R"({"app_version":"0.1.18","environment":"prd","platform":"macos"})",
           R"({"report_type":"panic","environment":"prd","platform":"macos","app_version":1})",
           R"({"report_type":"crash","app_version":"0.1.18","environment":"prd","platform":"macos"})",
           R"({"report_type":"panic","app_version":"0.1.18","environment":"prd","platform":"macos","code_line":-1})",
           R"({"report_type":"panic","app_version":"0.1.18","environment":"prd","platform":"macos","code_line":4294967296})",
           R"({"report_type":"panic","app_version":"0.1.18","environment":"stg","platform":"macos"})",
       }) {
    EXPECT_FALSE(DiagnosticReport::from_json(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

// GoogleTest makes a new fixture object for each test, so the folder and the log capture are not
// shared between tests.
class Queue : public ::testing::Test {
 protected:
  testkit::TempDir dir{"diagnostics"};
  // The "logs" folder is deliberately not created here: one test relies on the first append making
  // it, and another puts a plain file in its place.
  std::filesystem::path path = dir / "logs" / "diagnostic-queue.jsonl";
  log::ScopedCapture capture;

  // Reads the raw bytes, so tests can compare the file exactly, final newline included. A file
  // that cannot be opened reads as an empty string.
  std::string file() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> warnings() const { return capture->messages("tesk_lib::diagnostics"); }
};

TEST_F(Queue, AReportIsOneCompactLineAndAnEqualOneIsSeenOncePerRun) {
  DiagnosticQueue queue(path);
  const auto report = build.window_error("TypeError", std::nullopt, std::nullopt);
  // The folder does not exist yet: the first append makes it.
  EXPECT_EQ(queue.enqueue_at(report, 1798694639848), EnqueueOutcome::Queued);
  EXPECT_EQ(file(),
            R"({"queued_at_ms":1798694639848,"report":{"report_type":"window_error","app_version":"0.1.18","environment":"prd","platform":"macos","code":"TypeError"}})"
            "\n");
  // The time differs from the first call and the outcome is still Seen: the seen set compares
  // reports, not queued lines.
  EXPECT_EQ(queue.enqueue_at(report, 1798694639999), EnqueueOutcome::Seen);
  // A time far earlier than the first entry's is accepted, and the entry still comes second below:
  // entries keep the order of appending, not of time.
  EXPECT_EQ(queue.enqueue_at(build.window_error("RangeError", std::nullopt, std::nullopt), 2), EnqueueOutcome::Queued);
  auto read = DiagnosticQueue::read(path);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[0].queued_at_ms, 1798694639848u);
  EXPECT_EQ(read->entries[1].report.code, "RangeError");
  EXPECT_FALSE(read->torn);

  // A new run has a new seen set: the same report is queued again.
  DiagnosticQueue next_run(path);
  EXPECT_EQ(next_run.enqueue_at(report, 3), EnqueueOutcome::Queued);
  EXPECT_TRUE(warnings().empty());

  // A new object with an empty seen set, so NoFile comes from the missing path and not from the
  // report having been queued before.
  DiagnosticQueue nowhere(std::nullopt);
  EXPECT_EQ(nowhere.enqueue_at(report, 1), EnqueueOutcome::NoFile);
}

TEST_F(Queue, ATornLastLineStaysOneLineOfItsOwnAndIsCountedOutOfShape) {
  // The fragment has no newline at its end. An append that simply wrote after it would join the
  // new report to the fragment and make both unreadable.
  dir.write("logs/diagnostic-queue.jsonl", R"({"queued_at_ms":1,"report":{"report_type":"app_ope)");
  DiagnosticQueue queue(path);
  auto before = DiagnosticQueue::read(path);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->torn);
  EXPECT_TRUE(before->entries.empty());
  EXPECT_EQ(queue.enqueue_at(build.web_content_process_terminated(), 5), EnqueueOutcome::Queued);
  auto after = DiagnosticQueue::read(path);
  ASSERT_TRUE(after.has_value());
  // `torn` speaks only of the end of the file. The fragment is still there as a finished line of
  // its own, which is why this last read warns about it too.
  EXPECT_FALSE(after->torn);
  ASSERT_EQ(after->entries.size(), 1u);
  EXPECT_EQ(after->entries[0].report.report_type, DiagnosticReportType::WebContentProcessTerminated);
  const auto told = warnings();
  EXPECT_EQ(std::count(told.begin(), told.end(), std::string("diagnostic: the queue had lines out of shape, left out: 1")),
            3);  // once per read: the test's two and the append's
}

TEST_F(Queue, AFullQueueDropsWithOneWarningAndTheSameReportLaterSilently) {
  DiagnosticQueue queue(path);
  // Each code is different, because an equal report would return Seen and the queue would not
  // reach its cap of 50.
  for (std::uint64_t i = 0; i < 50; ++i) {
    ASSERT_EQ(queue.enqueue_at(build.window_error("E" + std::to_string(i), std::nullopt, std::nullopt), i),
              EnqueueOutcome::Queued);
  }
  const auto report = build.web_content_process_terminated();
  EXPECT_EQ(queue.enqueue_at(report, 99), EnqueueOutcome::Full);
  EXPECT_EQ(warnings(), std::vector<std::string>{"diagnostic: the queue is full, a report was dropped: "
                                                 "web_content_process_terminated"});
  // A report dropped by a full queue is kept in the seen set, unlike one that returned NotWritten
  // or Busy. That is what holds a repeated report to a single warning.
  EXPECT_EQ(queue.enqueue_at(report, 100), EnqueueOutcome::Seen);
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(DiagnosticQueue::read(path)->entries.size(), 50u);
}

TEST_F(Queue, AFailedReadOrWriteIsNotWrittenAndLeavesTheReportFreeToBeQueuedAgain) {
  const auto report = build.web_content_process_terminated();
  // The log folder's place is taken by a file: the queue cannot be read.
  dir.write("logs", "not a folder");
  // This one object serves all three attempts below, so the final Queued proves that neither
  // failure put the report in its seen set.
  DiagnosticQueue queue(path);
  EXPECT_EQ(queue.enqueue_at(report, 1), EnqueueOutcome::NotWritten);
  EXPECT_EQ(warnings(), std::vector<std::string>{"diagnostic: the queue was not read: NotADirectory"});
  std::filesystem::remove(dir / "logs");

  // The queue file is a link into a folder that does not exist: it reads as
  // missing, and the append fails.
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_symlink(dir / "gone" / "queue", path);
  EXPECT_EQ(queue.enqueue_at(report, 2), EnqueueOutcome::NotWritten);
  EXPECT_EQ(warnings().back(), "diagnostic: a report was not written: NotFound");
  // Removes the link itself, not its target, so the next append can create a regular file at this
  // path.
  std::filesystem::remove(path);

  EXPECT_EQ(queue.enqueue_at(report, 3), EnqueueOutcome::Queued);  // never kept as seen
}

TEST_F(Queue, AWriteCutShortByAFullDiskIsTakenBackWhole) {
  DiagnosticQueue queue(path);
  ASSERT_EQ(queue.enqueue_at(build.window_error("TypeError", std::nullopt, std::nullopt), 1), EnqueueOutcome::Queued);
  const std::string before = file();
  const auto report = build.web_content_process_terminated();
  {
    // The limit lies ten bytes past the present end, so the second line can start but not finish.
    // With no room at all, there would be no partial line to take back.
    testkit::DiskFullAfter full(before.size() + 10);
    EXPECT_EQ(queue.enqueue_at(report, 2), EnqueueOutcome::NotWritten);
  }
  EXPECT_EQ(warnings(), std::vector<std::string>{"diagnostic: a report was not written: FileTooLarge"});
  // Equal bytes mean the partial line was cut off again at the failure, not left for the next
  // append to repair.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(queue.enqueue_at(report, 3), EnqueueOutcome::Queued);
  auto read = DiagnosticQueue::read(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries.size(), 2u);
  EXPECT_FALSE(read->torn);
  EXPECT_EQ(warnings().size(), 1u);  // no line out of shape
}

TEST_F(Queue, TheTryNeverWaitsOnALockHeldHereOrElsewhere) {
  DiagnosticQueue queue(path);
  ASSERT_EQ(queue.enqueue_at(build.window_error("A", std::nullopt, std::nullopt), 1), EnqueueOutcome::Queued);
  ASSERT_EQ(queue.enqueue_at(build.window_error("B", std::nullopt, std::nullopt), 2), EnqueueOutcome::Queued);
  // No mutex is needed: the hook pushes its own result before starting the thread and joins that
  // thread before returning.
  std::vector<EnqueueOutcome> tried;
  // The rewrite holds the file lock while it runs this hook.
  queue.set_before_rename_for_tests([&] {
    // Runs on the very thread that holds the lock, inside remove_first. A call that waited here
    // would never return, since the lock is released only after the hook ends.
    tried.push_back(queue.try_enqueue(build.window_error("Here", std::nullopt, std::nullopt)));
    std::thread other([&] { tried.push_back(queue.try_enqueue(build.window_error("There", std::nullopt, std::nullopt))); });
    other.join();
  });
  // Removes "A", the oldest entry, so "B" is first in the read below.
  queue.remove_first(1);
  EXPECT_EQ(tried, (std::vector<EnqueueOutcome>{EnqueueOutcome::Busy, EnqueueOutcome::Busy}));
  queue.set_before_rename_for_tests({});
  // Neither was kept as seen: both go in once the lock is free.
  EXPECT_EQ(queue.try_enqueue(build.window_error("Here", std::nullopt, std::nullopt)), EnqueueOutcome::Queued);
  auto read = DiagnosticQueue::read(path);
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[0].report.code, "B");
  EXPECT_EQ(read->entries[1].report.code, "Here");
}

TEST_F(Queue, TheEntryPointsWriteOnlyOnceInstalled) {
  // The installed state is global to the process, so anything an earlier test left must go before
  // the uninstalled case can be checked.
  uninstall_for_tests();
  report_window_error("TypeError", std::nullopt, std::nullopt);  // nothing installed: dropped
  EXPECT_FALSE(std::filesystem::exists(path));

  install({.version = "0.1 18", .log_folder = dir / "logs"});  // not a plain token
  EXPECT_EQ(warnings(), std::vector<std::string>{"diagnostic: this build makes no report"});
  EXPECT_FALSE(installed());

  // Jobs are collected here instead of run, which lets the test decide when the start-up work
  // happens and check that install hands over exactly one job.
  std::vector<std::move_only_function<void()>> later;
  install({.version = "0.1.18",
           .log_folder = dir / "logs",
           .armed = run_mark::Armed{run_mark::Crashed{"0.1.17"}, std::nullopt},
           .run_blocking = [&](std::move_only_function<void()> job) { later.push_back(std::move(job)); }});
  ASSERT_TRUE(installed());
  ASSERT_EQ(later.size(), 1u);
  // Run before the two reports below, so app_opened is the first entry in the file.
  later[0]();  // the app_opened report, then the crash search (no mark time: no_start)
  report_window_error("TypeError", "assets/index.js", 7);
  report_web_content_process_terminated();
  auto read = DiagnosticQueue::read(path);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_EQ(read->entries[0].report.to_json().dump(),
            R"({"report_type":"app_opened","app_version":"0.1.18","environment":"prd","platform":"macos","previous_run":"crashed","previous_run_version":"0.1.17"})");
  EXPECT_EQ(read->entries[1].report.code_file, "assets/index.js");
  EXPECT_EQ(read->entries[2].report.report_type, DiagnosticReportType::WebContentProcessTerminated);
  EXPECT_TRUE(capture->contains("diagnostic: no native crash record: no_start"));

  // A second install changes nothing.
  install({.version = "0.2.0", .log_folder = dir / "elsewhere", .armed = run_mark::Armed{run_mark::Clean{}, {}}});
  EXPECT_EQ(installed()->build.app_version, "0.1.18");
  // The installed state holds a callback that refers to the local `later`, so it must not outlive
  // this test.
  uninstall_for_tests();
}

TEST_F(Queue, TheWindowErrorCommandQueuesItsReport) {
  uninstall_for_tests();
  // The start-up job is thrown away, so no app_opened line is written and the queue holds only
  // what the command adds.
  install({.version = "0.1.18", .log_folder = dir / "logs", .run_blocking = [](auto) {}});
  const Command* command = find_command("report_window_error");
  ASSERT_NE(command, nullptr);
  Runtime runtime(2);
  auto serve = std::get<ServeTask>(command->serve);
  auto answer = runtime.block_on(serve(CallContext{nullptr, "session", Json{{"code", "TypeError"}, {"file", "assets/a.js"}, {"line", 3}}}));
  EXPECT_EQ(answer, Answer(Json(nullptr)));
  // A code with a space still gets the same null answer, and its report is queued as "unknown";
  // the caller is not told of the replacement. File and line may be left out of the arguments.
  answer = runtime.block_on(serve(CallContext{nullptr, "opening", Json{{"code", "Bad Code"}}}));
  EXPECT_EQ(answer, Answer(Json(nullptr)));
  auto read = DiagnosticQueue::read(path);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[0].report.to_json().dump(),
            R"({"report_type":"window_error","app_version":"0.1.18","environment":"prd","platform":"macos","code":"TypeError","code_file":"assets/a.js","code_line":3})");
  EXPECT_EQ(read->entries[1].report.code, "unknown");
  uninstall_for_tests();
}

}  // namespace
}  // namespace tesk::diagnostics
