// The one-shot HTTP listener on 127.0.0.1 that receives the browser's return
// from the sign-in site, and the three pages it answers with.
//
//   auto listener = co_await Loopback::bind();          // 127.0.0.1, any port
//   auto callback = co_await listener->wait(state);     // loops until a valid /callback
//   ... exchange callback->code ...
//   co_await callback->answer(signed_in);               // success or failure page
//
// Connections are read one at a time; the request head must arrive within the
// head time-out (10 s) counted from acceptance, or the connection is closed
// without a word. A head that is not a valid callback gets the wrong-request
// page (400) and the listener keeps waiting. The HTTP handling is written by
// hand on purpose: the limits below are part of the behaviour.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/src/runtime.hpp"
#include "core/src/text_scan.hpp"

namespace tesk {

namespace loopback {

using Socket = boost::asio::ip::tcp::socket;
using Error = boost::system::error_code;

inline constexpr std::chrono::seconds head_timeout{10};
inline constexpr std::size_t read_chunk = 1024;
// Past this many bytes without a blank line a head is given up (checked after
// each read, so a terminator in the read that crosses it still counts).
inline constexpr std::size_t head_cap = 8192;

// The three pages (UTF-8 HTML, constant) and the style sheet they share.
extern const std::string_view wrong_request_page;
extern const std::string_view success_page;
extern const std::string_view failure_page;
extern const std::string_view page_style;

// "default-src 'none'; style-src 'sha256-<base64 of SHA-256 of page_style>'",
// computed once per process.
const std::string& content_security_policy();

// True when the text has 1 to 512 bytes, each an ASCII letter or digit, "-" or "_".
bool is_code(std::string_view text);
// The decoded code of a valid "GET /callback?code=..&state=.. HTTP/1.x"
// request whose state equals `state`; nothing otherwise. Only the request
// line is looked at.
std::optional<std::string> callback_code(std::string_view head, std::string_view state);
// Whether the bytes are well-formed UTF-8.
using text_scan::is_utf8;

// Reads until the first CR LF CR LF and answers the head before it (as text);
// nothing when the peer closes first, the head passes the cap or is not UTF-8;
// the read error otherwise. Callers bound it with a time-out.
Async<std::expected<std::optional<std::string>, Error>> read_head(Socket& connection);

// The whole answer: status line, the seven fixed headers, blank line, body.
std::string answer_bytes(std::string_view status, std::string_view body);
// Writes answer_bytes in one write, then shuts the sending side down.
Async<std::expected<void, Error>> respond(Socket& connection, std::string_view status, std::string_view body);

}  // namespace loopback

// The accepted connection of the valid redirect and its code. The browser
// waits on it for its page while the code is exchanged.
class Callback {
 public:
  Callback(loopback::Socket connection, std::string code);
  Callback(Callback&&) noexcept;
  Callback& operator=(Callback&&) noexcept;
  ~Callback();

  const std::string& code() const { return code_; }
  // The success page (true) or the failure page, both "200 OK", then closes
  // the connection. A write error is dropped.
  Async<void> answer(bool success);

 private:
  loopback::Socket connection_;
  std::string code_;
};

class Loopback {
 public:
  // Listens on 127.0.0.1 port 0 and reads the bound port back; the system's
  // error when either fails.
  static Async<std::expected<Loopback, loopback::Error>> bind();

  Loopback(Loopback&&) noexcept;
  Loopback& operator=(Loopback&&) noexcept;
  ~Loopback();

  std::uint16_t port() const { return port_; }

  // wait_with(state, loopback::head_timeout).
  Async<std::expected<Callback, loopback::Error>> wait(std::string state);
  // Accepts connections until one carries a valid callback. Accept failures
  // of the kinds "connection reset" and "connection aborted" are ignored;
  // any other ends the wait with its error.
  Async<std::expected<Callback, loopback::Error>> wait_with(std::string state,
                                                            std::chrono::steady_clock::duration head_timeout);
  // Stops listening; the port accepts nothing more.
  void close();

 private:
  Loopback(boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace tesk
