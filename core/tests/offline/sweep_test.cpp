// Holds, the buffer sweep and the deletion of every session folder, on real
// folders with sealed turns and real service requests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "sweep_fixture.hpp"
#include "testkit/without_privilege.hpp"

namespace offline_test {
namespace {

using tesk::buffer::Outcome;

// Each row's answer is given to two folders, one with its deadline ahead and one with it past.
// Three patterns come out: accepted keeps both, a clear no deletes both, and an answer that
// settles nothing keeps a folder only until its deadline.
TEST_F(SweepTest, OutcomeTable) {
  struct Row {
    std::string name;
    Response response;
    bool kept_before_deadline;
    bool kept_after_deadline;
  };
  // The body that breaks off would say false if it were whole. It is cut after 5 bytes, so it must
  // count as unread and not as a no. A 403 differs in the same way: with an empty body it deletes
  // at once, but with a body that does not read it waits for the deadline.
  const std::vector<Row> rows = {
      {"accepted", json_answer(200, R"({"accepts_buffer":true})"), true, true},
      {"not accepted", json_answer(200, R"({"accepts_buffer":false})"), false, false},
      {"another key too", json_answer(200, R"({"accepts_buffer":true,"more":1})"), true, false},
      {"a repeated key", json_answer(200, R"({"accepts_buffer":true,"accepts_buffer":true})"), true, false},
      {"not a boolean", json_answer(200, R"({"accepts_buffer":"yes"})"), true, false},
      {"not json", json_answer(200, "accepts"), true, false},
      {"a body that breaks off", Response{.status = 200, .body = R"({"accepts_buffer":false})", .cut_after = 5},
       true, false},
      {"not found", json_answer(404, ""), false, false},
      {"server error (unreachable)", json_answer(503, ""), true, false},
      {"another status", json_answer(409, ""), true, false},
      {"access removed", json_answer(403, R"({"reason":"access_removed"})"), false, false},
      {"refused", json_answer(403, R"({"reason":"suspended"})"), false, false},
      {"forbidden", json_answer(403, ""), false, false},
      {"a refusal that does not read (failed)", json_answer(403, "{"), true, false},
  };
  std::uint64_t earliest_expected = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i owns ids 2i and 2i+1, so row 3 uses 6 and 7, and no two rows share a folder or a
    // route.
    const std::string ahead = id_of(static_cast<int>(2 * i));
    const std::string past = id_of(static_cast<int>(2 * i + 1));
    // Deadlines fall as i grows: with 14 rows the first gets 14 seconds past the base and the last
    // gets 1 second. Distinct values show which folder the reported deadline came from.
    const std::uint64_t deadline = far_ahead_ms() + 1000 * (rows.size() - i);
    make_folder(ahead, deadline);
    make_folder(past, long_ago_ms());
    answer(ahead, rows[i].response);
    answer(past, rows[i].response);
    if (rows[i].kept_before_deadline) earliest_expected = deadline;  // the later rows' deadlines are earlier
  }
  auto earliest = sweep_once();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Folders are checked only after the single pass, so one row's deletion or failure must not
    // stop the sweep from reaching the others.
    EXPECT_EQ(exists(id_of(static_cast<int>(2 * i))), rows[i].kept_before_deadline) << rows[i].name;
    EXPECT_EQ(exists(id_of(static_cast<int>(2 * i + 1))), rows[i].kept_after_deadline) << rows[i].name;
    EXPECT_EQ(asked(id_of(static_cast<int>(2 * i))), 1u) << rows[i].name;
  }
  // The last row is kept before its deadline, so its value is the one expected. Deleted folders
  // and the accepted one already past its deadline must not contribute.
  EXPECT_EQ(earliest, earliest_expected);
}

// When no token can be had, no request goes out and the service's view stays unknown. Even a
// revoked or signed-out state then deletes nothing early; the deadline alone decides.
TEST_F(SweepTest, RequestFailuresBeforeAnyAnswerKeepUntilTheDeadline) {
  for (auto failure : {account_test::TokenFailure::Unreachable, account_test::TokenFailure::Revoked,
                       account_test::TokenFailure::SignedOut, account_test::TokenFailure::Failed}) {
    sign_in->token_failure = failure;
    // From the second round on, folder 1 is still there from the round before and is written
    // again, while folder 2 was deleted and is made anew.
    make_folder(id_of(1), far_ahead_ms());
    make_folder(id_of(2), long_ago_ms());
    EXPECT_EQ(sweep_once(), far_ahead_ms());
    EXPECT_TRUE(exists(id_of(1)));
    EXPECT_FALSE(exists(id_of(2)));
  }
  // Checked after all four failures, so none of them let a request through.
  EXPECT_TRUE(kit.requests().empty());
}

TEST_F(SweepTest, AcceptedFolderPastItsDeadlineGivesNoDeadline) {
  make_folder(id_of(1), long_ago_ms());
  answer(id_of(1), json_answer(200, R"({"accepts_buffer":true})"));
  EXPECT_EQ(sweep_once(), std::nullopt);  // no timer for a deadline behind us
  EXPECT_TRUE(exists(id_of(1)));
  EXPECT_EQ(sweep_once(), std::nullopt);
  EXPECT_EQ(asked(id_of(1)), 2u);  // asked again at every sweep
}

TEST_F(SweepTest, LeavesWhatIsNotAnUnheldSessionFolder) {
  tesk::log::ScopedCapture logs;
  // Held: never asked, never deleted.
  make_folder(id_of(1), long_ago_ms());
  // The hold lasts as long as this variable, so it has to outlive the sweep below.
  auto held = sweep.hold(id_of(1));
  // A plain file and a link named like a session; a folder with another name.
  fs::create_directories(root);
  tesk::buffer::test::write_text(root / id_of(2), "plain");
  const fs::path elsewhere = root.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  // A real session folder is moved out and only a link with its name is left in the root. Its
  // deadline is past, so a sweep that followed the link would treat it as one to ask about.
  make_folder(id_of(3), long_ago_ms());
  fs::rename(root / id_of(3), elsewhere / id_of(3));
  fs::create_directory_symlink(elsewhere / id_of(3), root / id_of(3));
  fs::create_directories(root / "not-a-session");
  // A folder whose record does not read.
  make_folder(id_of(4), far_ahead_ms());
  // The new record replaces one with a far deadline. With no readable record there is neither an
  // organization to ask nor a deadline to wait for, so the folder goes at once.
  tesk::buffer::test::write_text(root / id_of(4) / "session.json", "{}");
  // A 404 means deletion, so a request sent by mistake would show both in the kit and as a lost
  // folder.
  kit.fallback([](const tesk::testkit::Request&) { return json_answer(404, ""); });

  EXPECT_EQ(sweep_once(), std::nullopt);
  EXPECT_TRUE(kit.requests().empty());
  EXPECT_TRUE(exists(id_of(1)));
  EXPECT_TRUE(fs::is_regular_file(root / id_of(2)));
  EXPECT_TRUE(fs::is_symlink(root / id_of(3)));
  EXPECT_TRUE(fs::exists(elsewhere / id_of(3) / "session.json"));
  EXPECT_TRUE(fs::exists(root / "not-a-session"));
  EXPECT_FALSE(exists(id_of(4)));
  // The whole list is compared, so the entries that were left alone must not have logged anything.
  EXPECT_EQ(logs->messages("tesk_lib::buffer"),
            (std::vector<std::string>{"buffer: the folder of session " + id_of(4) + " has no record that reads",
                                      "buffer: the folder of session " + id_of(4) + " deleted"}));
}

TEST_F(SweepTest, AMissingRootIsSilentAndAnUnreadableOneWarns) {
  tesk::log::ScopedCapture logs;
  // The root does not exist yet, which is the normal state before anything was spilled, so no
  // warning is due.
  EXPECT_EQ(sweep_once(), std::nullopt);
  EXPECT_TRUE(logs->messages("tesk_lib::buffer").empty());
  fs::create_directories(root.parent_path());
  // A plain file in the root's place makes listing fail with an error other than a missing folder,
  // and that one is reported.
  tesk::buffer::test::write_text(root, "a file where the root should be");
  EXPECT_EQ(sweep_once(), std::nullopt);
  EXPECT_EQ(logs->messages("tesk_lib::buffer"),
            std::vector<std::string>{"buffer: the folder was not read: NotADirectory"});
  // The result counts failures, and a root that cannot be listed counts as one.
  EXPECT_EQ(tesk::buffer::remove_all(root), 1u);
}

TEST_F(SweepTest, HoldsCountAndWakeOnlyForAFolderOnDisk) {
  {
    auto first = sweep.hold(id_of(1));
    auto second = sweep.hold(id_of(1));
    EXPECT_EQ(sweep.holds_of(id_of(1)), 2u);
    { auto moved = std::move(second); }
    // The moved hold released once, and the emptied "second" must not release again when its scope
    // ends. The count therefore goes 2, 1, 0.
    EXPECT_EQ(sweep.holds_of(id_of(1)), 1u);
    // No folder: releasing wakes nothing.
    EXPECT_FALSE(sweep.wake_pending());
  }
  EXPECT_EQ(sweep.holds_of(id_of(1)), 0u);
  EXPECT_FALSE(sweep.wake_pending());

  make_folder(id_of(2), far_ahead_ms());
  { auto held = sweep.hold(id_of(2)); }
  // Nothing runs the sweep loop here to take the wake-up, so it is still pending and can be seen.
  EXPECT_TRUE(sweep.wake_pending());
}

// The order matters: the request is already out when the hold is taken, so checking holds only
// before asking would delete a session in use. The sweep has to look again once the answer is in.
TEST_F(SweepTest, AHoldTakenWhileTheServiceAnswersKeepsTheFolder) {
  make_folder(id_of(1), far_ahead_ms());
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  kit.route("GET", buffer_path(id_of(1)), [&](const tesk::testkit::Request&) {
    std::unique_lock lock(mutex);
    // The answer waits here until the hold exists. The time limit keeps a failing test from
    // hanging for ever.
    cv.wait_for(lock, 20s, [&] { return go; });
    return json_answer(404, "");
  });
  auto task = tesk::spawn(rt.executor(), sweep.sweep());
  // A request that has arrived proves the sweep found the folder unheld and went on to ask.
  ASSERT_TRUE(kit.wait_for_requests(1, 20s));
  auto resumed = sweep.hold(id_of(1));
  {
    // The flag changes under the lock, so the handler cannot miss the notification between testing
    // it and going to sleep.
    std::lock_guard lock(mutex);
    go = true;
  }
  cv.notify_all();
  // Joining also keeps the locals captured by the handler alive until the pass is over.
  auto done = rt.block_on(task.join());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(exists(id_of(1)));
}

// Counts the sweep task's waits for a sign-in change: when the count grows,
// the task is back to waiting and whatever the last change started is over.
class CountingFollower final : public tesk::rest::SignInFollower {
 public:
  CountingFollower(std::unique_ptr<tesk::rest::SignInFollower> inner, std::shared_ptr<std::atomic<int>> waits)
      : inner_(std::move(inner)), waits_(std::move(waits)) {}
  bool signed_in_now() override { return inner_->signed_in_now(); }
  tesk::Async<bool> changed() override {
    // Counted at the call itself, before the wait begins, so the number grows as soon as the task
    // asks for the next change.
    ++*waits_;
    return inner_->changed();
  }

 private:
  std::unique_ptr<tesk::rest::SignInFollower> inner_;
  // Shared with the test, because the follower itself is handed over to the running task.
  std::shared_ptr<std::atomic<int>> waits_;
};

TEST_F(SweepTest, RunSweepsAtStartAtEachEntryIntoSignedInAndOnWakeUps) {
  make_folder(id_of(1), far_ahead_ms());
  answer(id_of(1), json_answer(503, ""));  // kept until its far deadline: asked at every sweep
  auto waits = std::make_shared<std::atomic<int>>(0);
  // The steps below move the two counts like this: waits go 1, 2, 3, 4, 5 and requests go 1, 2, 2,
  // 3, 4, with a last request after the watch has closed.
  auto task = tesk::spawn(rt.executor(), sweep.run(std::make_unique<CountingFollower>(sign_in->follow(), waits)));
  // Waiting for the exact count comes before each look at the requests. Without it, the check
  // could run before the sweep had started or finished.
  auto settled = [&](int w) { return account_test::eventually([&] { return waits->load() == w; }); };
  ASSERT_TRUE(settled(1));
  EXPECT_EQ(asked(id_of(1)), 1u);

  sign_in->set_signed_in(true);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(asked(id_of(1)), 2u);
  // Leaving "signed_in" sweeps nothing; a second entry does.
  sign_in->set_signed_in(false);
  // The task saw the sign-out and went back to waiting, so the unchanged request count below means
  // no sweep, not one that is still to come.
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(asked(id_of(1)), 2u);
  sign_in->set_signed_in(true);
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(asked(id_of(1)), 3u);

  // A hold released on a folder that exists wakes the sweep.
  { auto held = sweep.hold(id_of(1)); }
  // A wake-up ends the current wait as well, so the loop asks for the next change once more.
  ASSERT_TRUE(settled(5));
  EXPECT_EQ(asked(id_of(1)), 4u);
  // The watch closing ends nothing: wake-ups still sweep.
  sign_in->close_watch();
  sweep.wake();
  // The wait count no longer grows after the watch closed, so this step has to watch the requests
  // instead.
  ASSERT_TRUE(account_test::eventually([&] { return asked(id_of(1)) == 5; }));
  EXPECT_FALSE(task.is_finished());
  task.stop();
  auto joined = rt.block_on(task.join());
  // A stopped task has no result, only an error that says it was stopped.
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().stopped());
  EXPECT_EQ(asked(id_of(1)), 5u);
  EXPECT_EQ(waits->load(), 5);  // the closed watch is never waited for again
}

TEST_F(SweepTest, AFolderThatVanishedMeanwhileCountsAsDeleted) {
  tesk::log::ScopedCapture logs;
  make_folder(id_of(1), far_ahead_ms());
  // While the service answers, the sign-out's deletion takes the folder.
  kit.route("GET", buffer_path(id_of(1)), [&](const tesk::testkit::Request&) {
    // The deletion happens between the sweep's request and its answer. The answer then asks for a
    // folder that is already gone, and finding it missing must not count as a failure.
    EXPECT_EQ(tesk::buffer::remove_all(root), 0u);
    return json_answer(200, R"({"accepts_buffer":false})");
  });
  EXPECT_EQ(sweep_once(), std::nullopt);
  EXPECT_FALSE(exists(id_of(1)));
  // Exactly one line: the sweep reports the folder as deleted, and the deletion inside the handler
  // logs nothing for its own success.
  EXPECT_EQ(logs->messages("tesk_lib::buffer"),
            std::vector<std::string>{"buffer: the folder of session " + id_of(1) + " deleted"});
}

TEST_F(SweepTest, RunSweepsWhenTheEarliestKeptDeadlineComes) {
  // Unreachable: kept until its deadline, which comes soon.
  const std::uint64_t deadline = tesk::buffer::wall_ms_now() + 300;
  // The first sweep runs while the deadline is still ahead and keeps the folder on the 503. The
  // same answer after the deadline deletes it, so only the time makes the difference.
  make_folder(id_of(1), deadline);
  answer(id_of(1), json_answer(503, ""));
  tesk::log::ScopedCapture logs;
  // No sign-in change, hold or wake-up follows, which leaves the timer set from the reported
  // deadline as the only cause of a second sweep.
  auto task = tesk::spawn(rt.executor(), sweep.run(sign_in->follow()));
  const std::string deleted = "buffer: the folder of session " + id_of(1) + " deleted";
  ASSERT_TRUE(account_test::eventually([&] { return logs->contains(deleted); }));
  EXPECT_FALSE(exists(id_of(1)));
  // The folder must not go early, even if the timer and the wall clock differ a little.
  EXPECT_GE(tesk::buffer::wall_ms_now(), deadline);
  EXPECT_GE(asked(id_of(1)), 2u);  // once at start, once when the deadline came
  task.stop();
  (void)rt.block_on(task.join());
}

// Deletion goes into real folders but treats links as plain entries: the links vanish with the
// session folder, and what they point to stays. At the root, a name that looks like a session is
// not enough; the entry must be a real folder.
TEST_F(SweepTest, RemoveAllDeletesSessionFoldersAndNothingElse) {
  tesk::log::ScopedCapture logs;
  make_folder(id_of(1), far_ahead_ms());
  make_folder(id_of(2), far_ahead_ms());
  auto held = sweep.hold(id_of(2));  // holds are not consulted
  // Inside a session folder: a nested folder and a link to a file outside.
  const fs::path outside = root.parent_path() / "outside";
  // Files at two depths show whether the linked folder was emptied even in part.
  fs::create_directories(outside / "deep");
  tesk::buffer::test::write_text(outside / "keep.txt", "keep");
  tesk::buffer::test::write_text(outside / "deep" / "keep.txt", "keep");
  fs::create_directories(root / id_of(1) / "nested" / "more");
  tesk::buffer::test::write_text(root / id_of(1) / "nested" / "more" / "x", "x");
  fs::create_symlink(outside / "keep.txt", root / id_of(1) / "link-to-file");
  fs::create_directory_symlink(outside, root / id_of(1) / "link-to-folder");
  // At the root: a link named like a session folder, a plain file named like
  // one, and a folder with another name.
  fs::create_directory_symlink(outside, root / id_of(3));
  tesk::buffer::test::write_text(root / id_of(4), "plain");
  fs::create_directories(root / "other");

  EXPECT_EQ(tesk::buffer::remove_all(root), 0u);
  EXPECT_FALSE(exists(id_of(1)));
  EXPECT_FALSE(exists(id_of(2)));
  EXPECT_TRUE(fs::is_symlink(root / id_of(3)));
  EXPECT_TRUE(fs::is_regular_file(root / id_of(4)));
  EXPECT_TRUE(fs::is_directory(root / "other"));
  EXPECT_EQ(tesk::buffer::test::read_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(tesk::buffer::test::read_text(outside / "deep" / "keep.txt"), "keep");
  EXPECT_TRUE(logs->messages("tesk_lib::buffer").empty());
  // A missing root is nothing to delete.
  EXPECT_EQ(tesk::buffer::remove_all(root.parent_path() / "missing"), 0u);
}

TEST_F(SweepTest, DeleteTreeRemovesALinkAsALink) {
  const fs::path outside = root.parent_path() / "outside";
  fs::create_directories(outside);
  tesk::buffer::test::write_text(outside / "keep.txt", "keep");
  fs::create_directories(root);
  fs::create_directory_symlink(outside, root / "link");
  EXPECT_TRUE(tesk::buffer::delete_tree(root / "link"));
  // The status is taken without following the link; a check that followed it would describe the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_EQ(tesk::buffer::test::read_text(outside / "keep.txt"), "keep");
  auto missing = tesk::buffer::delete_tree(root / "missing");
  ASSERT_FALSE(missing);
  // A missing path is an error with its own kind, so a caller can tell it from a real failure.
  EXPECT_EQ(missing.error().kind, tesk::buffer::IoKind::NotFound);
}

TEST_F(SweepTest, FailedDeletionsAreCountedAndWarned) {
  tesk::log::ScopedCapture logs;
  make_folder(id_of(1), long_ago_ms());
  answer(id_of(1), json_answer(404, ""));
  ::chmod((root / id_of(1)).c_str(), 0500);
  // Mode 0500 still lets the folder be listed and its record read, but nothing inside can be
  // removed. The mode does not bind root, so the privilege has to go before the sweep.
  tesk::testkit::WithoutPrivilege unprivileged(root.parent_path());  // root too
  // The folder stays but its deadline is past, so there is no time to report.
  EXPECT_EQ(sweep_once(), std::nullopt);
  EXPECT_TRUE(exists(id_of(1)));
  EXPECT_TRUE(logs->contains("buffer: the folder of session " + id_of(1) + " was not deleted: PermissionDenied"));
  // The same folder fails again here. This path returns the count and logs without the session id,
  // while the sweep names the session.
  EXPECT_EQ(tesk::buffer::remove_all(root), 1u);
  EXPECT_TRUE(logs->contains("buffer: a session's folder was not deleted: PermissionDenied"));
  ::chmod((root / id_of(1)).c_str(), 0700);
}

// There are three results: yes, no, and nothing for a body that does not read. Mixing up the last
// two would be costly, since a no deletes the folder at once and an unread body waits for the
// deadline.
TEST(BufferAnswer, ReadsStrictly) {
  EXPECT_EQ(tesk::buffer::accepts_buffer(R"({"accepts_buffer":true})"), true);
  EXPECT_EQ(tesk::buffer::accepts_buffer(R"({"accepts_buffer":false})"), false);
  // Whitespace that JSON allows is accepted; strictness concerns the content.
  EXPECT_EQ(tesk::buffer::accepts_buffer(R"( {"accepts_buffer" : false} )"), false);
  // The only form that reads is one object with exactly this key, in this case, and a boolean,
  // with nothing after it.
  for (const char* bad : {"", "{}", "[]", "true", R"({"accepts_buffer":1})", R"({"accepts_buffer":null})",
                          R"({"accepts_buffer":true,"x":null})", R"({"accepts_buffer":true} x)",
                          R"({"Accepts_buffer":true})"}) {
    EXPECT_EQ(tesk::buffer::accepts_buffer(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace offline_test
