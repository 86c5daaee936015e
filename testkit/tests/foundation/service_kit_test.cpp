// The service kit's TLS must be what a strict client accepts with the test CA
// and refuses without it; its routes, recording and WebSocket must work.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "testkit/service_kit.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;
using tesk::testkit::TestCa;

// A verifying client: peer verification and host-name check for `host`, trust
// only in `anchor` (or in nothing).
struct Client {
  // The order of these members matters: stream is built from io and tls, and being declared last
  // it is destroyed first.
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  ssl::stream<tcp::socket> stream{io, tls};

  Client(const std::optional<std::string>& anchor, const std::string& host) {
    tls.set_verify_mode(ssl::verify_peer);
    // The stream looks up trusted certificates through its context during the handshake, so an
    // anchor added after the stream was built still counts. The verify mode, by contrast, was
    // copied when the stream was built, which is why it is set on the stream as well.
    if (anchor) tls.add_certificate_authority(asio::buffer(*anchor));
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host));
  }

  // Gives the first error of the TCP connect or the TLS handshake. An error_code tests true when
  // it holds an error, so EXPECT_FALSE on the result means accepted and EXPECT_TRUE means refused.
  boost::system::error_code connect(const ServiceKit& kit) {
    boost::system::error_code ec;
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), kit.port()}, ec);
    if (!ec) stream.handshake(ssl::stream_base::client, ec);
    return ec;
  }

  // An empty body sends a GET, any other a POST. The version 11 stands for HTTP/1.1, whose
  // connections stay open by default, so several calls can share one stream. Transport errors
  // throw here; tests that expect a broken answer read with an error_code themselves.
  http::response<http::string_body> get(const std::string& target, const std::string& body = {}) {
    http::request<http::string_body> req{body.empty() ? http::verb::get : http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Probe", "yes");
    if (!body.empty()) req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }
};

TEST(ServiceKitTls, ValidWithTheTestCaAndRefusedWithout) {
  ServiceKit kit;
  EXPECT_EQ(kit.origin(), "https://127.0.0.1:" + std::to_string(kit.port()));

  Client trusting(kit.ca_pem(), "127.0.0.1");
  EXPECT_FALSE(trusting.connect(kit));

  // The client's context loads no system trust store, so without an anchor it trusts no CA at all.
  Client no_anchor(std::nullopt, "127.0.0.1");
  EXPECT_TRUE(no_anchor.connect(kit));

  TestCa other("Another CA");
  Client wrong_anchor(other.pem(), "127.0.0.1");
  EXPECT_TRUE(wrong_anchor.connect(kit));

  Client wrong_host(kit.ca_pem(), "127.0.0.2");
  EXPECT_TRUE(wrong_host.connect(kit));
}

TEST(ServiceKitTls, CertificateForAWrongNameIsRefusedAndASharedCaIsTrusted) {
  // Handed to both kits by address, and declared before them so that it outlives them.
  TestCa ca;
  ServiceKit wrong({.ca = &ca, .names = {"wrong.example"}});
  EXPECT_EQ(wrong.ca_pem(), ca.pem());
  // This client trusts the signing CA, so the refusal comes from the certificate not naming
  // 127.0.0.1.
  Client client(ca.pem(), "127.0.0.1");
  EXPECT_TRUE(client.connect(wrong));

  ServiceKit right({.ca = &ca});
  Client ok(ca.pem(), "127.0.0.1");
  EXPECT_FALSE(ok.connect(right));
}

TEST(ServiceKitRoutes, AnswersRecordsAndReusesTheConnection) {
  ServiceKit kit;
  kit.route("GET", "/fixed", Response{.status = 201, .headers = {{"x-kind", "fixed"}}, .body = "hello"});
  kit.route("POST", "/echo", [](const Request& r) { return Response{.body = r.body + "!"}; });

  Client client(kit.ca_pem(), "127.0.0.1");
  ASSERT_FALSE(client.connect(kit));
  // The route was registered without a query, so this also checks that matching uses the path
  // alone.
  auto first = client.get("/fixed?a=1");
  EXPECT_EQ(first.result_int(), 201u);
  EXPECT_EQ(first["x-kind"], "fixed");
  EXPECT_EQ(first.body(), "hello");
  // The non-empty body turns this into a POST, which is what the /echo route is registered for.
  auto second = client.get("/echo", "ping");
  EXPECT_EQ(second.body(), "ping!");
  auto third = client.get("/missing");
  EXPECT_EQ(third.result_int(), 404u);

  // The unrouted request is expected here too: three entries, including the one answered with 404.
  // Matching connection ids on the first and third, with a connection count of 1, show that the
  // stream was reused.
  auto seen = kit.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/fixed?a=1");
  EXPECT_EQ(seen[0].path, "/fixed");
  EXPECT_EQ(seen[0].query, "a=1");
  EXPECT_EQ(seen[0].header("x-probe"), "yes");
  EXPECT_EQ(seen[1].body, "ping");
  EXPECT_EQ(seen[0].connection, seen[2].connection);
  EXPECT_EQ(kit.connections(), 1u);
}

TEST(ServiceKitRoutes, CutBodyAnnouncesMoreThanItSends) {
  ServiceKit kit;
  kit.route("GET", "/cut", Response{.body = std::string(1000, 'x'), .cut_after = 10});
  Client client(kit.ca_pem(), "127.0.0.1");
  ASSERT_FALSE(client.connect(kit));
  // Written out instead of calling get(), whose read would throw on the short body. Only 10 of the
  // 1000 bytes are to arrive, so the read must end in an error.
  http::request<http::empty_body> req{http::verb::get, "/cut", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(client.stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(client.stream, buffer, res, ec);
  EXPECT_TRUE(ec);
}

TEST(ServiceKitRoutes, DelayedAnswerIsReleasedWhenTheKitStops) {
  // Held by pointer so that the test can destroy the kit while the request is still waiting.
  auto kit = std::make_unique<ServiceKit>();
  kit->route("GET", "/slow", Response{.body = "late", .delay = std::chrono::hours(1)});
  // The CA text and port are copied into the lambda before the thread starts, so the thread never
  // touches the kit, which is destroyed while it runs.
  std::thread caller([&, ca = kit->ca_pem(), port = kit->port()] {
    Client client(ca, "127.0.0.1");
    boost::system::error_code ec;
    client.stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    client.stream.handshake(ssl::stream_base::client, ec);
    http::request<http::empty_body> req{http::verb::get, "/slow", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(client.stream, req, ec);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(client.stream, buffer, res, ec);
    EXPECT_TRUE(ec);  // the connection goes away with the kit, no answer
  });
  // Makes sure the request has reached the kit; otherwise the reset could come before there is a
  // delayed answer to release.
  ASSERT_TRUE(kit->wait_for_requests(1));
  kit.reset();  // must not wait an hour
  caller.join();
}

TEST(ServiceKitWebSocket, ScriptedConversation) {
  ServiceKit kit;
  kit.websocket("/live", [](tesk::testkit::WsSession& ws) {
    if (ws.request().header("authorization") != "Bearer t") {
      ws.reject(Response{.status = 401});
      return;
    }
    // In this handler an ASSERT leaves only the lambda. The test body goes on, and the client side
    // then sees the conversation end early.
    ASSERT_TRUE(ws.accept());
    ws.send_text("hello");
    auto msg = ws.receive();
    ASSERT_TRUE(msg);
    ws.send_binary(msg->data + "-back");
    ws.receive();  // the client's close
    EXPECT_EQ(ws.peer_close_code(), 1000);
  });

  Client client(kit.ca_pem(), "127.0.0.1");
  ASSERT_FALSE(client.connect(kit));
  // Wraps the client's TLS stream by reference, so the WebSocket runs over the connection already
  // made and client must outlive ws.
  websocket::stream<ssl::stream<tcp::socket>&> ws(client.stream);
  // Adds the header to the upgrade request, so it has to be set before the handshake. Without it
  // the handler would answer 401.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::authorization, "Bearer t"); }));
  ws.handshake("127.0.0.1", "/live");
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hello");
  // read() appends to the buffer. Without dropping the first message, the second comparison would
  // see "helloabc-back".
  buffer.consume(buffer.size());
  ws.binary(true);
  ws.write(asio::buffer(std::string("abc")));
  ws.read(buffer);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "abc-back");
  // The normal close code is 1000, the value the handler checks once its last receive() returns.
  ws.close(websocket::close_code::normal);
  ASSERT_TRUE(kit.wait_for_requests(1));
  EXPECT_EQ(kit.requests()[0].path, "/live");
}

TEST(ServiceKitWebSocket, RejectedUpgradeGetsThePlainAnswer) {
  ServiceKit kit;
  kit.websocket("/live", [](tesk::testkit::WsSession& ws) { ws.reject(Response{.status = 401}); });
  Client client(kit.ca_pem(), "127.0.0.1");
  ASSERT_FALSE(client.connect(kit));
  websocket::stream<ssl::stream<tcp::socket>&> ws(client.stream);
  websocket::response_type res;
  boost::system::error_code ec;
  // This overload stores the server's answer in res and reports the refusal through ec, so the 401
  // can be inspected instead of ending in an exception.
  ws.handshake(res, "127.0.0.1", "/live", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 401u);
}

TEST(TempDir, IsUniqueAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    // The same prefix twice, so the paths can differ only in the suffix mkdtemp fills in. The
    // inner scope runs both destructors before the final check, and kept holds a copy of the path
    // because a is gone by then.
    tesk::testkit::TempDir a("kit"), b("kit");
    EXPECT_NE(a.path(), b.path());
    a.write("sub/file.txt", "data");
    EXPECT_EQ(a.read("sub/file.txt"), "data");
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
