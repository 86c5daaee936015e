// The diagnostics flush against the loopback service: one POST
// "diagnostic-reports" per report in file order, the status codes that drop
// or keep a report, expiry at the exact bound, and the flusher's loop that
// follows the sign-in state and the queue's notification.
#include <gtest/gtest.h>

#include "base/src/task.hpp"
#include "core/src/diagnostics.hpp"
#include "world.hpp"

namespace tesk::diagnostics_test {
namespace {

using diagnostics::Build;
using diagnostics::DiagnosticFlush;
using diagnostics::DiagnosticQueue;
using diagnostics::EnqueueOutcome;
using diagnostics::ServiceDiagnostics;
using testkit::Request;
using testkit::Response;

const Build build = *Build::current("0.1.18");

diagnostics::DiagnosticReport error(std::string code) { return build.window_error(code, std::nullopt, std::nullopt); }

class Flush : public ::testing::Test {
 protected:
  World w;
  std::filesystem::path path = w.dir / "diagnostic-queue.jsonl";
  std::shared_ptr<DiagnosticQueue> queue = std::make_shared<DiagnosticQueue>(path);
  std::shared_ptr<ServiceDiagnostics> service = std::make_shared<ServiceDiagnostics>(w.organization);

  // The codes of the reports the service received, in order.
  std::vector<std::string> sent_codes() const {
    std::vector<std::string> out;
    for (const auto& r : w.requests_to("/diagnostic-reports")) {
      auto body = nlohmann::json::parse(r.body);
      out.push_back(body.value("code", body.value("report_type", std::string("?"))));
    }
    return out;
  }
  std::vector<std::string> queued_codes() const {
    std::vector<std::string> out;
    auto read = DiagnosticQueue::read(path);
    if (read) {
      for (const auto& e : read->entries) out.push_back(e.report.code.value_or("?"));
    }
    return out;
  }
};

TEST_F(Flush, EachStatusDropsOrKeepsTheReport) {
  struct Case {
    unsigned status;
    bool leaves;
  };
  const Case cases[] = {{200, true},  {201, true},  {204, true},  {400, true},  {404, true},  {413, true},
                        {429, true},  {401, false}, {409, false}, {403, false}, {500, false}, {503, false}};
  for (const auto& k : cases) {
    const std::string code = "Status" + std::to_string(k.status);
    w.kit.route("POST", "/diagnostic-reports", Response{.status = k.status});
    ASSERT_EQ(queue->enqueue_at(error(code), diagnostics::now_ms()), EnqueueOutcome::Queued);
    w.run(queue->flush(service));
    EXPECT_EQ(queued_codes().empty(), k.leaves) << k.status;
    // Leave the next case an empty queue.
    w.kit.route("POST", "/diagnostic-reports", Response{.status = 200});
    w.run(queue->flush(service));
    ASSERT_TRUE(queued_codes().empty());
  }
  // The request: POST with the report's JSON and a fresh identity token.
  const auto requests = w.requests_to("/diagnostic-reports");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body,
            R"({"app_version":"0.1.18","code":"Status200","environment":"prd","platform":"macos","report_type":"window_error"})");
  EXPECT_TRUE(requests[0].header("authorization").value_or("").starts_with("Bearer token-"));
  // Every handled report is gone: the file with it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Flush, AFailureInTheMiddleKeepsItAndEveryReportAfterIt) {
  for (const char* code : {"A", "B", "C"}) ASSERT_EQ(queue->enqueue_at(error(code), diagnostics::now_ms()), EnqueueOutcome::Queued);
  w.kit.route("POST", "/diagnostic-reports", [](const Request& r) {
    return Response{.status = r.body.find("\"B\"") != std::string::npos ? 500u : 200u};
  });
  w.run(queue->flush(service));
  EXPECT_EQ(sent_codes(), (std::vector<std::string>{"A", "B"}));  // nothing after the failure
  EXPECT_EQ(queued_codes(), (std::vector<std::string>{"B", "C"}));
}

TEST_F(Flush, AReportExpiresOneMillisecondAfterSevenDays) {
  const std::uint64_t now = 1'800'000'000'000;
  ASSERT_EQ(queue->enqueue_at(error("Old"), now - 604'800'001), EnqueueOutcome::Queued);
  ASSERT_EQ(queue->enqueue_at(error("Bound"), now - 604'800'000), EnqueueOutcome::Queued);
  ASSERT_EQ(queue->enqueue_at(error("Future"), now + 5), EnqueueOutcome::Queued);  // a clock set back: age 0
  w.kit.route("POST", "/diagnostic-reports", Response{.status = 200});
  w.run(queue->flush_at(service, now));
  EXPECT_EQ(sent_codes(), (std::vector<std::string>{"Bound", "Future"}));
  EXPECT_TRUE(queued_codes().empty());

  // An expired report behind one that must wait stays with it.
  ASSERT_EQ(queue->enqueue_at(error("Waits"), now), EnqueueOutcome::Queued);
  ASSERT_EQ(queue->enqueue_at(error("Older"), now - 700'000'000), EnqueueOutcome::Queued);
  w.kit.route("POST", "/diagnostic-reports", Response{.status = 503});
  w.run(queue->flush_at(service, now));
  EXPECT_EQ(queued_codes(), (std::vector<std::string>{"Waits", "Older"}));
}

TEST_F(Flush, AReportQueuedWhileAPassSendsStaysForTheNextPass) {
  ASSERT_EQ(queue->enqueue_at(error("First"), diagnostics::now_ms()), EnqueueOutcome::Queued);
  w.kit.route("POST", "/diagnostic-reports", [&](const Request&) {
    (void)queue->enqueue_at(error("DuringTheSend"), diagnostics::now_ms());
    return Response{.status = 200};
  });
  w.run(queue->flush(service));
  EXPECT_EQ(queued_codes(), (std::vector<std::string>{"DuringTheSend"}));
}

class Loop : public Flush {
 protected:
  Loop() : states(watch(SignInState::checking())) {}
  void start() {
    task = spawn(w.runtime.executor(), DiagnosticFlush(queue, service).run(states.second));
  }
  // Stopped and awaited while the runtime runs: a stop still on its way when
  // the runtime goes would leave the loop waiting on its channels for ever.
  ~Loop() override {
    if (!task) return;
    task->stop();
    (void)w.run(task->join());
  }
  std::pair<WatchSender<SignInState>, WatchReceiver<SignInState>> states;
  std::optional<Task<void>> task;
};

TEST_F(Loop, SignedOutNothingGoesThenEveryReportInOrderAtSignInAndEachNewOneAtOnce) {
  // Each request notes the sign-in state it went out in.
  std::mutex mutex;
  std::vector<SignInState> sent_in;
  w.kit.route("POST", "/diagnostic-reports", [&](const Request&) {
    std::lock_guard lock(mutex);
    sent_in.push_back(states.first.borrow());
    return Response{.status = 201};
  });
  for (const char* code : {"A", "B", "C"}) ASSERT_EQ(queue->enqueue_at(error(code), diagnostics::now_ms()), EnqueueOutcome::Queued);
  states.first.send(SignInState::signed_out(SignedOutReason::SignInFailed));
  start();
  ASSERT_EQ(queue->enqueue_at(error("D"), diagnostics::now_ms()), EnqueueOutcome::Queued);  // signed out: no pass
  states.first.send(SignInState::unreachable());
  states.first.send(SignInState::signed_in());
  ASSERT_TRUE(eventually([&] { return sent_codes().size() == 4; }));
  EXPECT_EQ(sent_codes(), (std::vector<std::string>{"A", "B", "C", "D"}));  // one request each, in file order
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));

  // Signed in: a new report starts a pass at once.
  ASSERT_EQ(queue->enqueue_at(error("E"), diagnostics::now_ms()), EnqueueOutcome::Queued);
  ASSERT_TRUE(eventually([&] { return sent_codes().size() == 5; }));
  std::lock_guard lock(mutex);
  for (const auto& s : sent_in) EXPECT_EQ(s, SignInState::signed_in()) << s.text();
}

TEST_F(Loop, StartedSignedInItSendsAtOnceAndAReportThatMustWaitGoesWithTheNextOne) {
  w.kit.route("POST", "/diagnostic-reports", Response{.status = 503});
  ASSERT_EQ(queue->enqueue_at(error("A"), diagnostics::now_ms()), EnqueueOutcome::Queued);
  states.first.send(SignInState::signed_in());
  start();  // the first look finds "signed_in": one pass
  // The first look and the state's own change may each make a pass; a 503
  // keeps the report either way.
  ASSERT_TRUE(eventually([&] { return !sent_codes().empty(); })) << [&] {
    std::string paths;
    for (const auto& r : w.kit.requests()) paths += r.path + " ";
    return paths + " queued " + std::to_string(queued_codes().size());
  }();
  EXPECT_EQ(queued_codes(), std::vector<std::string>{"A"});  // kept for the next trigger
  const std::size_t refused = sent_codes().size();
  w.kit.route("POST", "/diagnostic-reports", Response{.status = 200});
  ASSERT_EQ(queue->enqueue_at(error("B"), diagnostics::now_ms()), EnqueueOutcome::Queued);
  ASSERT_TRUE(eventually([&] { return queued_codes().empty(); }));
  const auto sent = sent_codes();
  ASSERT_GE(sent.size(), refused + 2);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(eventually([&] { return queued_codes().empty(); }));
}

}  // namespace
}  // namespace tesk::diagnostics_test
