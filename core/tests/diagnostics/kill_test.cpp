// A rewrite of the diagnostics queue killed with SIGKILL in a child process
// loses no report and leaves no torn line: the queue is either the old file
// or the new one, whole. The reports a killed rewrite had handled are sent
// again by the next pass (they may reach the service twice).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/src/diagnostics.hpp"
#include "world.hpp"

extern char** environ;

namespace tesk::diagnostics_test {
namespace {

using diagnostics::DiagnosticQueue;
using diagnostics::EnqueueOutcome;

const diagnostics::Build build = *diagnostics::Build::current("0.1.18");

// The child, with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;

  Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all = {TESK_REWRITE_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) kill_now();
    if (out >= 0) ::close(out);
  }
  // The child's next line (blocks until it comes or the child ends).
  std::string line() {
    std::string text;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // SIGKILL, then the status; true when the kill ended it.
  bool kill_now() {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// Every line of the file is whole and readable.
void expect_whole(const std::filesystem::path& path, const std::string& when) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.empty()) return;
  EXPECT_EQ(text.back(), '\n') << when;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_TRUE(diagnostics::Entry::from_line(text.substr(start, end - start)).has_value())
        << when << ": " << text.substr(start, end - start);
    start = end + 1;
  }
}

TEST(Kill, ARewriteKilledBeforeItsRenameLosesNothingAndTheNextPassSendsAgain) {
  World w;
  const auto path = w.dir / "diagnostic-queue.jsonl";
  {
    DiagnosticQueue queue(path);
    for (const char* code : {"A", "B", "C", "D", "E"}) {
      ASSERT_EQ(queue.enqueue_at(build.window_error(code, std::nullopt, std::nullopt), diagnostics::now_ms()),
                EnqueueOutcome::Queued);
    }
  }
  const std::string before = w.dir.read("diagnostic-queue.jsonl");
  Child child({path.string(), "hold", "2"});  // as after a pass that delivered A and B
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(child.line(), "renaming");
  ASSERT_TRUE(child.kill_now());

  // The queue is the old file, whole; the side file is left beside it.
  EXPECT_EQ(w.dir.read("diagnostic-queue.jsonl"), before);
  EXPECT_TRUE(std::filesystem::exists(w.dir / "diagnostic-queue.jsonl.next"));
  expect_whole(path, "after the kill");

  // The next run's pass sends all five, A and B a second time.
  DiagnosticQueue next_run(path);
  w.kit.route("POST", "/diagnostic-reports", testkit::Response{.status = 201});
  w.run(next_run.flush(std::make_shared<diagnostics::ServiceDiagnostics>(w.organization)));
  std::vector<std::string> sent;
  for (const auto& r : w.requests_to("/diagnostic-reports")) sent.push_back(nlohmann::json::parse(r.body)["code"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(w.dir / "diagnostic-queue.jsonl.next"));
}

TEST(Kill, KillsAtAnyMomentOfAppendsAndRewritesLeaveOnlyWholeLines) {
  testkit::TempDir dir{"diagnostics-kill"};
  const auto path = dir / "diagnostic-queue.jsonl";
  {
    DiagnosticQueue queue(path);
    ASSERT_EQ(queue.enqueue_at(build.window_error("Kept", std::nullopt, std::nullopt), 1), EnqueueOutcome::Queued);
  }
  std::mt19937 random(20261231);
  for (int round = 0; round < 20; ++round) {
    Child child({path.string(), "churn"});
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.line(), "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
    ASSERT_TRUE(child.kill_now());
    expect_whole(path, "round " + std::to_string(round));
    // The child removes only what it appended after the one report kept at
    // the head; that report is never lost.
    auto read = DiagnosticQueue::read(path);
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->entries.empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace tesk::diagnostics_test
