// The shared HTTP client against the loopback service kit: real TLS, real
// connections, the connection layer's log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "core/src/network.hpp"
#include "testkit/service_kit.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tesk::network::AddressFamily;
using tesk::network::HttpClient;
using tesk::network::HttpClientSettings;
using tesk::network::HttpErrorKind;
using tesk::network::HttpRequest;
using tesk::network::HttpResult;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;
using tesk::testkit::TestCa;

// Sends requests from the client to a TLS server on the loopback and checks what can be observed
// from outside: the result, the requests the kit recorded and the captured log lines. Many tests
// go through run(), which gives each request its own io_context and blocks until it ends, so
// whatever lasts from one call to the next belongs to the client. Tests of cancellation and of
// overlapping requests drive a context themselves, with a second thread that waits for the right
// moment. The closing tests call the timing and address helpers directly, without a connection.
HttpResult run(const HttpClient& client, HttpRequest request) {
  asio::io_context io;
  std::optional<HttpResult> out;
  asio::co_spawn(io, client.send(std::move(request)), [&](std::exception_ptr e, HttpResult r) {
    // Rethrowing from the completion handler carries the exception out through io.run(), so it
    // fails the test instead of leaving an empty result to be read below.
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  // Returns once the context has no work left. The handler has then run and filled the optional,
  // which is why it can be dereferenced without a check.
  io.run();
  return std::move(*out);
}

// Only the trust anchor varies between callers. The route is fixed to the direct look-up, so a
// test that is about proxies has to build its own settings.
HttpClient client_for(const std::string& anchor) {
  return HttpClient(HttpClientSettings{.trust = {.ca_pem = anchor}, .proxy = tesk::network::direct_proxy_lookup()});
}

// A capture may also hold lines of other targets. Filtering them out lets the tests assert an
// exact number of connection lines.
std::vector<tesk::log::CapturingSink::Line> network_lines(const tesk::log::CapturingSink& sink) {
  std::vector<tesk::log::CapturingSink::Line> out;
  for (auto& line : sink.lines()) {
    if (line.target == "tesk_lib::network") out.push_back(line);
  }
  return out;
}

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, and
  // from then on a connection to that port is refused.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A sender whose own lines are not queued for upload (as the log upload's are).
asio::awaitable<HttpResult> send_under(HttpClient client, HttpRequest request, bool suppressed) {
  // The guard lives in the coroutine's frame, so the flag is in force for the whole awaited send.
  // Client and request are taken by value because an awaitable starts only when it is awaited or
  // spawned, when a caller's temporaries may be gone.
  tesk::log::SuppressUpload guard(suppressed);
  co_return co_await client.send(std::move(request));
}

// Both patterns are used with regex_match, so the whole message must fit. The number stays open
// because these connections take real time.
const std::regex kOpened(R"(network: a connection opened in \d+ ms)");
const std::regex kNotOpened(R"(network: a connection did not open after \d+ ms)");

TEST(HttpClient, SendsTheRequestAndReturnsTheWholeAnswer) {
  ServiceKit kit;
  // Echoing the body makes the answer itself prove that the request body arrived: a=b comes back
  // inside the JSON text.
  kit.route("POST", "/v1/token", [](const Request& r) {
    return Response{.status = 200, .headers = {{"X-Answer", "yes"}, {"content-type", "application/json"}},
                    .body = "{\"got\":\"" + r.body + "\"}"};
  });
  auto client = client_for(kit.ca_pem());
  auto result = run(client, {.method = "POST",
                             .url = kit.origin() + "/v1/token?key=abc",
                             .headers = {{"content-type", "application/x-www-form-urlencoded"}, {"X-Trace", "1"}},
                             .body = "a=b"});
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->body, R"({"got":"a=b"})");
  // Both look-ups use a different letter case from the one the route sent, X-Answer and
  // content-type, so they also pin that header names match regardless of case.
  EXPECT_EQ(result->header("x-answer"), "yes");
  EXPECT_EQ(result->header("Content-Type"), "application/json");
  EXPECT_FALSE(result->broke_off);
  EXPECT_EQ(result->family, AddressFamily::Ipv4);
  EXPECT_GT(result->time_to_head.count(), 0);

  auto seen = kit.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/token?key=abc");
  EXPECT_EQ(seen[0].header("x-trace"), "1");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "a=b");
  // With an Expect header a sender may hold its body back until the server agrees, which would
  // cost an extra round trip.
  EXPECT_FALSE(seen[0].header("expect"));
}

// The awaiting side may end, and its runtime go, as soon as the answer is
// there, while the client lives on: the transfer thread must be done with the
// runtime's executor by then (the sanitizer build shows a late touch of it).
TEST(HttpClient, TheAwaitingRuntimeMayGoAsSoonAsTheAnswerIsThere) {
  ServiceKit kit;
  kit.route("GET", "/", Response{.status = 204});
  auto client = client_for(kit.ca_pem());
  // Each round destroys its runtime right after the answer while the client stays. Whether a late
  // touch happens depends on thread timing, so one round would prove little.
  for (int i = 0; i < 200; ++i) {
    tesk::Runtime rt(2);
    HttpRequest request{.method = "GET", .url = kit.origin() + "/"};
    auto result = rt.block_on(client.send(std::move(request)));
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->status, 204u);
  }
}

TEST(HttpClient, BodyWithoutContentTypeGetsNoneMadeUpAndMethodsAreKept) {
  ServiceKit kit;
  kit.fallback([](const Request&) { return Response{.status = 204}; });
  auto client = client_for(kit.ca_pem());
  // The length is given explicitly because a plain literal would end at its leading null byte. The
  // body must arrive as exactly these two bytes.
  ASSERT_TRUE(run(client, {.method = "PUT", .url = kit.origin() + "/raw", .body = std::string("\0\1", 2)}));
  ASSERT_TRUE(run(client, {.method = "DELETE", .url = kit.origin() + "/thing"}));
  ASSERT_TRUE(run(client, {.method = "POST", .url = kit.origin() + "/empty", .body = ""}));
  auto seen = kit.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, std::string("\0\1", 2));
  EXPECT_FALSE(seen[0].header("content-type"));
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[2].method, "POST");
  // An empty body is still a body: the server is told its length is zero.
  EXPECT_EQ(seen[2].header("content-length"), "0");
}

TEST(HttpClient, TwoRequestsInARowReuseOneConnection) {
  ServiceKit kit;
  kit.route("GET", "/a", Response{.body = "1"});
  auto client = client_for(kit.ca_pem());
  // One capture spans both requests, so a second connection would show up as a second line.
  tesk::log::ScopedCapture capture;
  for (int i = 0; i < 2; ++i) {
    auto result = run(client, {.url = kit.origin() + "/a"});
    ASSERT_TRUE(result) << tesk::network::variant_name(result.error()) << " " << result.error().detail;
  }
  EXPECT_EQ(kit.connections(), 1u);
  auto seen = kit.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Two separate run() calls share the connection, so the kept connection must not depend on the
  // io_context of the request that opened it.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  // Only the new connection is timed.
  auto lines = network_lines(*capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, tesk::log::Level::Info);
  EXPECT_TRUE(std::regex_match(lines[0].message, kOpened)) << lines[0].message;
}

TEST(HttpClient, ARedirectReachesTheCallerUnfollowed) {
  ServiceKit kit;
  // Both paths have a route, so a client that followed the redirect would return 200 with
  // "followed" and leave two recorded requests. The 302 and the single request rule that out.
  kit.route("GET", "/old", Response{.status = 302, .headers = {{"location", "/new"}}, .body = "moved"});
  kit.route("GET", "/new", Response{.body = "followed"});
  auto client = client_for(kit.ca_pem());
  auto result = run(client, {.url = kit.origin() + "/old"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302u);
  EXPECT_EQ(result->header("location"), "/new");
  EXPECT_EQ(result->body, "moved");
  EXPECT_EQ(kit.requests().size(), 1u);
}

TEST(HttpClient, ARequestThatOutlivesItsTimeOutFailsWithoutWaitingForTheServer) {
  EXPECT_EQ(HttpClientSettings{}.timeout, 15s);
  ServiceKit kit;
  // With an hour's delay no answer can arrive during the test, so only the time-out can end these
  // requests.
  kit.route("GET", "/slow", Response{.body = "late", .delay = std::chrono::hours(1)});
  // The client-wide default applies when the request sets none...
  HttpClient short_default(HttpClientSettings{
      .timeout = 200ms, .trust = {.ca_pem = kit.ca_pem()}, .proxy = tesk::network::direct_proxy_lookup()});
  auto by_default = run(short_default, {.url = kit.origin() + "/slow"});
  ASSERT_FALSE(by_default);
  EXPECT_EQ(by_default.error().kind, HttpErrorKind::Timeout);
  // ...and a request's own time-out replaces it.
  auto client = client_for(kit.ca_pem());
  auto own = run(client, {.url = kit.origin() + "/slow", .timeout = 200ms});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(tesk::network::variant_name(own.error()), "Timeout");
}

TEST(HttpClient, ABodyThatBreaksOffIsFlagged) {
  ServiceKit kit;
  // The head arrives whole, then the connection is cut after 100 of the 4000 body bytes.
  kit.route("GET", "/cut", Response{.status = 403, .body = std::string(4000, 'x'), .cut_after = 100});
  auto client = client_for(kit.ca_pem());
  auto result = run(client, {.url = kit.origin() + "/cut"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403u);
  // A body that breaks off still gives a successful result with its status. Code that needs the
  // whole body must look at this flag, because testing the result alone does not reveal the loss.
  EXPECT_TRUE(result->broke_off);
  // Only an upper bound is checked: how many of the bytes sent before the cut reach the caller is
  // left open.
  EXPECT_LT(result->body.size(), 4000u);
}

TEST(HttpClient, WrongCaWrongHostAndNoAnchorAllFailTls) {
  TestCa other("Other CA");
  ServiceKit kit;
  // This kit's certificate is issued for another name. Its own CA is trusted in the case below, so
  // the name check is the only thing left that can refuse it.
  ServiceKit wrong_name({.names = {"wrong.example"}});
  kit.route("GET", "/", Response{});
  wrong_name.route("GET", "/", Response{});

  // Each case carries its own client, since the cases differ in trust settings as well as in the
  // address they call.
  struct Case {
    const char* name;
    HttpClient client;
    std::string url;
  };
  Case cases[] = {
      {"wrong CA", client_for(other.pem()), kit.origin() + "/"},
      {"wrong host name", client_for(wrong_name.ca_pem()), wrong_name.origin() + "/"},
      {"system store only", HttpClient(HttpClientSettings{.proxy = tesk::network::direct_proxy_lookup()}),
       kit.origin() + "/"},
  };
  for (auto& c : cases) {
    // A fresh capture for each case keeps the count at one line; a shared one would add up over
    // the loop.
    tesk::log::ScopedCapture capture;
    auto result = run(c.client, {.url = c.url});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, HttpErrorKind::Tls) << c.name;
    auto lines = network_lines(*capture);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].level, tesk::log::Level::Warn);
    // A failed handshake is logged as a connection that did not open, although the kit was
    // listening.
    EXPECT_TRUE(std::regex_match(lines[0].message, kNotOpened)) << lines[0].message;
  }
  // The handshake fails before any HTTP is sent, so neither kit may have recorded a request.
  EXPECT_TRUE(kit.requests().empty());
  EXPECT_TRUE(wrong_name.requests().empty());
}

TEST(HttpClient, RefusedConnectionLogsThatItDidNotOpen) {
  // The anchor plays no part here, because the refusal comes before TLS begins. That is also why
  // the kind below is Connect and not Tls.
  auto client = client_for(TestCa().pem());
  tesk::log::ScopedCapture capture;
  auto result = run(client, {.url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connect);
  auto lines = network_lines(*capture);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0].message, kNotOpened)) << lines[0].message;
}

TEST(HttpClient, TheProxyLookupDecidesTheRoute) {
  ServiceKit kit;
  kit.route("GET", "/", Response{});
  std::vector<std::string> asked;
  auto dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  // The look-up names a proxy on a closed port while the kit itself is reachable. A client that
  // ignored the returned value would succeed, so the Connect error shows that the route was really
  // taken from it.
  HttpClient client(HttpClientSettings{.trust = {.ca_pem = kit.ca_pem()}, .proxy = [&](const std::string& url) {
                                         asked.push_back(url);
                                         return dead_proxy;
                                       }});
  auto result = run(client, {.url = kit.origin() + "/"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connect);
  // Comparing the whole vector checks two things: the look-up ran exactly once, and it was given
  // the full URL of the request.
  EXPECT_EQ(asked, std::vector<std::string>{kit.origin() + "/"});
  EXPECT_TRUE(kit.requests().empty());
}

TEST(HttpClient, TheSuppressionFlagOfTheSenderIsAppliedToTheConnectionLines) {
  ServiceKit kit;
  kit.route("GET", "/", Response{});
  for (bool suppressed : {true, false}) {
    auto client = client_for(kit.ca_pem());  // a new client: a new connection
    tesk::log::ScopedCapture capture;
    asio::io_context io;
    std::optional<HttpResult> out;
    // The flag is set only inside send_under, around the send. The connection line must carry the
    // same value, true in the first round and false in the second, whichever thread writes it.
    asio::co_spawn(io, send_under(client, {.url = kit.origin() + "/"}, suppressed),
                   [&](std::exception_ptr, HttpResult r) { out = r; });
    io.run();
    // The first half checks that the handler ran, the second that the request succeeded.
    ASSERT_TRUE(out && *out);
    auto lines = network_lines(*capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].upload_suppressed, suppressed);
  }
}

TEST(HttpClient, CancellationEndsTheRequestAtOnce) {
  ServiceKit kit;
  kit.route("GET", "/slow", Response{.delay = std::chrono::hours(1)});
  auto client = client_for(kit.ca_pem());
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<HttpResult> out;
  // Binding the slot to the completion handler is what connects the signal to the spawned
  // coroutine; without it, emit would reach nothing.
  asio::co_spawn(io, client.send({.url = kit.origin() + "/slow"}),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, HttpResult r) { out = r; }));
  std::thread watcher([&] {
    // Waiting until the kit has the request makes the cancellation hit a transfer under way, not
    // one that has yet to start.
    kit.wait_for_requests(1);
    // A cancellation signal must not be emitted while another thread works on the same operation,
    // so the emit is posted to the thread that runs the context.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  });
  io.run();
  watcher.join();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  // Cancellation arrives as an error inside the result, like a time-out does, and not as an
  // exception.
  EXPECT_EQ(out->error().kind, HttpErrorKind::Cancelled);
}

TEST(HttpClient, RequestsThatCannotBeSentSafelyAreRefusedBeforeSending) {
  ServiceKit kit;
  // Every request would get a good answer, so one that slipped past the checks would show up
  // twice: as a success and in the kit's record.
  kit.fallback([](const Request&) { return Response{}; });
  auto client = client_for(kit.ca_pem());
  // The bad parts are a blank in the method, line breaks in the method and in a header value,
  // which would begin a header of their own on the wire, a blank in a header name, a file URL and
  // text that is no URL.
  HttpRequest bad[] = {
      {.method = "GE T", .url = kit.origin() + "/"},
      {.method = "GET\r\nX-Evil: 1", .url = kit.origin() + "/"},
      {.url = kit.origin() + "/", .headers = {{"X-Ok", "a\r\nX-Evil: 1"}}},
      {.url = kit.origin() + "/", .headers = {{"Bad Name", "v"}}},
      {.url = "file:///etc/passwd"},
      {.url = "not a url"},
  };
  for (auto& request : bad) {
    // The request is passed as a copy, so it is still intact for the failure messages.
    auto result = run(client, request);
    ASSERT_FALSE(result) << request.method << " " << request.url;
    EXPECT_TRUE(result.error().kind == HttpErrorKind::InvalidRequest) << request.url << " "
                                                                       << tesk::network::variant_name(result.error());
  }
  EXPECT_TRUE(kit.requests().empty());
}

TEST(HttpClient, AnswersOverIpv6NameTheirFamily) {
  std::unique_ptr<ServiceKit> kit;
  // The kit throws where it cannot be set up on ::1. Such a machine skips the test, since that
  // says nothing about the client.
  try {
    // The certificate must name ::1, or the request would fail its TLS check before any family
    // could be reported.
    kit = std::make_unique<ServiceKit>(ServiceKit::Options{.names = {"::1"}, .ipv6 = true});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  kit->route("GET", "/", Response{});
  auto client = client_for(kit->ca_pem());
  auto result = run(client, {.url = kit->origin() + "/"});
  ASSERT_TRUE(result) << result.error().detail;
  EXPECT_EQ(result->family, AddressFamily::Ipv6);
}

// A request that is not safe to repeat is sent exactly once: the transport
// never sends it again by itself on a new connection when a kept one breaks
// before the answer.
TEST(HttpClient, ARequestOtherThanGetGoesOnAFreshConnectionAndIsNeverResent) {
  struct Case {
    const char* name;
    HttpRequest request;
  };
  // The URLs hold only the path, because each round builds its own kit and the origin is known
  // only then.
  const Case cases[] = {
      {"POST with a body", {.method = "POST", .url = "/call", .body = "{\"a\":1}"}},
      {"POST without a body", {.method = "POST", .url = "/call"}},
      {"DELETE", {.method = "DELETE", .url = "/call"}},
  };
  for (const auto& c : cases) {
    ServiceKit kit;
    // Counted in the kit's handler, which runs on another thread while the test is blocked in
    // run().
    std::atomic<int> seen{0};
    // The first answer keeps its connection open; every later request is
    // read and then its connection dropped without a word.
    kit.fallback([&](const Request&) {
      // The first request counts 1 and gets the 500; the second counts 2 and is dropped. An
      // automatic repeat of the second would raise the count to 3.
      return ++seen == 1 ? Response{.status = 500} : Response{.drop = true};
    });
    auto client = client_for(kit.ca_pem());
    HttpRequest request = c.request;
    request.url = kit.origin() + request.url;
    auto first = run(client, request);
    ASSERT_TRUE(first) << c.name << ": " << first.error().detail;
    EXPECT_EQ(first->status, 500u) << c.name;
    auto second = run(client, request);
    ASSERT_FALSE(second) << c.name;
    // Transport, not Connect: this connection did open, and it broke after the request had been
    // read.
    EXPECT_EQ(second.error().kind, HttpErrorKind::Transport) << c.name;
    EXPECT_EQ(seen.load(), 2) << c.name;
    const auto requests = kit.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_EQ(requests[0].method, requests[1].method) << c.name;
    // The first connection was still open, yet the second request did not use it. GET differs, as
    // the test of two requests in a row shows.
    EXPECT_NE(requests[0].connection, requests[1].connection) << c.name;
  }
}

// A proxy look-up that blocks. It holds its request until `release` or a
// generous limit, and notes whether it was let go while still waiting.
struct BlockingLookup {
  std::mutex mutex;
  std::condition_variable changed;
  // All four are written under the mutex. let_go_in_time stays false when the wait runs into its
  // limit, which is how a test tells a real release from a mere time-out.
  bool entered = false, released = false, let_go_in_time = false, returned = false;

  tesk::network::ProxyLookup lookup(std::string slow_path) {
    // The function keeps a pointer to this object, so the object must outlive every call of it.
    // The path is captured by value.
    return [this, slow_path](const std::string& url) {
      // A URL with any other ending is answered at once, without touching the lock or the flags.
      if (!url.ends_with(slow_path)) return std::string();
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      // The wait gives up the mutex, so release() can get in. It returns the value of the
      // condition: true when released within the ten seconds, also when that happened beforehand,
      // and false at the limit.
      let_go_in_time = changed.wait_for(lock, 10s, [&] { return released; });
      returned = true;
      changed.notify_all();
      return std::string();
    };
  }
  // False means that no look-up began within ten seconds, so a broken client fails the test
  // instead of hanging it.
  bool wait_entered() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The look-up runs on the blocking pool: it is done with this object
  // only once it returned.
  void release_and_wait() {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    // If no look-up ever began, there is nothing to wait for. Otherwise the flag is set under this
    // same mutex, after the look-up's own wait has ended.
    changed.wait(lock, [&] { return returned || !entered; });
  }
  bool is_waiting() {
    std::lock_guard lock(mutex);
    return entered && !returned;
  }
};

TEST(HttpClient, ASlowProxyLookUpHoldsUpOnlyItsOwnRequest) {
  ServiceKit kit;
  kit.route("GET", "/slow", Response{.body = "slow"});
  kit.route("GET", "/fast", Response{.body = "fast"});
  BlockingLookup proxy;
  // The settings refer to the look-up object, so it is declared before the client and destroyed
  // after it.
  HttpClient client(HttpClientSettings{.trust = {.ca_pem = kit.ca_pem()}, .proxy = proxy.lookup("/slow")});
  asio::io_context io;
  // Without the guard, run() could return as soon as the context had no work, and the second
  // request would never be started.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // The handlers run on the runner thread; the promises hand their results to the test thread and
  // make it wait for them.
  std::promise<HttpResult> slow, fast;
  asio::co_spawn(io, client.send({.url = kit.origin() + "/slow"}), [&](std::exception_ptr, HttpResult r) {
    slow.set_value(std::move(r));
  });
  EXPECT_TRUE(proxy.wait_entered());
  // The fast request is answered while the slow one's look-up still waits,
  // and its answer is what lets that look-up go.
  asio::co_spawn(io, client.send({.url = kit.origin() + "/fast"}), [&](std::exception_ptr, HttpResult r) {
    fast.set_value(std::move(r));
    // Only the fast answer releases the slow look-up. Were one look-up to block all requests, the
    // fast one could not finish first, the wait would reach its ten seconds and let_go_in_time
    // would be false.
    proxy.release();
  });
  auto fast_result = fast.get_future().get();
  auto slow_result = slow.get_future().get();
  // Dropping the guard lets run() return once both requests are done; joining before that could
  // block forever.
  work.reset();
  runner.join();
  EXPECT_TRUE(proxy.let_go_in_time);
  ASSERT_TRUE(fast_result);
  EXPECT_EQ(fast_result->body, "fast");
  ASSERT_TRUE(slow_result);
  EXPECT_EQ(slow_result->body, "slow");
}

TEST(HttpClient, ARequestWaitingForItsProxyEndsAtOnceWhenCancelledOrClosed) {
  // Both ways of stopping must give the same outcome: a signal for the single request, and closing
  // the whole client.
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "closed" : "cancelled");
    ServiceKit kit;
    kit.route("GET", "/slow", Response{});
    BlockingLookup proxy;
    HttpClient client(HttpClientSettings{.trust = {.ca_pem = kit.ca_pem()}, .proxy = proxy.lookup("/slow")});
    asio::io_context io;
    asio::cancellation_signal signal;
    std::optional<HttpResult> out;
    bool waiting_at_the_end = false;
    asio::co_spawn(io, client.send({.url = kit.origin() + "/slow"}),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, HttpResult r) {
                     out = std::move(r);
                     // Sampled inside the completion handler, at the moment the request ends. Had
                     // the request waited for its look-up, that would have returned already and
                     // this would be false.
                     waiting_at_the_end = proxy.is_waiting();
                   }));
    std::thread stopper([&] {
      if (!proxy.wait_entered()) return;
      if (by_close) {
        // close() is called directly from this thread, while the signal has to go through the
        // context.
        client.close();
      } else {
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
      }
    });
    io.run();
    stopper.join();
    // The request is over, but its look-up is still blocked and uses the proxy object. It has to
    // return before the end of this round destroys that object.
    proxy.release_and_wait();
    EXPECT_TRUE(waiting_at_the_end);
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind, HttpErrorKind::Cancelled);
    EXPECT_TRUE(kit.requests().empty());
  }
}

TEST(HttpClient, AProxyLookUpThatThrowsEndsItsRequestUnsent) {
  ServiceKit kit;
  kit.route("GET", "/", Response{});
  // The exception must come back as a Connect error in the result. If it left the coroutine
  // instead, run() would rethrow it and the test would fail.
  HttpClient client(HttpClientSettings{.trust = {.ca_pem = kit.ca_pem()}, .proxy = [](const std::string&) -> std::string {
                                         throw std::runtime_error("no proxy settings");
                                       }});
  auto result = run(client, {.url = kit.origin() + "/"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::Connect);
  EXPECT_TRUE(kit.requests().empty());
}

TEST(ConnectionLayer, WholeMillisecondsAreTruncated) {
  // Fractions are cut off, never rounded: 2 s + 1999999 ns is 2001.999999 ms and gives 2001, and
  // 999999 ns gives 0.
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string expected;
  } cases[] = {
      {1500ms, "1500"},
      {900us, "0"},
      {0ns, "0"},
      {2s + 1999999ns, "2001"},
      {999999ns, "0"},
      {1000000ns, "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tesk::network::decimal(tesk::network::whole_milliseconds(c.elapsed)), c.expected);
  }
}

TEST(ConnectionLayer, LinesCarryTheOutcomeAndTheNotedFlag) {
  using Clock = tesk::network::TimedAttempt::Clock;
  tesk::log::ScopedCapture capture;
  // The end times are computed from this start and passed in, so no real time is measured and the
  // messages can be compared word for word.
  auto start = Clock::now();
  tesk::network::TimedAttempt failed(start, false);
  failed.complete(false, start + 1500ms);
  failed.complete(true, start + 2000ms);  // an attempt ends once
  tesk::network::TimedAttempt opened(start, true);
  opened.complete(true, start + 900us);
  {
    // This attempt is destroyed without being completed and must leave no line, so three attempts
    // and three complete() calls yield two lines.
    tesk::network::TimedAttempt abandoned(start, false);
  }
  auto lines = network_lines(*capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, tesk::log::Level::Warn);
  EXPECT_EQ(lines[0].message, "network: a connection did not open after 1500 ms");
  EXPECT_FALSE(lines[0].upload_suppressed);
  EXPECT_EQ(lines[1].level, tesk::log::Level::Info);
  EXPECT_EQ(lines[1].message, "network: a connection opened in 0 ms");
  EXPECT_TRUE(lines[1].upload_suppressed);
  // The flag given to an attempt marks only its own line; the calling thread's setting is
  // unchanged afterwards.
  EXPECT_FALSE(tesk::log::upload_suppressed());
}

TEST(ConnectionLayer, AddressFamilies) {
  EXPECT_EQ(tesk::network::address_family_of("127.0.0.1"), AddressFamily::Ipv4);
  EXPECT_EQ(tesk::network::address_family_of("::1"), AddressFamily::Ipv6);
  // An IPv4 address mapped into IPv6 notation counts as IPv4.
  EXPECT_EQ(tesk::network::address_family_of("::ffff:10.0.0.1"), AddressFamily::Ipv4);
  EXPECT_EQ(tesk::network::address_family_of(""), AddressFamily::Unknown);
  EXPECT_EQ(tesk::network::address_family_name(AddressFamily::Ipv6), "ipv6");
  EXPECT_EQ(tesk::network::address_family_name(AddressFamily::Unknown), "unknown");
}

}  // namespace
