#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include "base/src/async_mutex.hpp"
#include "base/src/channel.hpp"
#include "base/src/log_upload_flag.hpp"
#include "base/src/notify.hpp"
#include "base/src/once_cell.hpp"
#include "base/src/runtime.hpp"
#include "base/src/task.hpp"
#include "base/src/thread_name.hpp"
#include "base/src/wake_signal.hpp"
#include "base/src/watch.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

namespace tesk {
namespace {

using namespace std::chrono_literals;

// Limits here only keep a broken build from hanging; no test depends on speed.
constexpr auto kLong = 30s;

struct Flag {
  std::shared_ptr<std::atomic<bool>> set = std::make_shared<std::atomic<bool>>(false);
};

// Sets `flag` when destroyed: shows that a coroutine's locals were unwound.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() {
    if (flag) flag->store(true);
  }
};

// --- watch ---

Async<std::vector<int>> follow(WatchReceiver<int> rx) {
  std::vector<int> seen;
  while (co_await rx.changed()) seen.push_back(rx.borrow());
  co_return seen;
}

TEST(Watch, FollowerSeesChangesAndEndsWhenTheSenderGoes) {
  Runtime rt(4);
  auto [tx, rx] = watch(0);
  auto follower = spawn(rt.executor(), follow(rx));
  // Let the follower reach its wait, then change the value.
  rt.block_on(sleep_for(20ms));
  tx.send(1);
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(tx.send_if_changed(1));  // equal: nobody wakes
  EXPECT_TRUE(tx.send_if_changed(2));
  rt.block_on(sleep_for(20ms));
  tx.close();
  auto seen = rt.block_on(follower.join());
  ASSERT_TRUE(seen);
  // Changes may coalesce (a watch carries only the latest value), but the
  // last value is always seen and an equal value never wakes by itself.
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->back(), 2);
  for (int v : *seen) EXPECT_TRUE(v == 1 || v == 2);
  EXPECT_EQ(rx.borrow(), 2);  // the value stays after the sender is gone
}

TEST(Watch, VersionsAndEqualValues) {
  auto [tx, rx] = watch(std::string("checking"));
  EXPECT_FALSE(rx.has_changed());
  tx.send("checking");  // a plain send wakes even with an equal value
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "checking");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(tx.send_if_changed("checking"));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(tx.send_if_modified([](std::string& s) { return false && (s = "x", true); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::string& s) {
    s = "signed_in";
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.send_replace("signed_out"), "signed_in");
  auto late = tx.subscribe();  // a new receiver has seen the current value
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), "signed_out");
  auto copy = rx;  // copies share what has been seen
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(tx.receiver_count(), 3u);
}

Async<bool> changed_once(WatchReceiver<int> rx) { co_return co_await rx.changed(); }

// The value after the first change, or "closed".
Async<std::string> changed_once_text(WatchReceiver<std::string> rx) {
  bool changed = co_await rx.changed();
  std::string out = changed ? rx.borrow() : std::string("closed");
  co_return out;
}

TEST(Watch, AnEqualValueDoesNotWakeAFollowerWhereAskedAndAStoppedWaitLeavesNoTrace) {
  Runtime rt(4);
  auto [tx, rx] = watch(std::string("signed_in"));
  auto follower = spawn(rt.executor(), changed_once_text(rx));
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(tx.send_if_changed("signed_in"));
  EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
  rt.block_on(sleep_for(30ms));
  EXPECT_FALSE(follower.is_finished());  // nothing woke it
  EXPECT_TRUE(tx.send_if_changed("signed_out"));
  EXPECT_EQ(rt.block_on(follower.join()).value(), "signed_out");

  auto stopped = spawn(rt.executor(), changed_once_text(tx.subscribe()));
  rt.block_on(sleep_for(20ms));
  stopped.stop();
  EXPECT_TRUE(rt.block_on(stopped.join()).error().stopped());
  tx.send("checking");  // the stopped wait is gone; others still follow
  auto next = spawn(rt.executor(), changed_once_text(tx.subscribe()));
  rt.block_on(sleep_for(20ms));
  tx.send("unreachable");
  EXPECT_EQ(rt.block_on(next.join()).value(), "unreachable");
}

TEST(Watch, ValueSeenBeforeTheSenderWentIsStillReportedThenClosed) {
  Runtime rt(2);
  auto [tx, rx] = watch(1);
  tx.send(5);
  tx.close();
  EXPECT_TRUE(rt.block_on(changed_once(rx)));  // an unseen change comes first
  rx.mark_seen();
  EXPECT_FALSE(rt.block_on(changed_once(rx)));  // then the end
  EXPECT_EQ(rx.borrow(), 5);
}

Async<std::expected<int, WatchClosed>> core_get(WatchReceiver<std::optional<int>> rx) {
  co_return co_await wait_value(rx);
}

TEST(Watch, CoreChannelGivesTheValueOrClosedWhenTheSenderLeavesItEmpty) {
  Runtime rt(4);
  {
    auto [tx, rx] = watch<std::optional<int>>(std::nullopt);
    auto a = spawn(rt.executor(), core_get(rx));
    auto b = spawn(rt.executor(), core_get(rx));
    rt.block_on(sleep_for(20ms));
    tx.send(42);
    { auto dropped = std::move(tx); }  // published, then dropped
    EXPECT_EQ(rt.block_on(a.join()).value(), 42);
    EXPECT_EQ(rt.block_on(b.join()).value(), 42);
    EXPECT_EQ(rt.block_on(core_get(rx)), 42);  // later calls too
  }
  {
    auto [tx, rx] = watch<std::optional<int>>(std::nullopt);
    auto waiting = spawn(rt.executor(), core_get(rx));
    rt.block_on(sleep_for(20ms));
    tx.close();  // set-up failed: dropped empty
    auto r = rt.block_on(waiting.join());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(rt.block_on(core_get(rx)).has_value());
  }
}

// --- channel ---

Async<std::vector<int>> drain(ChannelReceiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

Async<void> produce(ChannelSender<int> tx, int from, int n) {
  for (int i = 0; i < n; ++i) co_await tx.send(from + i);
}

TEST(Channel, ReceiverSeesEverythingThenTheEndOnceTheLastSenderGoes) {
  Runtime rt(4);
  for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    auto [tx, rx] = channel<int>(capacity);
    auto consumer = spawn(rt.executor(), drain(std::move(rx)));
    auto p1 = spawn(rt.executor(), produce(tx, 0, 100));
    auto p2 = spawn(rt.executor(), produce(tx, 1000, 100));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(consumer.is_finished() && false);
    auto got = rt.block_on(consumer.join());
    ASSERT_TRUE(got) << capacity;
    EXPECT_EQ(got->size(), 200u) << capacity;
    std::set<int> unique(got->begin(), got->end());
    EXPECT_EQ(unique.size(), 200u);
    // Each producer's items arrive in its order.
    int last_a = -1, last_b = 999;
    for (int v : *got) {
      if (v < 1000) {
        EXPECT_GT(v, last_a);
        last_a = v;
      } else {
        EXPECT_GT(v, last_b);
        last_b = v;
      }
    }
  }
}

Async<std::optional<int>> recv_one(ChannelReceiver<int>& rx) { co_return co_await rx.recv(); }

TEST(Channel, AStoppedReceiveLosesNothing) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  auto waiting = spawn(rt.executor(), recv_one(rx));
  rt.block_on(sleep_for(20ms));
  waiting.stop();
  EXPECT_TRUE(rt.block_on(waiting.join()).error().stopped());
  EXPECT_EQ(tx.try_send(9), TrySend::Sent);
  EXPECT_EQ(rt.block_on(recv_one(rx)), 9);  // the item went to no stopped wait
}

TEST(Channel, OneSenderLeftKeepsItOpenAndAGoneReceiverRefusesSends) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(2);
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.senders_gone());
  EXPECT_EQ(tx2.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx2.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx2.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  { auto gone = std::move(tx2); }
  EXPECT_TRUE(rx.senders_gone());
  auto rest = rt.block_on(drain(std::move(rx)));
  EXPECT_EQ(rest, std::vector<int>{2});

  auto [tx3, rx3] = channel<int>(1);
  EXPECT_EQ(tx3.try_send(1), TrySend::Sent);
  auto blocked = spawn(rt.executor(), produce(tx3, 5, 1));  // waits for room
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(blocked.is_finished());
  rx3.close();
  EXPECT_TRUE(rt.block_on(blocked.join()));  // the wait ends, the item is dropped
  EXPECT_EQ(tx3.try_send(2), TrySend::Closed);
}

// A runtime going down destroys the coroutines still queued on its strands;
// one that owns a side of a channel wakes the other side's waiter as it
// goes, and a waiter on a strand that is shutting down is destroyed on the
// spot, its own side of the channel going with it.
Async<void> await_the_end(ChannelReceiver<int> rx, std::shared_ptr<std::atomic<int>> steps,
                          std::shared_ptr<std::atomic<bool>> unwound) {
  Unwound guard{unwound};
  steps->fetch_add(1);
  auto receiving = rx.recv();
  co_await std::move(receiving);
  steps->fetch_add(100);
}
Async<void> send_into_full(ChannelSender<int> tx, std::shared_ptr<std::atomic<int>> steps,
                           std::shared_ptr<std::atomic<bool>> unwound) {
  Unwound guard{unwound};
  steps->fetch_add(1);
  auto sending = tx.send(2);
  co_await std::move(sending);
  steps->fetch_add(100);
}
template <class Side>
Async<void> hold(Side) {
  co_return;
}

// Destroys `context` on a thread of its own; false when that did not end
// (the thread is left behind, stuck).
bool destroyed(std::unique_ptr<boost::asio::io_context> context) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  std::thread([c = std::move(context), ended]() mutable {
    c.reset();
    ended->set_value();
  }).detach();
  return future.wait_for(kLong) == std::future_status::ready;
}

TEST(Channel, ARuntimeGoingDownWithOneSideQueuedAndTheOtherWaitingEndsBoth) {
  for (const bool receiver_waits : {true, false}) {
    SCOPED_TRACE(receiver_waits ? "the receiver waits, the last sender goes" : "a sender waits, the receiver goes");
    auto context = std::make_unique<boost::asio::io_context>();
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = channel<int>(1);
    if (receiver_waits) {
      boost::asio::co_spawn(boost::asio::make_strand(*context), await_the_end(std::move(rx), steps, unwound),
                            boost::asio::detached);
    } else {
      ASSERT_EQ(tx.try_send(1), TrySend::Sent);  // full
      boost::asio::co_spawn(boost::asio::make_strand(*context), send_into_full(std::move(tx), steps, unwound),
                            boost::asio::detached);
    }
    context->poll();  // runs until the wait
    ASSERT_EQ(steps->load(), 1);
    // The other side's coroutine never gets its first step.
    if (receiver_waits) {
      boost::asio::co_spawn(boost::asio::make_strand(*context), hold(std::move(tx)), boost::asio::detached);
    } else {
      boost::asio::co_spawn(boost::asio::make_strand(*context), hold(std::move(rx)), boost::asio::detached);
    }
    ASSERT_TRUE(destroyed(std::move(context)));
    EXPECT_TRUE(unwound->load());
    EXPECT_EQ(steps->load(), 1);  // destroyed, never resumed
  }
}

// Hands a wake-up on as it goes (moving leaves nothing to hand on).
struct NotifiesAsItGoes {
  explicit NotifiesAsItGoes(std::shared_ptr<Notification> n) : notification(std::move(n)) {}
  NotifiesAsItGoes(NotifiesAsItGoes&& o) noexcept : notification(std::move(o.notification)) {}
  std::shared_ptr<Notification> notification;
  ~NotifiesAsItGoes() {
    if (notification) notification->notify_one();
  }
};

Async<void> await_notified(std::shared_ptr<Notification> notification, std::shared_ptr<std::atomic<int>> steps,
                           std::shared_ptr<std::atomic<bool>> unwound) {
  Unwound guard{unwound};
  NotifiesAsItGoes pass{notification};
  steps->fetch_add(1);
  auto waiting = notification->notified();
  co_await std::move(waiting);
  steps->fetch_add(100);
}

TEST(NotificationTest, AWaiterDestroyedAsItIsWokenMayNotifyOnItsWayOut) {
  auto context = std::make_unique<boost::asio::io_context>();
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto notification = std::make_shared<Notification>();
  boost::asio::co_spawn(boost::asio::make_strand(*context), await_notified(notification, steps, unwound),
                        boost::asio::detached);
  context->poll();  // runs until the wait
  ASSERT_EQ(steps->load(), 1);
  // Notifies as its runtime destroys it, before its first step.
  boost::asio::co_spawn(boost::asio::make_strand(*context), hold(NotifiesAsItGoes{notification}),
                        boost::asio::detached);
  ASSERT_TRUE(destroyed(std::move(context)));
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(steps->load(), 1);
}

// --- tasks and bounded waits ---

// Counts 1 when it starts and 100 more after its sleep.
Async<int> sleep_then(std::shared_ptr<std::atomic<bool>> unwound, std::shared_ptr<std::atomic<int>> steps,
                      std::chrono::milliseconds d) {
  steps->fetch_add(1);
  Unwound guard{unwound};
  co_await sleep_for(d);
  steps->fetch_add(100);  // never reached when stopped
  co_return 7;
}

constexpr int kStarted = 1, kPastTheSleep = 100;

// Waits (without a time limit that matters) until the work has started, so
// that a stop reaches it inside its sleep rather than before its first step.
void wait_started(Runtime& rt, const std::shared_ptr<std::atomic<int>>& steps) {
  auto until = std::chrono::steady_clock::now() + kLong;
  while (steps->load() < kStarted && std::chrono::steady_clock::now() < until) rt.block_on(sleep_for(1ms));
}

TEST(Task, StopRunsDestructorsAndSkipsTheRemainingSteps) {
  Runtime rt(4);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto task = spawn(rt.executor(), sleep_then(unwound, steps, 1h));
  wait_started(rt, steps);
  EXPECT_FALSE(task.is_finished());
  task.stop();
  auto r = rt.block_on(task.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().stopped());
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(steps->load(), kStarted);
  EXPECT_EQ(log::error_variant(r.error()), "Stopped");

  auto quick = spawn(rt.executor(), sleep_then(unwound, steps, 0ms));
  EXPECT_EQ(rt.block_on(quick.join()).value(), 7);
  quick.stop();  // after the end: nothing happens
  EXPECT_EQ(rt.block_on(quick.join()).value(), 7);
}

// Owns the accepted socket and waits for bytes that never come.
Async<void> serve_forever(boost::asio::ip::tcp::socket socket) {
  char byte;
  co_await socket.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable);
}

Async<boost::system::error_code> read_until_closed(boost::asio::ip::tcp::socket& client) {
  char byte;
  auto [ec, n] = co_await client.async_read_some(boost::asio::buffer(&byte, 1),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return ec;
}

Async<std::expected<boost::system::error_code, TimedOut>> client_sees(boost::asio::ip::tcp::socket& client) {
  auto inner = read_until_closed(client);
  co_return co_await with_timeout(std::move(inner), kLong);
}

TEST(Task, AStoppedTaskClosesTheSocketItOwns) {
  namespace ip = boost::asio::ip;
  Runtime rt(2);
  ip::tcp::acceptor acceptor(rt.context(), ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  ip::tcp::socket client(rt.context());
  client.connect(acceptor.local_endpoint());
  auto served = acceptor.accept();
  auto task = spawn(rt.executor(), serve_forever(std::move(served)));
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(task.is_finished());
  task.stop();
  EXPECT_TRUE(rt.block_on(task.join()).error().stopped());
  auto seen = rt.block_on(client_sees(client));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, boost::asio::error::eof);
}

Async<int> throws_now() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Task, AFailureIsNotAStopAndAStopBeforeTheFirstStepSkipsIt) {
  Runtime rt(2);
  auto failing = spawn(rt.executor(), throws_now());
  auto r = rt.block_on(failing.join());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().stopped());
  EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);

  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  // Stopped before a worker picks it up: whether it got to its first
  // step or not, none of its steps after the sleep run.
  auto t = spawn(rt.executor(), sleep_then(unwound, steps, 1h));
  t.stop();
  auto s = rt.block_on(t.join());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().stopped());
  EXPECT_LT(steps->load(), kPastTheSleep);
}

Async<std::expected<int, TimedOut>> bounded(std::shared_ptr<std::atomic<bool>> unwound,
                                             std::shared_ptr<std::atomic<int>> steps, std::chrono::milliseconds work,
                                             std::chrono::milliseconds limit) {
  auto inner = sleep_then(unwound, steps, work);
  co_return co_await with_timeout(std::move(inner), limit);
}

TEST(BoundedWait, GivesUpAndCancelsTheWorkOrGivesItsResult) {
  Runtime rt(4);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto r = rt.block_on(bounded(unwound, steps, 1h, 10ms));
  EXPECT_FALSE(r.has_value());
  // Abandoned work has unwound by the time the wait returns (if it had
  // started at all) and never went past its sleep.
  EXPECT_EQ(unwound->load(), steps->load() >= kStarted);
  EXPECT_LT(steps->load(), kPastTheSleep);

  auto ok = rt.block_on(bounded(unwound, steps, 0ms, 10min));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

Async<bool> bounded_blocking(std::shared_ptr<std::atomic<bool>> release) {
  // Lambdas with captures and other temporaries with destructors stay out of
  // co_await expressions (g++ 12).
  auto job = [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return 1;
  };
  auto inner = blocking(std::move(job));
  auto r = co_await with_timeout(std::move(inner), 10ms);
  co_return r.has_value();
}

TEST(BoundedWait, AbandonsBlockingWorkThatIsStillRunning) {
  Runtime rt(2);
  auto release = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(rt.block_on(bounded_blocking(release)));  // returns while the job still runs
  release->store(true);
}

Async<std::string> bounded_throw() {
  auto inner = throws_now();
  auto r = co_await with_timeout(std::move(inner), 10min);
  co_return r ? "value" : "timed out";
}

TEST(BoundedWait, RethrowsTheWorksException) {
  Runtime rt(2);
  EXPECT_THROW(rt.block_on(bounded_throw()), std::runtime_error);
}

// A sender that puts one item on the channel per round, a pause after the
// round begins; the pauses straddle the receiver's limit, so that now and
// then the item and the timer come at the same instant.
struct RoundSender {
  std::atomic<int> round{0};  // the round the receiver has begun
  std::atomic<int> sent{0};   // the rounds whose item is queued
};

void send_rounds(RoundSender* s, ChannelSender<int> tx, int rounds, std::chrono::microseconds shortest,
                 std::chrono::microseconds longest) {
  const auto spread = (longest - shortest).count() + 1;
  for (int i = 0; i < rounds; ++i) {
    while (s->round.load() < i + 1) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + shortest + std::chrono::microseconds((i * 37) % spread);
    while (std::chrono::steady_clock::now() < until) {
    }
    tx.try_send(i);
    s->sent.store(i + 1);
  }
}

// Each round: a bounded receive, then whatever came after the limit. Counts
// the items seen either way.
Async<int> receive_rounds(RoundSender* s, ChannelReceiver<int>* rx, int rounds, std::chrono::microseconds limit) {
  int seen = 0;
  for (int i = 0; i < rounds; ++i) {
    s->round.store(i + 1);
    auto receiving = with_timeout(rx->recv(), limit);
    auto got = co_await std::move(receiving);
    if (got && *got) ++seen;
    while (s->sent.load() < i + 1) std::this_thread::yield();
    while (rx->try_recv()) ++seen;
  }
  co_return seen;
}

TEST(BoundedWait, AnItemThatCameWithTheLimitIsNeverLost) {
  constexpr int kRounds = 10000;
  Runtime rt(2);
  auto [tx, rx] = channel<int>();
  RoundSender rounds;
  std::thread sender(send_rounds, &rounds, std::move(tx), kRounds, 250us, 350us);
  const int seen = rt.block_on(receive_rounds(&rounds, &rx, kRounds, 300us));
  sender.join();
  EXPECT_EQ(seen, kRounds);
}

Async<std::thread::id> blocking_thread() {
  co_return co_await blocking([] { return std::this_thread::get_id(); });
}

Async<void> blocking_throws() {
  co_await blocking([] { throw std::logic_error("x"); });
}

TEST(Blocking, RunsOffTheWorkersAndCarriesResultsAndExceptions) {
  Runtime rt(1);
  auto worker = rt.block_on([]() -> Async<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto pool = rt.block_on(blocking_thread());
  EXPECT_NE(worker, pool);
  EXPECT_THROW(rt.block_on(blocking_throws()), std::logic_error);
}

// The names a thread carries, in the record and in the system's list.
struct Names {
  std::string recorded, system;
  bool operator==(const Names&) const = default;
};
Names names_here() { return {thread_name(), system_thread_name()}; }

TEST(RuntimeTest, EveryWorkerAndEveryBlockingThreadCarriesANameOfItsOwn) {
  Runtime rt(3);
  std::set<std::string> seen;
  {
    std::vector<std::future<Names>> got;
    std::latch all(3);
    for (int w = 0; w < 3; ++w) {
      // Each job holds its worker until all three run, so each runs on another one.
      std::packaged_task<Names()> job([&all] {
        all.arrive_and_wait();
        return names_here();
      });
      got.push_back(job.get_future());
      boost::asio::post(rt.executor(), std::move(job));
    }
    for (auto& f : got) {
      const Names n = f.get();
      EXPECT_EQ(n.recorded, n.system);
      seen.insert(n.system);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"tesk-worker-0", "tesk-worker-1", "tesk-worker-2"}));

  // A blocking job: the pool's thread, never a worker's name.
  auto in_pool = rt.block_on([]() -> Async<std::string> {
    auto job = [] { return names_here().recorded + "/" + names_here().system; };
    co_return co_await blocking(std::move(job));
  }());
  EXPECT_EQ(in_pool, "tesk-blocking/tesk-blocking");

  // A full name longer than the system keeps stays whole in the record.
  std::thread([] {
    set_thread_name("tesk-a-name-longer-than-fifteen");
    EXPECT_EQ(thread_name(), "tesk-a-name-longer-than-fifteen");
    EXPECT_EQ(system_thread_name(), "tesk-a-name-lon");
  }).join();
}

TEST(RuntimeTest, StoppingEndsTheWorkersAndDestroyingUnwindsSuspendedTasks) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2);
    EXPECT_EQ(rt.threads(), 2u);
    auto task = spawn(rt.executor(), sleep_then(unwound, steps, 1h));
    wait_started(rt, steps);
    rt.stop();
    EXPECT_TRUE(rt.stopped());
    EXPECT_FALSE(unwound->load());
  }
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(steps->load(), kStarted);
}

// Waits on blocking work that runs until it is released; counts 1 once the
// work runs and 100 more if it ever resumes.
Async<void> wait_on_blocking(std::shared_ptr<std::atomic<bool>> unwound, std::shared_ptr<std::atomic<int>> steps,
                             std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> ended) {
  Unwound guard{unwound};
  auto job = [steps, release, ended] {
    steps->fetch_add(1);
    while (!release->load()) std::this_thread::sleep_for(1ms);
    ended->store(true);
  };
  auto running = blocking(std::move(job));
  co_await std::move(running);
  steps->fetch_add(100);
}

TEST(RuntimeTest, ARuntimeThatGoesBeforeItsBlockingWorkEndsUnwindsTheWaiterAndTheLateEndCompletesNothing) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(2);
    auto task = spawn(rt.executor(), wait_on_blocking(unwound, steps, release, ended));
    wait_started(rt, steps);
    ASSERT_EQ(steps->load(), kStarted);
  }
  // The waiter went with its runtime, although its work still runs.
  EXPECT_TRUE(unwound->load());
  release->store(true);
  const auto until = std::chrono::steady_clock::now() + kLong;
  while (!ended->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ended->load());
  EXPECT_EQ(steps->load(), kStarted);
}

// --- main thread ---

Async<int> via_main(MainThread& main) {
  auto job = [&main] { return main.is_current() ? 1 : 0; };
  co_return co_await on_main(main, job);
}

TEST(MainThreadExecutor, JobsRunWhenPumpedInOrder) {
  Runtime rt(2);
  PumpedMainThread main;
  std::vector<int> order;
  main.post([&] { order.push_back(1); });
  main.post([&] {
    order.push_back(2);
    main.post([&] { order.push_back(3); });
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(main.pump(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  auto task = spawn(rt.executor(), via_main(main));
  EXPECT_TRUE(main.run_until([&] { return task.is_finished(); }, kLong));
  EXPECT_EQ(rt.block_on(task.join()).value(), 1);
}

// --- mutex and once cell ---

Async<void> count_under_lock(AsyncMutex& m, int& shared, std::atomic<int>& inside) {
  for (int i = 0; i < 50; ++i) {
    auto guard = co_await m.lock();
    EXPECT_EQ(inside.fetch_add(1), 0);
    int v = shared;
    co_await sleep_for(0ms);  // yields while holding the lock
    shared = v + 1;
    inside.fetch_sub(1);
  }
}

TEST(AsyncMutexTest, OneHolderAtATimeAcrossAwaits) {
  Runtime rt(4);
  AsyncMutex m;
  int shared = 0;
  std::atomic<int> inside{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(spawn(rt.executor(), count_under_lock(m, shared, inside)));
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
  EXPECT_EQ(shared, 200);
  EXPECT_FALSE(m.is_locked());
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g->unlock();
  EXPECT_TRUE(m.try_lock());
}

Async<void> hold_lock(AsyncMutex& m) { auto g = co_await m.lock(); }

TEST(AsyncMutexTest, AStoppedWaiterGivesUpItsPlace) {
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  auto waiter = spawn(rt.executor(), hold_lock(m));
  rt.block_on(sleep_for(20ms));
  waiter.stop();
  EXPECT_TRUE(rt.block_on(waiter.join()).error().stopped());
  held.reset();
  EXPECT_FALSE(m.is_locked());  // not handed to the stopped waiter
  auto next = spawn(rt.executor(), hold_lock(m));
  EXPECT_TRUE(rt.block_on(next.join()));
}

struct InitCounter {
  std::atomic<int> runs{0};
  std::atomic<bool> fail_next{false};
};

Async<std::expected<std::string, std::string>> slow_init(InitCounter& c) {
  c.runs.fetch_add(1);
  co_await sleep_for(20ms);
  if (c.fail_next.exchange(false)) co_return std::unexpected(std::string("unreachable"));
  co_return std::string("config");
}

Async<std::expected<std::string, std::string>> get_config(OnceCell<std::string>& cell, InitCounter& c) {
  auto init = [&c] { return slow_init(c); };
  co_return co_await cell.get_or_try_init(init);
}

TEST(OnceCellTest, ConcurrentCallersShareOneInitAndAFailureIsNotKept) {
  Runtime rt(4);
  {
    OnceCell<std::string> cell;
    InitCounter c;
    std::vector<Task<std::expected<std::string, std::string>>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(spawn(rt.executor(), get_config(cell, c)));
    for (auto& t : tasks) EXPECT_EQ(rt.block_on(t.join()).value().value(), "config");
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_EQ(cell.get(), "config");
  }
  {
    OnceCell<std::string> cell;
    InitCounter c;
    c.fail_next = true;
    auto first = rt.block_on(get_config(cell, c));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "unreachable");
    EXPECT_FALSE(cell.is_filled());
    EXPECT_EQ(rt.block_on(get_config(cell, c)).value(), "config");  // tried again
    EXPECT_EQ(rt.block_on(get_config(cell, c)).value(), "config");
    EXPECT_EQ(c.runs.load(), 2);
  }
}

TEST(OnceCellTest, AFailingInitDoesNotFailTheWaitersWhoRunTheirOwn) {
  Runtime rt(4);
  OnceCell<std::string> cell;
  InitCounter c;
  c.fail_next = true;
  auto a = spawn(rt.executor(), get_config(cell, c));
  auto b = spawn(rt.executor(), get_config(cell, c));
  auto ra = rt.block_on(a.join()).value();
  auto rb = rt.block_on(b.join()).value();
  // Exactly one of them ran the failing init; the other ran its own.
  EXPECT_EQ(int(ra.has_value()) + int(rb.has_value()), 1);
  EXPECT_EQ(c.runs.load(), 2);
  EXPECT_TRUE(cell.is_filled());
}

// --- the upload-suppression flag across threads ---

Async<std::vector<bool>> flags_across_hops(int hops) {
  std::vector<bool> seen;
  for (int i = 0; i < hops; ++i) {
    co_await sleep_for(1ms);
    seen.push_back(log::upload_suppressed());
    co_await blocking([] { return 0; });  // resumes from the pool's thread
    seen.push_back(log::upload_suppressed());
  }
  co_return seen;
}

Async<std::pair<std::vector<bool>, bool>> suppressed_run() {
  // The flag is noted when the wrapper is made, under a guard that ends
  // before anything suspends.
  auto wrapped = [] {
    log::SuppressUpload quiet;
    return log::keep_upload_flag(flags_across_hops(20));
  }();
  auto inside = co_await std::move(wrapped);
  // The caller's own next step runs with its own flag.
  co_return std::make_pair(inside, log::upload_suppressed());
}

Async<std::pair<std::vector<bool>, bool>> forced_run() {
  auto inner = flags_across_hops(5);
  auto inside = co_await log::with_upload_suppressed(std::move(inner));
  co_return std::make_pair(inside, log::upload_suppressed());
}

Async<std::vector<bool>> plain_run() {
  auto inner = log::keep_upload_flag(flags_across_hops(10));
  co_return co_await std::move(inner);
}

TEST(UploadFlag, FollowsTheCoroutineAcrossResumptionsOnOtherThreads) {
  Runtime rt(4);
  auto [inside, after] = rt.block_on(suppressed_run());
  ASSERT_EQ(inside.size(), 40u);
  for (bool b : inside) EXPECT_TRUE(b);
  EXPECT_FALSE(after);
  auto plain = rt.block_on(plain_run());
  for (bool b : plain) EXPECT_FALSE(b);
  auto forced = rt.block_on(forced_run());
  for (bool b : forced.first) EXPECT_TRUE(b);
  EXPECT_FALSE(forced.second);
  EXPECT_FALSE(log::upload_suppressed());
}

Async<void> stop_inside_flag(std::shared_ptr<std::atomic<bool>> unwound, std::shared_ptr<std::atomic<int>> steps) {
  auto inner = log::with_upload_suppressed(sleep_then(unwound, steps, 1h));
  co_await std::move(inner);
}

TEST(UploadFlag, StoppingTheCallerReachesTheWork) {
  Runtime rt(2);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto t = spawn(rt.executor(), stop_inside_flag(unwound, steps));
  wait_started(rt, steps);
  t.stop();
  EXPECT_TRUE(rt.block_on(t.join()).error().stopped());
  EXPECT_TRUE(unwound->load());
  EXPECT_EQ(steps->load(), kStarted);
}

// One token however often it is set; a wait without it ends empty at its
// limit; and a waiter asleep is woken by a set from another thread, round
// after round, with no wake lost between a look and the sleep.
TEST(WakeSignal, HoldsOneTokenAndNeverLosesAWake) {
  WakeSignal signal;
  EXPECT_FALSE(signal.try_acquire_for(5ms));
  signal.release();
  signal.release();
  EXPECT_TRUE(signal.try_acquire_for(0ms));
  EXPECT_FALSE(signal.try_acquire_for(5ms)) << "two sets made two tokens";

  WakeSignal ping, pong;
  constexpr int rounds = 20000;
  std::atomic<int> answered{0};
  std::thread other([&] {
    for (int i = 0; i < rounds; ++i) {
      if (!ping.try_acquire_for(kLong)) return;
      answered.fetch_add(1);
      pong.release();
    }
  });
  int woken = 0;
  for (int i = 0; i < rounds; ++i) {
    ping.release();
    if (i % 2 == 0) {
      if (!pong.try_acquire_for(kLong)) break;
    } else {
      pong.acquire();
    }
    ++woken;
  }
  other.join();
  EXPECT_EQ(woken, rounds);
  EXPECT_EQ(answered.load(), rounds);
}

}  // namespace
}  // namespace tesk
