// The log uploader: how queued lines become batches (count, session mark and
// size bounds, at most ten a flush), expiry, what each answer does to a
// batch, the service's routes, and the loop's triggers.
#include <mutex>
#include <gtest/gtest.h>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/log_upload.hpp"
#include "world.hpp"

namespace tesk::diagnostics_test {
namespace {

using diagnostics::Delivery;
using log_upload::FlushTally;
using log_upload::LogBatch;
using log_upload::LogQueue;
using log_upload::QueuedLine;
using log_upload::SessionMark;
using testkit::Response;

const diagnostics::Build build = *diagnostics::Build::current("0.1.18");
const std::uint64_t now = 1'800'000'000'000;

// A line whose JSON in a body ({"at_ms","level","target","text"}) is exactly
// `size` bytes.
QueuedLine line_of(std::size_t size, std::optional<SessionMark> mark = SessionMark{"o1", "s1"},
                   std::uint64_t at_ms = now - 1000) {
  QueuedLine line;
  line.at_ms = at_ms;
  line.level = log_upload::AppLogLevel::Info;
  line.target = "tesk_lib::session";
  nlohmann::ordered_json j{{"at_ms", at_ms}, {"level", "info"}, {"target", line.target}, {"text", ""}};
  const std::size_t bare = j.dump().size();
  line.text = std::string(size > bare ? size - bare : 0, 'x');
  if (mark) {
    line.organization_id = mark->organization_id;
    line.session_id = mark->session_id;
  }
  return line;
}

class Recording final : public log_upload::LogDestination {
 public:
  explicit Recording(std::vector<Delivery> answers = {}) : answers_(std::move(answers)) {}
  Async<Delivery> send(const LogBatch& batch) override {
    std::lock_guard lock(mutex_);
    sizes.push_back(batch.body.lines.size());
    marks.push_back(batch.mark);
    Delivery answer = Delivery::Delivered;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.erase(answers_.begin());
    }
    co_return answer;
  }
  // The uploader sends from the runtime's threads while the test reads.
  std::vector<std::size_t> sent_sizes() const {
    std::lock_guard lock(mutex_);
    return sizes;
  }
  std::vector<std::size_t> sizes;
  std::vector<std::optional<SessionMark>> marks;

 private:
  mutable std::mutex mutex_;
  std::vector<Delivery> answers_;
};

class Uploader : public ::testing::Test {
 protected:
  World w;
  std::filesystem::path path = w.dir / "log-queue.jsonl";
  log::ScopedCapture capture;

  std::shared_ptr<LogQueue> fill(const std::vector<QueuedLine>& lines, std::uint64_t notify_at = 200) {
    std::filesystem::remove(path);
    auto queue = std::make_shared<LogQueue>(path, LogQueue::default_cap, notify_at);
    for (const auto& l : lines) queue->add(l);
    return queue;
  }
  std::size_t left() const {
    auto read = LogQueue::read(path);
    return read ? read->lines.size() : 0;
  }
  std::vector<std::string> warnings() const { return capture->messages("tesk_lib::log_upload"); }
};

TEST_F(Uploader, BatchesByCountMarkAndSize) {
  const SessionMark a{"o1", "s1"};
  const SessionMark other{"o1", "s2"};
  auto many = [](std::size_t n, std::size_t size, std::optional<SessionMark> mark) {
    return std::vector<QueuedLine>(n, line_of(size, mark));
  };
  auto join = [](std::vector<std::vector<QueuedLine>> parts) {
    std::vector<QueuedLine> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<QueuedLine> lines;
    std::vector<std::size_t> batches;
    std::size_t left;
  };
  const Case cases[] = {
      {"450 lines of one mark", many(450, 100, a), {200, 200, 50}, 0},
      {"ten batches a flush", many(2500, 100, a), std::vector<std::size_t>(10, 200), 500},
      {"marks A A none A", join({many(2, 100, a), many(1, 100, std::nullopt), many(1, 100, a)}), {2, 1, 1}, 0},
      {"another session", join({many(3, 100, a), many(2, 100, other)}), {3, 2}, 0},
      // 74 bytes of an empty body, then 61 lines of 1,000 bytes and 60 commas: 61,134.
      {"the size bound", many(130, 1000, a), {61, 61, 8}, 0},
      {"a line over the bound goes alone", join({many(1, 100, a), many(1, 70'000, a), many(2, 100, a)}), {1, 1, 2}, 0},
      // 61,440 exactly fits: 74 + 30,683 + 30,682 + 1.
      {"exactly at the bound", join({many(1, 30'683, a), many(1, 30'682, a), many(1, 10, a)}), {2, 1}, 0},
  };
  for (const auto& k : cases) {
    auto queue = fill(k.lines);
    Recording destination;
    auto tally = w.run(log_upload::flush_at(*queue, destination, build, now));
    EXPECT_EQ(destination.sizes, k.batches) << k.what;
    EXPECT_EQ(left(), k.left) << k.what;
    EXPECT_EQ(queue->pending(), k.left) << k.what;
    EXPECT_EQ(tally.batches, k.batches.size()) << k.what;
  }
}

TEST_F(Uploader, AnswersAndExpiry) {
  const std::uint64_t eight_days_ago = now - 8ull * 86'400'000;
  std::vector<QueuedLine> lines = {line_of(100, std::nullopt, eight_days_ago), line_of(100, std::nullopt, eight_days_ago)};
  for (int i = 0; i < 3; ++i) lines.push_back(line_of(100, SessionMark{"o1", "s" + std::to_string(i)}));

  // Rejected discards the batch and the next one goes in the same flush;
  // Later keeps that batch and every line after it.
  auto queue = fill(lines);
  Recording destination({Delivery::Rejected, Delivery::Later});
  auto tally = w.run(log_upload::flush_at(*queue, destination, build, now));
  EXPECT_EQ(destination.sizes, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(tally.expired, 2u);
  EXPECT_EQ(tally.discarded, 1u);
  EXPECT_TRUE(tally.held);
  EXPECT_EQ(left(), 2u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"log upload: lines discarded: 1", "log upload: lines expired: 2"}));

  // Signed out, a flush only lets lines expire.
  capture->clear();
  queue = fill(lines);
  log_upload::Holding holding;
  tally = w.run(log_upload::flush_at(*queue, holding, build, now));
  EXPECT_EQ(left(), 3u);
  EXPECT_EQ(warnings(), std::vector<std::string>{"log upload: lines expired: 2"});

  // Lines out of shape leave with the next rewrite, also when nothing is sent.
  capture->clear();
  w.dir.write("log-queue.jsonl", "{torn\n" + *line_of(100).to_json() + "\n");
  queue = std::make_shared<LogQueue>(path);
  tally = w.run(log_upload::flush_at(*queue, holding, build, now));
  EXPECT_EQ(tally.out_of_shape, 1u);
  EXPECT_EQ(w.dir.read("log-queue.jsonl"), *line_of(100).to_json() + "\n");
  EXPECT_EQ(warnings(), std::vector<std::string>{"log upload: the queue had lines out of shape, left out: 1"});
}

TEST_F(Uploader, TheServiceRoutesAndItsAnswers) {
  auto service = std::make_shared<log_upload::ServiceLogs>(w.organization);
  std::vector<QueuedLine> lines = {line_of(100, SessionMark{"o1", "s1"}), line_of(100, SessionMark{"o1", "s2"}),
                                   line_of(100, std::nullopt)};
  struct Case {
    unsigned status;
    std::size_t left;  // of the three
    std::size_t requests;
  };
  // 401 and 429 keep the first batch (and the rest); another 4xx discards
  // it and the next batch goes; a 5xx keeps it.
  const Case cases[] = {{401, 3, 1}, {429, 3, 1}, {404, 1, 2}, {400, 1, 2}, {503, 3, 1}};
  for (const auto& k : cases) {
    auto queue = fill(lines);
    const auto before = w.kit.requests().size();
    w.kit.route("POST", "/organizations/o1/sessions/s1/app-logs", Response{.status = k.status});
    w.kit.route("POST", "/organizations/o1/sessions/s2/app-logs", Response{.status = 201});
    (void)w.run(log_upload::flush_at(*queue, *service, build, now));
    EXPECT_EQ(left(), k.left) << k.status;  // without a chosen organization, the unmarked line waits
    EXPECT_EQ(w.kit.requests().size() - before, k.requests) << k.status;
  }
  const auto sent = w.requests_to("/organizations/o1/sessions/s2/app-logs");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"app_version":"0.1.18","environment":"prd","lines":[{"at_ms":)" +
                              std::to_string(now - 1000) + R"(,"level":"info","target":"tesk_lib::session","text":")" +
                              line_of(100).text + R"("}],"platform":"macos"})");

  // The unmarked line goes to the chosen organization.
  ASSERT_TRUE(w.choose_organization());
  w.kit.route("POST", "/organizations/o1/app-logs", Response{.status = 200});
  auto queue = fill({line_of(100, std::nullopt)});
  (void)w.run(log_upload::flush_at(*queue, *service, build, now));
  EXPECT_EQ(w.requests_to("/organizations/o1/app-logs").size(), 1u);
  EXPECT_EQ(left(), 0u);
}

TEST_F(Uploader, TheLoopUploadsAtSignInWhenEnoughLinesWaitAndOnlyExpiresWhileSignedOut) {
  auto [states_tx, states_rx] = watch(SignInState::signed_out(SignedOutReason::SignInFailed));
  auto destination = std::make_shared<Recording>();
  const std::uint64_t old = diagnostics::now_ms() - 8ull * 86'400'000;
  auto queue = fill({line_of(100, std::nullopt, old), line_of(100, SessionMark{"o1", "s1"}, diagnostics::now_ms())}, 3);
  // A short period: the signed-out ticks only let the old line expire.
  log_upload::LogUpload upload(build, queue, destination, std::chrono::milliseconds(20));
  auto task = spawn(w.runtime.executor(), upload.run(states_rx));
  ASSERT_TRUE(eventually([&] { return left() == 1; }));
  EXPECT_TRUE(destination->sent_sizes().empty());

  states_tx.send(SignInState::signed_in());  // the step into signed in uploads at once
  ASSERT_TRUE(eventually([&] { return left() == 0; }));
  EXPECT_EQ(destination->sent_sizes().front(), 1u);
  task.stop();
  (void)w.run(task.join());

  // Enough lines waiting wake the uploader at once (a period that never ticks here).
  queue->add(line_of(100, SessionMark{"o1", "s1"}, diagnostics::now_ms()));
  log_upload::LogUpload slow(build, queue, destination, std::chrono::hours(1));
  auto [in_tx, in_rx] = watch(SignInState::signed_in());
  auto again = spawn(w.runtime.executor(), slow.run(in_rx));
  ASSERT_TRUE(eventually([&] { return destination->sent_sizes().size() == 2; }));  // the first look: signed in
  for (int i = 0; i < 3; ++i) queue->add(line_of(100, SessionMark{"o1", "s1"}, diagnostics::now_ms()));
  ASSERT_TRUE(eventually([&] { return destination->sent_sizes().size() == 3 && left() == 0; }));
  EXPECT_EQ(destination->sent_sizes().back(), 3u);
  again.stop();
  (void)w.run(again.join());
  (void)in_tx;
}

}  // namespace
}  // namespace tesk::diagnostics_test
