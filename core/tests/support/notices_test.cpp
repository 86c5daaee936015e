// One-time notices: the small-screen rule, the service's list and its
// fall-back, the dismissals of a run and of the mark file across a restart,
// and forgetting the person.
#include <sys/stat.h>

#include "../account/account_fixture.hpp"
#include "base/src/log.hpp"
#include "core/src/one_time_notice.hpp"
#include "testkit/temp_dir.hpp"

namespace support_test {
namespace {

using namespace std::chrono_literals;
using account_test::eventually;
using account_test::FakeSignIn;
using tesk::OneTimeNotice;
using tesk::OneTimeNoticeController;
using tesk::ScreenSize;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// Both sides are divided by the scale before the comparison, and falling short on either one is
// enough: 1920 x 760 at scale 1 is wide enough and still small. The limit itself, 1366 x 768, does
// not count as small.
TEST(SmallScreen, Table) {
  struct Row {
    std::uint32_t width, height;
    double scale;
    bool small;
  };
  // Infinity matters because 1000 / inf is 0, which would pass as a tiny screen; a scale of -1
  // gives -1000 and would do the same. The rule therefore has to reject such scales before it
  // compares sizes.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<Row> rows = {
      {2560, 1600, 2, true},    // 1280 x 800
      {2732, 1536, 2, false},   // exactly 1366 x 768
      {2730, 1536, 2, true},    // 1365 wide
      {2732, 1534, 2, true},    // 767 high
      {1366, 768, 1, false},
      {1365, 768, 1, true},
      {1366, 767, 1, true},
      {1367, 769, 1, false},
      {1920, 760, 1, true},
      {1920, 1080, 1, false},
      {1920, 1080, 1.5, true},  // 1280 x 720
      {2049, 1152, 1.5, false}, // 1366 x 768
      {2048, 1152, 1.5, true},  // 1365.33 wide
      {1000, 600, 0, false},    // no usable scale: never small
      {1000, 600, -1, false},
      {1000, 600, nan, false},
      {1000, 600, inf, false},
      {0, 0, 1, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tesk::small_screen({r.width, r.height, r.scale}), r.small)
        << r.width << "x" << r.height << "@" << r.scale;
  }
}

// Gives the same screen on every call; an empty optional plays the machine on which no monitor was
// found.
class FixedScreen final : public tesk::OpeningScreen {
 public:
  explicit FixedScreen(std::optional<ScreenSize> s) : screen_(s) {}
  tesk::Async<std::optional<ScreenSize>> screen() override { co_return screen_; }

 private:
  std::optional<ScreenSize> screen_;
};

// A mark held in memory. Its answer is fixed at construction and write_done does not change it, so
// a notice that disappears after a dismissal was hidden by the controller's own memory, not by a
// second look at the mark.
class CountingMark final : public tesk::StepMark {
 public:
  // False means not dismissed yet, true means dismissed in an earlier run, and an error stands for
  // a mark that could not be read.
  explicit CountingMark(std::expected<bool, std::string> answer = false) : answer_(std::move(answer)) {}
  std::expected<bool, std::string> read() override {
    ++reads;
    return answer_;
  }
  std::expected<void, std::string> write_done() override {
    ++writes;
    return {};
  }
  // Atomic because the controller's coroutines may raise the counts on a thread of the runtime
  // while the test's thread reads them.
  mutable std::atomic<int> reads{0}, writes{0};

 private:
  std::expected<bool, std::string> answer_;
};

// Keeps the order of the list, so a comparison with Texts checks the sorting as well as the
// contents, and a failure prints names instead of enum values.
std::vector<std::string> texts(const std::vector<OneTimeNotice>& list) {
  std::vector<std::string> out;
  for (auto n : list) out.emplace_back(tesk::to_text(n));
  return out;
}
using Texts = std::vector<std::string>;

// The organization controller wants a sink, but these tests look at nothing that it publishes.
class NoSink final : public tesk::OrganizationSink {
 public:
  void publish(const tesk::OrganizationState&) override {}
};

// The fields are built in the order of their declaration, and each constructor uses earlier ones:
// the sign-in needs the kit, the organizations need the sign-in and the runtime, the service needs
// the organizations. Moving a field up would hand its constructor something not yet built.
class Notices : public ::testing::Test {
 protected:
  Notices()
      : sign_in(std::make_shared<FakeSignIn>(kit)),
        organizations(sign_in, std::make_shared<NoSink>(), {}, rt.executor()),
        service(std::make_shared<tesk::ServiceOneTimeNotices>(organizations)) {}

  // Each call makes a controller with no dismissals in memory. Two calls over the same mark
  // therefore act as two runs of the program.
  OneTimeNoticeController controller(std::optional<ScreenSize> screen, std::shared_ptr<tesk::StepMark> mark) {
    return OneTimeNoticeController({service, std::make_shared<FixedScreen>(screen), std::move(mark)});
  }
  // The list is pasted into the body as raw JSON, so the caller passes a whole array, brackets and
  // quotes included. A later call replaces the earlier answer.
  void listed(const std::string& list) {
    kit.route("POST", "/one-time-notices", Response{.body = R"({"one_time_notices":)" + list + "}"});
  }
  Texts pending(const OneTimeNoticeController& c) { return texts(rt.block_on(c.pending())); }

  ServiceKit kit;
  tesk::Runtime rt{2};
  std::shared_ptr<FakeSignIn> sign_in;
  tesk::OrganizationController organizations;
  std::shared_ptr<tesk::ServiceOneTimeNotices> service;
  tesk::testkit::TempDir dir{"notices"};
};

// 1280 x 800 after scaling: tall enough, but too narrow. The large one comes to 1920 x 1080.
const ScreenSize small{2560, 1600, 2};
const ScreenSize large{3840, 2160, 2};

// The order is the program's own, neither alphabetical nor the service's: unverifiable_exclusion,
// muted_speech, small_screen, continue_without_documents. The lists here and in the fall-back test
// each show a part of it.
TEST_F(Notices, TheServiceListIsSortedWithoutRepeatsAndTheSmallScreenJoins) {
  listed(R"(["muted_speech","unverifiable_exclusion","muted_speech"])");
  auto mark = std::make_shared<CountingMark>();
  EXPECT_EQ(pending(controller(small, mark)), (Texts{"unverifiable_exclusion", "muted_speech", "small_screen"}));
  EXPECT_EQ(mark->reads, 1);
  listed(R"(["continue_without_documents","unverifiable_exclusion"])");
  EXPECT_EQ(pending(controller(large, mark)), (Texts{"unverifiable_exclusion", "continue_without_documents"}));
  EXPECT_EQ(mark->reads, 1);  // a large screen never reads the mark

  // The request: the connection declaration, under the service origin.
  const auto requests = kit.requests();
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/one-time-notices");
  EXPECT_EQ(requests.back().body, R"({"contract_version":6,"platform":"macos"})");
}

TEST_F(Notices, WithoutAMonitorOrAUsableScaleTheMarkIsNotRead) {
  listed("[]");
  auto mark = std::make_shared<CountingMark>();
  EXPECT_EQ(pending(controller(std::nullopt, mark)), Texts{});
  // 800 x 600 would be small at scale 1, so the zero scale alone keeps the notice away.
  EXPECT_EQ(pending(controller(ScreenSize{800, 600, 0}, mark)), Texts{});
  EXPECT_EQ(mark->reads, 0);
  // A mark that cannot be read shows the notice rather than lose it.
  tesk::log::ScopedCapture log;
  EXPECT_EQ(pending(controller(small, std::make_shared<CountingMark>(std::unexpected(std::string("PermissionDenied"))))),
            Texts{"small_screen"});
  EXPECT_TRUE(log->contains("one-time notices: the minimum screen's mark was not read: PermissionDenied"));
  EXPECT_EQ(pending(controller(small, std::make_shared<CountingMark>(true))), Texts{});
}

// Only status 200 with a well-formed list of the service's own notices is accepted. Otherwise the
// service's part becomes continue_without_documents alone, while the small-screen rule goes on
// working by itself.
TEST_F(Notices, AFailedServiceReadFallsBackToContinueWithoutDocuments) {
  struct Row {
    Response answer;
    std::string logged;
  };
  // A valid body does not rescue a 201, and small_screen is refused in the service's list because
  // that notice is decided locally. Text after the JSON also spoils it. A body cut short counts as
  // Unreachable, like a 503, and a 403 gets its own name only for the contract version reason.
  const std::vector<Row> rows = {
      {Response{.status = 201, .body = R"({"one_time_notices":[]})"}, "Failed"},
      {Response{.status = 404}, "Failed"},
      {Response{.status = 200, .body = R"({"one_time_notices":["small_screen"]})"}, "Failed"},
      {Response{.status = 200, .body = R"({"one_time_notices":[]} x)"}, "Failed"},
      {Response{.status = 200, .body = R"({"one_time_notices":["muted_speech"]})", .cut_after = 5}, "Unreachable"},
      {Response{.status = 503}, "Unreachable"},
      {Response{.status = 403, .body = R"({"reason":"contract_version_outside_window"})"}, "OutsideWindow"},
      {Response{.status = 403, .body = R"({"reason":"suspended"})"}, "Failed"},
      {Response{.status = 403}, "Failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.status);
    kit.route("POST", "/one-time-notices", row.answer);
    // A new capture for each row, so that a line logged by an earlier row cannot satisfy this one.
    tesk::log::ScopedCapture log;
    EXPECT_EQ(pending(controller(small, std::make_shared<CountingMark>())),
              (Texts{"small_screen", "continue_without_documents"}));
    EXPECT_TRUE(log->contains("one-time notices: the service's were not read: " + row.logged)) << row.logged;
  }
  kit.route("POST", "/one-time-notices", Response{.status = 500});
  auto c = controller(large, std::make_shared<CountingMark>());
  // Dismissals are taken out after the fall-back is put in, so a failing service cannot bring a
  // dismissed notice back.
  rt.block_on(c.dismiss(OneTimeNotice::ContinueWithoutDocuments));
  EXPECT_EQ(pending(c), Texts{});
}

TEST_F(Notices, DismissalsOfTheRunAndForgettingThePerson) {
  listed(R"(["muted_speech","unverifiable_exclusion"])");
  kit.route("POST", "/one-time-notices/dismissals", Response{.status = 204});
  auto mark = std::make_shared<CountingMark>();
  auto c = controller(small, mark);
  rt.block_on(c.dismiss(OneTimeNotice::MutedSpeech));
  rt.block_on(c.dismiss(OneTimeNotice::SmallScreen));
  // One write for two dismissals: muted_speech went to the service and left the mark alone.
  EXPECT_EQ(mark->writes, 1);
  // The service still lists it; this run hides it anyway.
  EXPECT_EQ(pending(c), Texts{"unverifiable_exclusion"});
  std::vector<std::string> bodies;
  for (const auto& r : kit.requests()) {
    // Reading the pending list is a POST too, so the dismissals are picked out by path. The
    // small-screen one must not be among them.
    if (r.path == "/one-time-notices/dismissals") bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, Texts{R"({"one_time_notice":"muted_speech"})"});

  // Drops the person's dismissals, so muted_speech returns. The small-screen one stays in force,
  // although this mark still answers false, because it concerns the machine and not the person.
  c.forget_person();
  EXPECT_EQ(pending(c), (Texts{"unverifiable_exclusion", "muted_speech"}));
}

TEST_F(Notices, ADismissalTheServiceCouldNotKeepStaysHiddenForTheRun) {
  listed(R"(["muted_speech"])");
  kit.route("POST", "/one-time-notices/dismissals", Response{.status = 503});
  auto c = controller(large, std::make_shared<CountingMark>());
  tesk::log::ScopedCapture log;
  rt.block_on(c.dismiss(OneTimeNotice::MutedSpeech));
  EXPECT_TRUE(log->contains("one-time notices: a dismissal was not kept: Unreachable"));
  kit.route("POST", "/one-time-notices/dismissals", Response{.status = 200});
  rt.block_on(c.dismiss(OneTimeNotice::UnverifiableExclusion));
  EXPECT_TRUE(log->contains("one-time notices: a dismissal was not kept: Failed"));
  EXPECT_EQ(pending(c), Texts{});
}

TEST_F(Notices, TheSmallScreenDismissalOutlivesTheRun) {
  listed("[]");
  const auto path = dir / "data" / "small-screen-notice";  // the folder does not exist yet
  {
    // The block ends the first controller's life, so only the file can carry the dismissal over.
    auto c = controller(small, std::make_shared<tesk::FileStepMark>(path));
    EXPECT_EQ(pending(c), Texts{"small_screen"});
    rt.block_on(c.dismiss(OneTimeNotice::SmallScreen));
  }
  EXPECT_EQ(dir.read("data/small-screen-notice"), "done");
  // The next run.
  EXPECT_EQ(pending(controller(small, std::make_shared<tesk::FileStepMark>(path))), Texts{});
  // A line break after "done" is still done; anything else is not.
  dir.write("data/small-screen-notice", "done\n");
  EXPECT_EQ(pending(controller(small, std::make_shared<tesk::FileStepMark>(path))), Texts{});
  // Contains "done" without being it, so a search for the word inside the text would wrongly pass.
  dir.write("data/small-screen-notice", "undone");
  EXPECT_EQ(pending(controller(small, std::make_shared<tesk::FileStepMark>(path))), Texts{"small_screen"});
}

TEST(FileStepMark, Answers) {
  tesk::testkit::TempDir dir("mark");
  EXPECT_EQ(tesk::FileStepMark(std::nullopt).read().error(), "the app's local data folder is unknown");
  EXPECT_EQ(tesk::FileStepMark(std::nullopt).write_done().error(), "the app's local data folder is unknown");
  // A missing file is the normal state before the first dismissal, so it reads as false and not as
  // an error.
  EXPECT_EQ(tesk::FileStepMark(dir / "none").read(), false);
  dir.write("spaces", " \t done \r\n");
  EXPECT_EQ(tesk::FileStepMark(dir / "spaces").read(), true);
  // The byte 0xFF never occurs in UTF-8. Such a file is reported as an error instead of being
  // taken for "not done".
  dir.write("latin1", "done\xff");
  EXPECT_EQ(tesk::FileStepMark(dir / "latin1").read().error(), "InvalidData");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(tesk::FileStepMark(dir / "folder").read().error(), "IsADirectory");
  EXPECT_EQ(tesk::FileStepMark(dir / "folder").write_done().error(), "IsADirectory");
  // The old text is longer on purpose: writing without truncating would leave "donething longer
  // than done".
  dir.write("old", "something longer than done");
  ASSERT_TRUE(tesk::FileStepMark(dir / "old").write_done().has_value());
  EXPECT_EQ(dir.read("old"), "done");
}

}  // namespace
}  // namespace support_test
