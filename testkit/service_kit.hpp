// A loopback HTTPS and WSS service for tests.
//
//   tesk::testkit::ServiceKit kit;                      // own test CA, cert for 127.0.0.1
//   kit.route("GET", "/config.json", {.status = 200, .body = R"({"a":1})"});
//   kit.route("POST", "/v1/token", [](const Request& r) { return Response{.body = r.body}; });
//   client settings: origin kit.origin() ("https://127.0.0.1:PORT"), trust anchor kit.ca_pem()
//   kit.requests()  -> every request seen, in order of arrival
//
// The server listens on 127.0.0.1 (or ::1) port 0 and serves each TCP
// connection on a thread of its own with keep-alive, so tests see connection
// reuse through `connections()` and `Request::connection`. Handlers run on
// those threads; they may block (a latch, a sleep), and everything blocked is
// released when the kit is destroyed. A request without a matching route gets
// the fallback (404, empty body, unless `fallback` is set).
//
// TLS: the certificate is made at start by a TestCa (the kit's own, or one the
// test passes so that two kits share an anchor or a test uses a "wrong" CA).
// `Options::names` chooses the names the certificate is valid for; giving
// {"wrong.example"} makes a certificate that does not match 127.0.0.1.
//
// WebSocket: `websocket(path, handler)` takes upgrade requests on that path.
// The handler gets a `WsSession` on the connection's thread and scripts the
// conversation synchronously: accept (or reject with a plain HTTP answer),
// send and receive text and binary messages, close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/test_ca.hpp"

namespace tesk::testkit {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                 // "GET"
  std::string target;                 // "/path?query", as sent
  std::string path;                   // target up to "?"
  std::string query;                  // after "?", empty when none
  Headers headers;                    // names in lower case, in order
  std::string body;
  std::size_t connection = 0;         // 1 for the first accepted TCP connection, 2 for the next...

  // The first value of a header (name compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;                    // sent as given; "content-length" is added unless present
  std::string body;
  // Waits before anything of the answer is written.
  std::chrono::milliseconds delay{0};
  // When set: the head announces the whole body, only this many body bytes
  // are written, and then the connection is dropped (a body that breaks off).
  std::optional<std::size_t> cut_after;
  // Adds "connection: close" and closes the connection after the answer.
  bool close = false;
  // Closes the connection without any answer once the request was read (from
  // the client's side: the request was cut off).
  bool drop = false;
};

using Handler = std::function<Response(const Request&)>;

struct WsMessage {
  bool binary = false;
  std::string data;
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// One WebSocket connection, used only from the handler's thread.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual const Request& request() const = 0;      // the upgrade request
  // Completes the handshake (101); extra headers go on the 101 answer.
  virtual bool accept(const Headers& extra = {}) = 0;
  // Answers the upgrade request with a plain HTTP response instead.
  virtual void reject(const Response& response) = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  // The next message; nothing once the peer closed or the connection broke.
  virtual std::optional<WsMessage> receive() = 0;
  // The close code the peer sent, once receive() has seen its close.
  virtual std::optional<std::uint16_t> peer_close_code() const = 0;
  virtual void close(std::uint16_t code = 1000, std::string_view reason = {}) = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;

  // Both directions at once, once accepted: what any thread asks of the
  // connection while `duplex` serves it. Every call is queued for the
  // connection's thread and does nothing once the connection is over.
  class Duplex {
   public:
    virtual ~Duplex() = default;
    // Queued sends go out in order; false once the connection is over.
    virtual bool send(WsMessage message) = 0;
    // The close handshake with this code, after the queued sends.
    virtual void close(std::uint16_t code, std::string reason) = 0;
    // Cuts the TCP connection at once, without a close frame.
    virtual void drop() = 0;
    // After the queued sends, writes the head of a text frame that announces
    // 256 bytes and 16 of them, then cuts the connection.
    virtual void drop_mid_frame() = 0;
    // While held, no message is read (the peer's sends back up); releasing
    // reads on.
    virtual void hold_reads(bool hold) = 0;
  };
  // Serves the accepted connection in both directions on this thread until it
  // is over: `opened` gets the control at once, `received` every message in
  // order of arrival (on this thread). Returns the close code the peer sent,
  // if it closed with one.
  virtual std::optional<std::uint16_t> duplex(const std::function<void(std::shared_ptr<Duplex>)>& opened,
                                              const std::function<void(const WsMessage&)>& received) = 0;
};

using WsHandler = std::function<void(WsSession&)>;

class ServiceKit {
 public:
  struct Options {
    const TestCa* ca = nullptr;                        // nothing: the kit makes its own
    std::vector<std::string> names = {"127.0.0.1"};    // names of the server certificate
    bool ipv6 = false;                                 // listen on ::1 instead of 127.0.0.1
    std::uint16_t port = 0;                            // 0: any free port
  };

  ServiceKit();
  explicit ServiceKit(Options options);
  ~ServiceKit();  // stops serving, releases blocked handlers and delays, joins every thread
  ServiceKit(const ServiceKit&) = delete;
  ServiceKit& operator=(const ServiceKit&) = delete;

  // "https://127.0.0.1:PORT" (or "https://[::1]:PORT").
  std::string origin() const;
  // "wss://127.0.0.1:PORT".
  std::string ws_origin() const;
  std::uint16_t port() const;
  // PEM of the CA that signed the server certificate.
  const std::string& ca_pem() const;

  // Exact method and path (the target without its query). A later route for
  // the same method and path replaces the earlier one.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Response fixed);
  void fallback(Handler handler);
  void websocket(std::string path, WsHandler handler);

  // Every request and upgrade request so far, in order of arrival.
  std::vector<Request> requests() const;
  // Waits (up to `limit`) until at least `count` requests arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // TCP connections accepted so far (a connection counts even when its TLS
  // handshake failed).
  std::size_t connections() const;
  // TLS handshakes that failed so far (a client that refused the certificate).
  std::size_t failed_handshakes() const;

  // Waits up to `limit` or until the kit stops; for handlers that stall.
  // Answers false when the kit is stopping.
  bool pause(std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tesk::testkit
