// Native crash records on fixtures written here: a 64-bit Mach-O image's
// identifier, crash report files (a JSON header line, then the body), the
// choice among them, the summary's filters, and the search over a temp home
// with the sent-id file.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "core/src/native_crash.hpp"
#include "testkit/disk_full.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::native_crash {
namespace {

using nlohmann::json;

// The reporting build is 0.1.18 while the crash body below says 0.1.17, so a mix-up of the two
// versions shows in the results.
const diagnostics::Build build = *diagnostics::Build::current("0.1.18");
const Uuid own = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// The same sixteen bytes as own, in mixed case, so a match needs hex digits to be read in either
// case.
const char* own_text = "12345678-9ABC-DEF0-0123-456789abcdef";

// Appends the value with its lowest byte first, as a little-endian Mach-O image stores it:
// 0xfeedfacf becomes cf fa ed fe.
void put32(std::string& bytes, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 64-bit Mach-O header with the given load commands ({type, size, payload}).
std::string macho(const std::vector<std::pair<std::uint32_t, std::string>>& commands, std::uint32_t count = 0) {
  std::string out;
  put32(out, 0xfeedfacf);
  put32(out, 0x0100000c);  // arm64
  put32(out, 0);
  put32(out, 2);  // executable
  // A nonzero count replaces the true number of commands, so a header can claim more commands than
  // follow it.
  put32(out, count ? count : static_cast<std::uint32_t>(commands.size()));
  put32(out, 0);
  put32(out, 0);
  // The eighth and last header word. The header is 32 bytes long, so the first command's type is
  // at offset 32 and its size at offset 36.
  put32(out, 0);
  for (const auto& [type, payload] : commands) {
    put32(out, type);
    // A command's size includes its own type and size words: the 16 identifier bytes give 24.
    put32(out, static_cast<std::uint32_t>(8 + payload.size()));
    out += payload;
  }
  return out;
}

std::string uuid_bytes() { return std::string(reinterpret_cast<const char*>(own.data()), own.size()); }

TEST(NativeCrash, TheImageIdentifierOfAMachOImage) {
  // As a payload this makes a command of 72 bytes, which the reader must step over by its size to
  // reach the identifier command behind it.
  const std::string segment(64, '\0');
  EXPECT_EQ(image_uuid(macho({{0x19, segment}, {0x1b, uuid_bytes()}})), own);
  EXPECT_EQ(image_uuid(macho({{0x1b, uuid_bytes()}})), own);
  EXPECT_EQ(image_uuid(macho({{0x19, segment}})), std::nullopt);             // no LC_UUID
  // The whole image is 32 + 24 = 56 bytes. The first 40 still hold the command's type and size,
  // but none of the identifier.
  EXPECT_EQ(image_uuid(macho({{0x1b, uuid_bytes()}}).substr(0, 40)), std::nullopt);  // cut short
  EXPECT_EQ(image_uuid(macho({{0x1b, "short"}})), std::nullopt);             // a command below 24 bytes
  // The header claims five commands, but the data ends at 32 + 72 = 104, right after the first.
  EXPECT_EQ(image_uuid(macho({{0x19, segment}}, 5)), std::nullopt);          // commands run out of data
  std::string zero_size = macho({{0x19, segment}});
  // Offset 36 is the low byte of the size, 72 before the change. With the three bytes above it
  // cleared the size reads 4, less than the command's own two words.
  zero_size[36] = 4;  // the first command's size below 8
  zero_size[37] = zero_size[38] = zero_size[39] = 0;
  EXPECT_EQ(image_uuid(zero_size), std::nullopt);
  EXPECT_EQ(image_uuid(std::string("\xca\xfe\xba\xbe", 4) + std::string(64, '\0')), std::nullopt);  // universal
  // The literal is split because E is a hex digit and would otherwise become part of the \x7f
  // escape.
  EXPECT_EQ(image_uuid("\x7f" "ELF"), std::nullopt);
  EXPECT_EQ(image_uuid("abc"), std::nullopt);
  // This machine runs ELF executables: no identifier of our own.
  EXPECT_EQ(own_uuid(), std::nullopt);
}

TEST(NativeCrash, UuidTexts) {
  EXPECT_EQ(parse_uuid(own_text), own);
  // Hyphens are optional and white space around the text is ignored.
  EXPECT_EQ(parse_uuid("  123456789abcdef00123456789ABCDEF \n"), own);
  // One digit short: 31 instead of 32.
  EXPECT_EQ(parse_uuid("123456789abcdef00123456789abcde"), std::nullopt);
  EXPECT_EQ(parse_uuid("123456789abcdef00123456789abcdeg"), std::nullopt);
  // The length is right, but a plus sign is no hex digit, even though common number parsers accept
  // one in front.
  EXPECT_EQ(parse_uuid("+23456789abcdef00123456789abcdef"), std::nullopt);
}

// A crash body in which following the wrong index shows. Thread 1 is at fault; its first frame
// points to image 1, the application, at offset 4660, which is 0x1234. Thread 0 points into the
// system library at offset 1. The argument changes the application image's identifier alone: the
// library, listed first, keeps own_text, so a reader that took the first image instead of the one
// at procPath would wrongly match.
json body(const std::string& uuid = own_text) {
  return json{{"procPath", "/Applications/Tesk.app/Contents/MacOS/tesk"},
              {"usedImages",
               json::array({{{"path", "/usr/lib/libSystem.B.dylib"}, {"uuid", own_text}, {"name", "libSystem.B.dylib"}},
                            {{"path", "/Applications/Tesk.app/Contents/MacOS/tesk"}, {"uuid", uuid}, {"name", "tesk"}}})},
              {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
              {"faultingThread", 1},
              {"threads", json::array({{{"frames", json::array({{{"imageOffset", 1}, {"imageIndex", 0}}})}},
                                       {{"triggered", true},
                                        {"frames", json::array({{{"imageOffset", 4660}, {"imageIndex", 1}}})}}})},
              {"bundleInfo", {{"CFBundleShortVersionString", "0.1.17"}}}};
}

// The header is dumped without indentation and so stays on one line; the body spans several. The
// first line feed is therefore the border between the two.
std::string ips(const json& header, const json& b) { return header.dump() + "\n" + b.dump(2); }
// The bug type is a json value so that a test can also pass a number or a boolean.
json header(const std::string& id, json bug = "309") { return json{{"bug_type", bug}, {"incident_id", id}}; }

TEST(NativeCrash, ReadingAReportFile) {
  auto read = read_ips(ips(header(" A-1 "), body()));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bug_type, "309");
  EXPECT_EQ(read->incident_id, "A-1");
  EXPECT_EQ(read_ips(ips(header("A", 309), body()))->bug_type, "309");     // a number
  EXPECT_EQ(read_ips(ips(header("A", " 309 "), body()))->bug_type, "309");  // trimmed
  // A bug type that is neither text nor number is left out, but the file still counts as read.
  EXPECT_EQ(read_ips(ips(header("A", true), body()))->bug_type, std::nullopt);
  EXPECT_FALSE(read_ips(header("A").dump()).has_value());          // no line feed
  EXPECT_FALSE(read_ips("[1]\n{}").has_value());                   // the header is no object
  EXPECT_FALSE(read_ips(header("A").dump() + "\n{broken").has_value());
  EXPECT_EQ(process_image_uuid(body()), own);
  EXPECT_EQ(process_image_uuid(body("00000000-0000-0000-0000-000000000000")), (Uuid{}));
  json no_match = body();
  // Both images carry own here, so the missing result shows that the path decides, with no
  // fallback to another image.
  no_match["procPath"] = "/elsewhere";
  EXPECT_EQ(process_image_uuid(no_match), std::nullopt);
}

TEST(NativeCrash, TheSummaryKeepsOnlyFilteredFacts) {
  auto summary = summarize_ips(body());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->exception_type, "EXC_BAD_ACCESS");
  EXPECT_EQ(summary->exception_signal, "SIGSEGV");
  EXPECT_EQ(summary->module_name, "tesk");
  EXPECT_EQ(summary->module_offset, "0x1234");
  EXPECT_EQ(summary->crashed_app_version, "0.1.17");
  // The exact text pins the field order too, and shows app_version coming from the build while
  // crashed_app_version comes from the crash body.
  EXPECT_EQ(build.native_crash(*summary)->to_json().dump(),
            R"({"report_type":"native_crash","app_version":"0.1.18","environment":"prd","platform":"macos","exception_type":"EXC_BAD_ACCESS","exception_signal":"SIGSEGV","module_name":"tesk","module_offset":"0x1234","crashed_app_version":"0.1.17"})");

  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool summarized;
    // Null where no summary is expected, since there is nothing to check then.
    std::function<void(const diagnostics::CrashSummary&)> check;
  };
  // Bad input has three outcomes. An unusable signal or version is left out, an unusable module
  // name or image index gives the name "unknown", and without a valid exception type, faulting
  // thread, frame or offset there is no summary at all.
  const Case cases[] = {
      {"a signal with its number", [](json& b) { b["exception"]["signal"] = "SIGSEGV (11)"; }, true,
       [](const auto& s) { EXPECT_EQ(s.exception_signal, std::nullopt); }},
      {"a bare EXC_", [](json& b) { b["exception"]["type"] = "EXC_"; }, false, nullptr},
      {"a lower-case type", [](json& b) { b["exception"]["type"] = "EXC_bad"; }, false, nullptr},
      {"no faultingThread: the triggered one", [](json& b) { b.erase("faultingThread"); }, true,
       [](const auto& s) { EXPECT_EQ(s.module_offset, "0x1234"); }},
      {"no faultingThread and none triggered", [](json& b) { b.erase("faultingThread"); b["threads"][1].erase("triggered"); },
       false, nullptr},
      {"faultingThread out of range", [](json& b) { b["faultingThread"] = 99; }, false, nullptr},
      {"no frames", [](json& b) { b["threads"][1]["frames"] = json::array(); }, false, nullptr},
      {"a negative offset", [](json& b) { b["threads"][1]["frames"][0]["imageOffset"] = -1; }, false, nullptr},
      {"offset zero", [](json& b) { b["threads"][1]["frames"][0]["imageOffset"] = 0; }, true,
       [](const auto& s) { EXPECT_EQ(s.module_offset, "0x0"); }},
      {"a module name with a space", [](json& b) { b["usedImages"][1]["name"] = "te sk"; }, true,
       [](const auto& s) { EXPECT_EQ(s.module_name, "unknown"); }},
      {"an image index out of range", [](json& b) { b["threads"][1]["frames"][0]["imageIndex"] = 7; }, true,
       [](const auto& s) { EXPECT_EQ(s.module_name, "unknown"); }},
      {"a version with a space", [](json& b) { b["bundleInfo"]["CFBundleShortVersionString"] = "0.1 17"; }, true,
       [](const auto& s) { EXPECT_EQ(s.crashed_app_version, std::nullopt); }},
  };
  for (const auto& k : cases) {
    // Each case changes a fresh body, so no change carries over into the next case.
    json b = body();
    k.change(b);
    auto s = summarize_ips(b);
    // An assertion, not an expectation: it ends the test on a mismatch, so a null check is never
    // called below.
    ASSERT_EQ(s.has_value(), k.summarized) << k.what;
    if (s) {
      k.check(*s);
      // Whatever the summary lets through must also pass the report's own checks, or the crash
      // could not be queued.
      EXPECT_TRUE(build.native_crash(*s).has_value()) << k.what;
    }
  }
  // The report checks a summary again for itself. It refuses one with this exception code, and an
  // offset written with a leading zero, although the same summary without these changes was
  // accepted above.
  diagnostics::CrashSummary with_code = *summary;
  with_code.exception_code = "0x1";
  EXPECT_FALSE(build.native_crash(with_code).has_value());
  diagnostics::CrashSummary leading_zero = *summary;
  leading_zero.module_offset = "0x01";
  EXPECT_FALSE(build.native_crash(leading_zero).has_value());
}

TEST(NativeCrash, ChoosingAmongReports) {
  using namespace std::chrono_literals;
  const Time since = Time(std::chrono::seconds(1'800'000'000));
  // The two entries at 40 seconds are the latest of all, so only the filters on bug type and
  // incident id keep them from winning. The one at 30 seconds falls out by its image identifier,
  // which leaves "newer" ahead of "older".
  const std::vector<IpsFile> files = {
      {ips(header("newest-other-build"), body("00000000-0000-0000-0000-000000000001")), since + 30s},
      {ips(header("newer"), body()), since + 20s},
      {ips(header("older"), body()), since + 10s},
      {ips(header("before-the-run"), body()), since - 1s},
      {ips(header("not-a-crash", "288"), body()), since + 40s},
      {ips(header("bad id!"), body()), since + 40s},
  };
  auto chosen = choose_report(files, own, since, std::nullopt);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->incident_id, "newer");
  // Already sent: the older one is not tried.
  EXPECT_EQ(choose_report(files, own, since, "newer").error(), NoRecord{NoRecord::Kind::AlreadySent});
  EXPECT_EQ(choose_report({}, own, since, std::nullopt).error(), NoRecord{NoRecord::Kind::NotFound});
  // The only file is one second older than the start of the run, so it does not count.
  EXPECT_EQ(choose_report({files[3]}, own, since, std::nullopt).error(), NoRecord{NoRecord::Kind::NotFound});
  // Of equal times, the later in the list wins.
  EXPECT_EQ(choose_report({files[1], {ips(header("same-time"), body()), since + 20s}}, own, since, std::nullopt)->incident_id,
            "same-time");
}

class Search : public ::testing::Test {
 protected:
  // Must stay the first member: home, logs and queue are built from it in declaration order.
  testkit::TempDir dir{"native-crash"};
  std::filesystem::path home = dir / "home";
  std::filesystem::path logs = dir / "logs";
  diagnostics::DiagnosticQueue queue{logs / "diagnostic-queue.jsonl"};
  // Stands for the start of the previous run. An hour back leaves room for crash files some
  // minutes after it that still lie in the past.
  const Time mark = std::chrono::system_clock::now() - std::chrono::hours(1);
  log::ScopedCapture capture;

  // Writes a crash file and sets its modification time, which the search goes by. A name used
  // twice replaces the earlier file.
  void crash_file(const std::string& name, const std::string& text, Time modified) {
    auto path = dir.write("home/Library/Logs/DiagnosticReports/" + name, text);
    // utime takes whole seconds, so a fraction is cut off; the tests stay minutes away from the
    // mark, where this cannot matter.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch()).count();
    utimbuf times{static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  // Passes own in, because the test executable has no image identifier that could match a crash
  // file.
  std::expected<std::string, NoRecord> search() { return report_previous_crash_as(own, queue, build, mark, logs, home); }
  std::vector<std::string> lines() const { return capture->messages("tesk_lib::native_crash"); }
};

TEST_F(Search, ACrashIsQueuedOnceAndItsIdKept) {
  EXPECT_EQ(search().error(), NoRecord{NoRecord::Kind::NotFound});  // no crash folder at all
  EXPECT_EQ(lines(), std::vector<std::string>{"diagnostic: no native crash record: not_found"});
  // A missing folder is an ordinary result and is logged as Info; a folder that cannot be listed
  // gets Warn further down.
  EXPECT_EQ(capture->lines().back().level, log::Level::Info);

  crash_file("tesk-2026-12-31-050000.ips", ips(header("INC-1"), body()), mark + std::chrono::minutes(5));
  // Later than INC-1, so it would win if the extension were compared without regard to case.
  crash_file("tesk-2026-12-31-050000.IPS", ips(header("INC-upper"), body()), mark + std::chrono::minutes(9));
  // Modified before the mark, so it belongs to an earlier run.
  crash_file("old.ips", ips(header("INC-0"), body()), mark - std::chrono::minutes(5));
  ASSERT_EQ(search().value_or("none"), "INC-1");
  EXPECT_EQ(lines().back(), "diagnostic: native crash record queued");
  // The id is written next to the queue, where the next search reads it to recognise this crash.
  EXPECT_EQ(dir.read("logs/native-crash-sent"), "INC-1");
  auto queued = diagnostics::DiagnosticQueue::read(logs / "diagnostic-queue.jsonl");
  ASSERT_EQ(queued->entries.size(), 1u);
  EXPECT_EQ(queued->entries[0].report.module_offset, "0x1234");
  EXPECT_EQ(queued->entries[0].report.crashed_app_version, "0.1.17");

  // The next start finds the same crash: already sent.
  EXPECT_EQ(search().error(), NoRecord{NoRecord::Kind::AlreadySent});
  EXPECT_EQ(lines().back(), "diagnostic: no native crash record: already_sent");
  // A sent-id file of 67 bytes is not read: the crash is queued again (Seen
  // in this run's queue counts as queued).
  dir.write("logs/native-crash-sent", std::string(67, 'A'));
  EXPECT_EQ(search().value_or("none"), "INC-1");

  // A crash report folder that cannot be listed.
  std::filesystem::remove_all(home / "Library/Logs/DiagnosticReports");
  // With a plain file in the folder's place, listing fails in another way than for a missing
  // folder.
  dir.write("home/Library/Logs/DiagnosticReports", "a file, not a folder");
  EXPECT_EQ(search().error().kind, NoRecord::Kind::UnreadableReports);
  // Only the start is compared, since the line goes on after the reason.
  EXPECT_TRUE(lines().back().starts_with("diagnostic: no native crash record: unreadable_reports ")) << lines().back();
  EXPECT_EQ(capture->lines().back().level, log::Level::Warn);
}

TEST_F(Search, ASentIdThatCannotBeWrittenLeavesTheOneBefore) {
  const auto sent = logs / "native-crash-sent";
  write_sent(sent, "INC-1");
  {
    // The limiter lives only in this block, so it is gone before the results are read.
    testkit::DiskFullAfter full(3);
    write_sent(sent, "INC-22222");
  }
  // A failed write is only logged; the caller gets no error.
  EXPECT_EQ(lines(), std::vector<std::string>{"diagnostic: the native crash sent was not written: FileTooLarge"});
  // The old id is intact, with no part of the new one in it, so INC-1 would still be recognised as
  // sent.
  EXPECT_EQ(dir.read("logs/native-crash-sent"), "INC-1");
  EXPECT_EQ(read_sent(sent), std::optional<std::string>("INC-1"));
}

TEST_F(Search, UnreadableFieldsAFullQueueAndTheMissingPieces) {
  json b = body();
  b["exception"]["type"] = "EXC_";
  crash_file("a.ips", ips(header("INC-2"), b), mark + std::chrono::minutes(1));
  // The crash is found and chosen; it fails only later, when its exception type cannot be used.
  EXPECT_EQ(search().error(), NoRecord{NoRecord::Kind::UnreadableFields});

  // The same name replaces INC-2, so INC-3 is the only candidate.
  crash_file("a.ips", ips(header("INC-3"), body()), mark + std::chrono::minutes(1));
  // Fifty reports are accepted and fill the queue, so the crash report after them is refused.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(queue.enqueue_at(build.window_error("E" + std::to_string(i), std::nullopt, std::nullopt), 1),
              diagnostics::EnqueueOutcome::Queued);
  }
  EXPECT_EQ(search().error(), NoRecord{NoRecord::Kind::NotQueued});
  EXPECT_EQ(lines().back(), "diagnostic: no native crash record: not_queued");
  // The id is kept only once the crash is queued; otherwise the next start would take it for sent
  // and the crash would be lost.
  EXPECT_FALSE(std::filesystem::exists(logs / "native-crash-sent"));

  // Without a start time the search cannot tell which crashes belong to the previous run, so it
  // gives up even with a matching file present.
  EXPECT_EQ(report_previous_crash_as(own, queue, build, std::nullopt, logs, home).error(),
            NoRecord{NoRecord::Kind::NoStart});
  // The live search on this machine: the executable has no image identifier.
  EXPECT_EQ(report_previous_crash(queue, build, mark, logs, home).error(), NoRecord{NoRecord::Kind::NoExecutable});
  EXPECT_EQ(lines().back(), "diagnostic: no native crash record: no_executable");
  EXPECT_EQ(capture->lines().back().level, log::Level::Warn);
}

}  // namespace
}  // namespace tesk::native_crash
