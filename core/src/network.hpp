// The one HTTP client of the program and its connection layer.
//
// `HttpClient` is a cheap-to-copy handle over one libcurl multi handle driven
// by a thread of its own. Requests are awaited from Asio coroutines:
//
//   HttpClient client(HttpClientSettings{.trust = {.ca_pem = anchor}});
//   auto answer = co_await client.send({.method = "GET", .url = origin + "/config.json"});
//
// Every request has a time-out for the whole exchange (connection, head and
// body): the client's default (15 s) unless the request sets its own. Open
// connections are kept and reused. Redirects are never followed: a 3xx comes
// back to the caller as it is. Certificates and host names are always checked,
// against the system's trust store or, when the settings carry one, against
// exactly the given CA certificates. The proxy for each address comes from the
// system's proxy settings (GIO's proxy resolver) unless the settings replace
// that look-up. The look-up runs on the blocking pool before the request
// reaches the transfer thread, so a slow one (a PAC script) holds up only its
// own request.
//
// Only GET and HEAD reuse kept connections: every other request goes on a
// connection of its own and is sent exactly once; a connection that breaks
// before its answer ends it as `HttpErrorKind::Transport`.
//
// Cancellation: the awaiting coroutine's cancellation slot (asio's per-
// operation cancellation, e.g. through `||` or a cancelled parent) stops the
// transfer at once and the request ends with `HttpErrorKind::Cancelled`.
//
// Connection layer (`timed`): every new connection the client opens is timed
// from the start of the request that opens it (name resolution, TCP and TLS;
// a request that reuses an open connection logs nothing) and logged under
// "tesk_lib::network": "network: a connection opened in N ms" (info) or
// "network: a connection did not open after N ms" (warn), N in whole
// milliseconds. A connection abandoned to the time-out or a cancellation logs
// nothing. The lines carry no address, host or error text. The thread's
// log-upload suppression flag is noted when the request is sent and applied to
// these lines, wherever they are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tesk::network {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Absent: no body. Present (even empty): sent with its length.
  std::optional<std::string> body;
  // Replaces the client's default time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

enum class AddressFamily { Ipv4, Ipv6, Unknown };
// "ipv4", "ipv6", "unknown"
std::string_view address_family_name(AddressFamily family);
// Family of a numeric address text; an IPv4-mapped IPv6 address is IPv4.
AddressFamily address_family_of(std::string_view address);

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;  // names in lower case, in the order received
  std::string body;
  // The head arrived but the body did not come whole (the connection broke,
  // or the time-out passed while the body was still coming).
  bool broke_off = false;
  // From the send until the whole head of the final answer had arrived.
  std::chrono::nanoseconds time_to_head{0};
  AddressFamily family = AddressFamily::Unknown;

  // The first value of a header (name compared without case), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // the URL or method could not be used; nothing was sent
  Timeout,         // the time-out passed before the head arrived
  Cancelled,       // the caller gave up, or the client shut down
  Connect,         // no connection: name resolution, TCP or proxy failed
  Tls,             // TLS failed: certificate not trusted, wrong host name, handshake
  Transport,       // the connection broke before the head was whole
};

struct HttpError {
  HttpErrorKind kind;
  std::string detail;  // the transport's own text; never logged
};
std::string variant_name(const HttpError& error);
std::string_view variant_name(HttpErrorKind kind);

using HttpResult = std::expected<HttpResponse, HttpError>;

struct TrustAnchors {
  // PEM of the CA certificates to trust instead of the system's store.
  // Certificate and host-name checks stay on either way.
  std::optional<std::string> ca_pem;
};

// The proxy to use for one URL: a curl proxy text ("http://host:port",
// "socks5://host:port"), or "" for a direct connection. Called on the
// blocking pool, possibly for several requests at once; one that throws
// ends its request as `HttpErrorKind::Connect`.
using ProxyLookup = std::function<std::string(const std::string& url)>;
// The system's proxy settings through GIO's default proxy resolver.
ProxyLookup system_proxy_lookup();
// No proxy at all, whatever the environment says.
ProxyLookup direct_proxy_lookup();

struct HttpClientSettings {
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
  TrustAnchors trust;
  ProxyLookup proxy;  // empty: system_proxy_lookup()
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  // The transfer thread ends when the last copy goes; requests still running
  // then end as Cancelled. The executors that await its requests (a Runtime's
  // io_context) must outlive every copy: the transfer thread hands each result
  // to the awaiting side's executor and lets go of that executor only after.
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  boost::asio::awaitable<HttpResult> send(HttpRequest request) const;

  // For the end of the program, before the runtime that awaits requests
  // goes: every running request ends as Cancelled (its result handed to its
  // awaiting executor before this returns), and every later one at once.
  void close() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// ---- the connection layer ----

// Whole milliseconds of a duration: whole seconds times 1000 plus the
// nanoseconds divided by 1,000,000, truncated. A negative duration counts 0.
unsigned __int128 whole_milliseconds(std::chrono::nanoseconds elapsed);
std::string decimal(unsigned __int128 value);

// One connection attempt as the connection layer sees it: started when the
// connector begins it (monotonic clock and the suppression flag noted), ended
// once with its outcome, which is logged under the noted flag. An attempt that
// is abandoned (dropped without an outcome) logs nothing.
class TimedAttempt {
 public:
  using Clock = std::chrono::steady_clock;
  TimedAttempt(Clock::time_point start, bool upload_suppressed);
  // Logs the line for `opened` with the time since start, once.
  void complete(bool opened, Clock::time_point now);
  bool completed() const { return completed_; }
  bool upload_suppressed() const { return suppressed_; }

 private:
  Clock::time_point start_;
  bool suppressed_;
  bool completed_ = false;
};

// The line itself, for an attempt that took `elapsed`.
void log_connection(bool opened, std::chrono::nanoseconds elapsed);

}  // namespace tesk::network
