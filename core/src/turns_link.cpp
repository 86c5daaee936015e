// The live link's connection: the live URL, one connection attempt over
// Boost.Beast (TCP, TLS and the WebSocket upgrade under one deadline), the
// open socket, and the link's back-off.
#include <algorithm>
#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/src/log.hpp"
#include "core/src/organization.hpp"
#include "core/src/turns_link.hpp"

namespace tesk::turns {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

void warn(std::string_view message) { log::warn(target, message); }

// ---- the open socket ----

template <class Ws>
class SocketOf final : public LiveSocket {
 public:
  SocketOf(std::unique_ptr<Ws> ws, std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(std::move(ws)) {}

  Async<void> feed(const Message& message) override {
    ws_->binary(message.binary);
    if (message.binary) {
      co_await ws_->async_write(asio::buffer(message.bytes), asio::use_awaitable);
    } else {
      co_await ws_->async_write(asio::buffer(message.text), asio::use_awaitable);
    }
  }

  Async<void> flush() override { co_return; }

  Async<Frame> read() override {
    beast::flat_buffer buffer;
    auto result = co_await ws_->async_read(buffer, tuple_awaitable);
    const boost::system::error_code ec = std::get<0>(result);
    Frame frame;
    if (!ec) {
      frame.kind = ws_->got_binary() ? Frame::Kind::Binary : Frame::Kind::Text;
      frame.data = beast::buffers_to_string(buffer.data());
    } else if (ec == websocket::error::closed) {
      frame.kind = Frame::Kind::Closed;
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      frame.kind = Frame::Kind::Ended;
    } else {
      frame.kind = Frame::Kind::Failed;
    }
    co_return frame;
  }

  Async<void> close() override {
    if (dropped_) co_return;
    auto result = co_await ws_->async_close(websocket::close_code::normal, tuple_awaitable);
    (void)result;
  }

  void drop() override {
    dropped_ = true;
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).close();
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  std::unique_ptr<Ws> ws_;
  bool dropped_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// ---- one attempt ----

struct Attempt {
  enum class Kind { Open, TimedOut, Status, Failed };
  Kind kind = Kind::Failed;
  std::shared_ptr<LiveSocket> socket;
  unsigned status = 0;
  std::string body;
  std::string family = "unknown";
  std::chrono::nanoseconds connect_time{0};
  std::chrono::nanoseconds upgrade_time{0};
};

struct Request {
  std::string host;         // as the URL writes it ("[::1]" for IPv6)
  std::uint16_t port = 0;
  std::string host_header;  // host, and ":" port when the URL names one
  std::string target;       // path and query
  std::string authorization;
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A header value may not hold a byte below 32 other than tab, nor 127.
bool header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t') || c == 127;
  });
}

// A request target of visible ASCII only.
bool target_ok(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  return std::all_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 32 && c < 127;
  });
}

bool timed_out(const boost::system::error_code& ec, Clock::time_point deadline) {
  return ec == beast::error::timeout || Clock::now() >= deadline;
}

template <class Ws>
beast::tcp_stream& tcp_of(Ws& ws) {
  return beast::get_lowest_layer(ws);
}

// Opens the TCP connection of `ws` (resolution and connect), under the
// deadline. Fills the family and the connect time.
template <class Ws>
Async<boost::system::error_code> open_tcp(Ws& ws, const Request& request, Clock::time_point deadline,
                                          Attempt& attempt) {
  const auto started = Clock::now();
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code out;
  // The TCP connector's own address check: "http://host:port/" must parse.
  const std::string check = "http://" + request.host + ":" + std::to_string(request.port) + "/";
  if (request.host.empty() || !url::parse(check)) out = asio::error::invalid_argument;
  if (!out) {
    auto resolver = std::make_shared<tcp::resolver>(executor);
    auto guard = std::make_shared<asio::steady_timer>(executor, deadline);
    guard->async_wait([resolver](boost::system::error_code ec) {
      if (!ec) resolver->cancel();
    });
    const std::string host = bare_host(request.host);
    const std::string port = std::to_string(request.port);
    auto resolved = co_await resolver->async_resolve(host, port, tuple_awaitable);
    guard->cancel();
    out = std::get<0>(resolved);
    if (!out) {
      tcp_of(ws).expires_at(deadline);
      auto connected = co_await tcp_of(ws).async_connect(std::get<1>(resolved), tuple_awaitable);
      out = std::get<0>(connected);
    }
  }
  if (!out) {
    boost::system::error_code ignored;
    tcp_of(ws).socket().set_option(tcp::no_delay(true), ignored);
    auto peer = tcp_of(ws).socket().remote_endpoint(ignored);
    if (!ignored) attempt.family = std::string(network::address_family_name(network::address_family_of(peer.address().to_string())));
  }
  attempt.connect_time = Clock::now() - started;
  co_return out;
}

// The upgrade over an open transport; fills the status and body of a refusal.
template <class Ws>
Async<boost::system::error_code> upgrade(Ws& ws, const Request& request, Attempt& attempt) {
  const std::string authorization = request.authorization;
  ws.set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) { req.set(http::field::authorization, authorization); }));
  websocket::response_type response;
  auto result = co_await ws.async_handshake(response, request.host_header, request.target, tuple_awaitable);
  const boost::system::error_code ec = std::get<0>(result);
  if (ec == websocket::error::upgrade_declined) {
    attempt.status = response.result_int();
    attempt.body = response.body();
  }
  co_return ec;
}

Attempt settle(Attempt attempt, const boost::system::error_code& ec, Clock::time_point deadline) {
  if (attempt.status != 0) {
    attempt.kind = Attempt::Kind::Status;
  } else if (timed_out(ec, deadline)) {
    attempt.kind = Attempt::Kind::TimedOut;
  } else {
    attempt.kind = Attempt::Kind::Failed;
  }
  return attempt;
}

Async<Attempt> attempt_plain(Request request, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto ws = std::make_unique<PlainWs>(executor);
  Attempt attempt;
  auto opening = open_tcp(*ws, request, deadline, attempt);
  boost::system::error_code ec = co_await std::move(opening);
  const auto upgrade_started = Clock::now();
  if (!ec) {
    auto upgrading = upgrade(*ws, request, attempt);
    ec = co_await std::move(upgrading);
  }
  attempt.upgrade_time = Clock::now() - upgrade_started;
  if (!ec) {
    tcp_of(*ws).expires_never();
    attempt.kind = Attempt::Kind::Open;
    attempt.socket = std::make_shared<SocketOf<PlainWs>>(std::move(ws), nullptr);
  } else {
    attempt = settle(std::move(attempt), ec, deadline);
  }
  co_return attempt;
}

Async<Attempt> attempt_tls(Request request, network::TrustAnchors trust, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  Attempt attempt;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_verify_mode(ssl::verify_peer);
  if (trust.ca_pem) {
    tls->add_certificate_authority(asio::buffer(*trust.ca_pem), ec);
  } else {
    tls->set_default_verify_paths(ec);
  }
  auto ws = std::make_unique<TlsWs>(executor, *tls);
  const std::string host = bare_host(request.host);
  SSL* handle = ws->next_layer().native_handle();
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) ec = asio::error::invalid_argument;
  } else {
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
      ec = asio::error::invalid_argument;
    }
  }
  if (!ec) {
    auto opening = open_tcp(*ws, request, deadline, attempt);
    ec = co_await std::move(opening);
  }
  const auto upgrade_started = Clock::now();
  if (!ec) {
    auto shaking = ws->next_layer().async_handshake(ssl::stream_base::client, tuple_awaitable);
    auto shaken = co_await std::move(shaking);
    ec = std::get<0>(shaken);
  }
  if (!ec) {
    auto upgrading = upgrade(*ws, request, attempt);
    ec = co_await std::move(upgrading);
  }
  attempt.upgrade_time = Clock::now() - upgrade_started;
  if (!ec) {
    tcp_of(*ws).expires_never();
    attempt.kind = Attempt::Kind::Open;
    attempt.socket = std::make_shared<SocketOf<TlsWs>>(std::move(ws), std::move(tls));
  } else {
    attempt = settle(std::move(attempt), ec, deadline);
  }
  co_return attempt;
}

}  // namespace

std::optional<url::Url> live_url(const url::Url& url) { return url::websocket_url(url); }

std::string variant_name(const SendFailure& failure) {
  if (failure.timed_out) return "TimedOut";
  const auto& ec = failure.error;
  if (ec == websocket::error::closed) return "ConnectionClosed";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return "AlreadyClosed";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) return "Protocol";
  return "Io";
}

Async<Connected> connect(LiveSession session, OrganizationController organization, network::TrustAnchors trust,
                         Timing timing) {
  Connected out = Connected::retry();
  rest::Segments segments{"organizations", session.organization_id, "sessions", "live"};
  auto finding = organization.endpoint(std::move(segments));
  auto endpoint = co_await std::move(finding);
  std::optional<Request> request;
  std::optional<url::Url> url;
  if (!endpoint) {
    if (endpoint.error().kind == RequestError::Kind::Revoked) {
      warn("turns: the renewal of the identity token was refused");
      out = Connected::refused_for_good(contract::SessionCloseReason::SignInRevoked);
    } else {
      warn("turns: no token or origin for the live connection: " + variant_name(endpoint.error()));
    }
  } else {
    url = live_url(endpoint->address);
    if (!url) warn("turns: the service's origin has no scheme for the live connection");
  }
  if (url) {
    Request built;
    built.host = url->host;
    built.port = url->port_or_default();
    built.host_header = url->host + (url->port ? ":" + std::to_string(*url->port) : std::string());
    built.target = url->path + (url->query ? "?" + *url->query : std::string());
    built.authorization = "Bearer " + endpoint->token;
    if (built.host.empty() || !target_ok(built.target) || !header_value_ok(built.host_header)) {
      warn("turns: the live connection's request could not be built");
    } else if (!header_value_ok(built.authorization)) {
      warn("turns: the identity token is not a valid header value");
    } else {
      request = std::move(built);
    }
  }
  Attempt attempt;
  attempt.kind = Attempt::Kind::Failed;
  if (request) {
    const auto deadline = Clock::now() + timing.connect;
    if (url->scheme == "wss") {
      auto trying = attempt_tls(*request, trust, deadline);
      attempt = co_await std::move(trying);
    } else {
      auto trying = attempt_plain(*request, deadline);
      attempt = co_await std::move(trying);
    }
    switch (attempt.kind) {
      case Attempt::Kind::Open:
        log::info(target, "turns: the live connection opened over " + attempt.family + ", connect " +
                              network::decimal(network::whole_milliseconds(attempt.connect_time)) + " ms, upgrade " +
                              network::decimal(network::whole_milliseconds(attempt.upgrade_time)) + " ms");
        out = Connected{Connected::Kind::Open, std::move(attempt.socket), 101, {}};
        break;
      case Attempt::Kind::TimedOut:
        warn("turns: the live connection did not open in time");
        break;
      case Attempt::Kind::Failed:
        warn("turns: the live connection did not open");
        break;
      case Attempt::Kind::Status:
        warn("turns: the live connection was refused with " + std::to_string(attempt.status));
        break;
    }
  }
  std::optional<contract::RefusalReason> reason;
  if (request && attempt.kind == Attempt::Kind::Status && attempt.status == 403) {
    reason = rest::read_refusal_body(attempt.body);
  }
  if (reason == contract::RefusalReason::AccessRemoved) {
    out = Connected::refused_for_good(contract::SessionCloseReason::AccessRemoved);
  } else if (reason == contract::RefusalReason::SignInRevoked) {
    auto refusing = organization.sign_in_refused();
    co_await std::move(refusing);
    out = Connected::refused_for_good(contract::SessionCloseReason::SignInRevoked);
  }
  co_return out;
}

void Link::dropped_since(Instant t, const Timing& timing) {
  if (socket) {
    socket->drop();
    socket.reset();
  }
  if (drop_pending) {
    auto drop = std::move(drop_pending);
    drop_pending = nullptr;
    drop();
  }
  if (!down_since) down_since = t;
  next_attempt = timing.now() + timing.backoff[std::min<std::uint64_t>(attempts, timing.backoff.size() - 1)];
  ++attempts;
}

void Link::send_failed(const SendFailure& failure, Instant began, const Timing& timing) {
  if (failure.timed_out) {
    warn("turns: a send on the live connection failed: timed out");
    dropped_since(began, timing);
  } else {
    warn("turns: a send on the live connection failed: " + log::error_variant(failure));
    dropped_since(timing.now(), timing);
  }
}

Async<void> until(std::optional<Instant> when, const Timing& timing) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  if (!when) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    // The task's clock may be scaled or moved; wait for the distance to it.
    const auto left = *when - timing.now();
    timer.expires_after(left.count() > 0 ? left : Duration{0});
  }
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tesk::turns
