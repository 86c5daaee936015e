/*
 * Runs a TLS listener on loopback that answers HTTP/1.1 requests from scripted handlers and hands
 * matching upgrade requests to WebSocket handlers. One thread accepts connections and starts a
 * blocking serve loop on a new thread for each; that loop reads a request, records it, looks up a
 * handler and writes the answer. All of these threads and the public methods share one State,
 * whose mutex guards the routes, the recorded requests, the counters and the list of open sockets.
 * A WebSocket handler talks through a Session with blocking calls, or turns the connection over to
 * a Conversation, which runs it asynchronously on the same thread. Stopping sets a flag, shuts the
 * sockets down to wake blocked threads, then joins the accept thread before the connection
 * threads.
 */
#include "testkit/service_kit.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tesk::testkit {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
}

// Builds the status line and headers up to the blank line. The length announced is that of the
// whole body even when cut_after will shorten what is sent: a 10-byte body cut after 4 still says
// "content-length: 10", so the client sees a body that breaks off. A content-length or connection
// header given by the test, in any letter case, is kept instead of the computed one.
std::string head_text(const Response& response, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
  auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  head += reason.empty() ? std::string_view("Unknown") : std::string_view(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!has_header(response.headers, "content-length")) {
    head += "content-length: " + std::to_string(response.body.size()) + "\r\n";
  }
  if (close && !has_header(response.headers, "connection")) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

Request to_record(const http::request<http::string_body>& req, std::size_t connection) {
  Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  auto q = out.target.find('?');
  // Splits at the first question mark: "/v1/items?page=2" gives the path "/v1/items" and the query
  // "page=2". Without one, find returns npos, so substr takes the whole target as the path and the
  // query stays empty.
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? std::string() : out.target.substr(q + 1);
  // Names are lowered here because Request::header lowers just the name it is asked for and
  // compares it with the stored names as they are. Repeated headers stay separate entries in their
  // order.
  for (const auto& field : req) out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  out.body = req.body();
  out.connection = connection;
  return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  auto wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

// Everything the accept thread, the connection threads and the public methods share. The options,
// CA, TLS context and port are set up in the constructor before the accept thread starts and are
// not changed afterwards, so they are read without the lock.
struct ServiceKit::State {
  Options options;
  std::optional<TestCa> own_ca;
  std::string ca_pem;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  // Guards the members from stopping down to threads. It is not recursive, so handlers must be
  // called without it: a handler may itself call requests() or pause().
  mutable std::mutex mutex;
  // Signalled for each recorded request and when the kit stops, so both pause and
  // wait_for_requests wait on it with their own predicate.
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::string, WsHandler> ws_routes;
  Handler fallback;
  std::vector<Request> requests;
  std::size_t connections = 0;
  std::size_t failed_handshakes = 0;
  // Native handles of the connections being served, kept so that stop() can shut them down from
  // another thread. An entry must be removed before its descriptor is closed.
  std::set<int> open_sockets;
  // Threads of finished connections stay here too; they are joined in stop().
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void record(const Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    changed.notify_all();
  }

  // Returns true when the full limit passed and false as soon as the kit is stopping. A request
  // recorded meanwhile also wakes the wait, but the predicate sends it back to sleep.
  bool pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, limit, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // The stopping check, the entry in open_sockets and the new thread happen under one lock. So
      // a connection is either listed before stop() walks the list, or this loop sees the flag and
      // returns without serving it.
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      // Ids start at 1 and are counted before the handshake, so a connection whose handshake fails
      // uses up a number as well.
      std::size_t id = ++connections;
      open_sockets.insert(socket.native_handle());
      threads.emplace_back([this, id, s = std::move(socket)]() mutable { serve(std::move(s), id); });
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mutex);
    open_sockets.erase(fd);
  }

  // Applies cut_after, clamped to the body size, but does not drop the connection itself; the
  // serve loop does that after the write. Delay and drop are also handled in that loop.
  void write_response(TlsStream& stream, const Response& response, bool close, boost::system::error_code& ec) {
    std::string head = head_text(response, close);
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    std::size_t count = response.cut_after ? std::min(*response.cut_after, response.body.size()) : response.body.size();
    if (count > 0) asio::write(stream, asio::buffer(response.body.data(), count), ec);
  }

  void serve(tcp::socket accepted, std::size_t id) {
    // Each connection runs on an io_context of its own, so that a WebSocket
    // conversation can read and write at once on this thread (duplex).
    asio::io_context local;
    boost::system::error_code ec;
    // The protocol must be read before release(), which leaves the accepted socket without a
    // descriptor. The descriptor then moves to a socket on the local io_context with its number
    // unchanged, so it still matches the entry made by accept_loop.
    const auto protocol = accepted.local_endpoint(ec).protocol();
    tcp::socket socket(local);
    socket.assign(protocol, accepted.release(ec), ec);
    int fd = socket.native_handle();
    TlsStream stream(std::move(socket), tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      // Leaves the open list before the return destroys the stream and closes the descriptor.
      std::lock_guard lock(mutex);
      ++failed_handshakes;
      open_sockets.erase(fd);
      return;
    }
    // Lives across requests because a read may take in bytes of the next request, which the next
    // round must find here.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast's default limit for request bodies is much smaller. A body above 512 MiB makes the
      // read fail, which ends the connection without an answer.
      parser.body_limit(512u * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      // Also the normal way out: the client closed between requests, or stop() shut the socket
      // down.
      if (ec) break;
      auto req = parser.release();
      Request record_of = to_record(req, id);

      // An upgrade request for a path without a WebSocket handler falls through and is treated as
      // an ordinary request, so it can reach a route or the fallback.
      if (websocket::is_upgrade(req)) {
        WsHandler handler;
        {
          std::lock_guard lock(mutex);
          auto it = ws_routes.find(record_of.path);
          if (it != ws_routes.end()) handler = it->second;
        }
        if (handler) {
          record(record_of);
          serve_websocket(local, stream, std::move(req), std::move(record_of), handler);
          break;
        }
      }

      // Recorded before the handler runs, so a test can wait for the request to arrive while its
      // handler is still blocking.
      record(record_of);
      Handler handler;
      {
        // The handler is copied under the lock and called after it is released. A slow handler
        // therefore does not hold up other connections, and replacing its route meanwhile does not
        // affect the running call.
        std::lock_guard lock(mutex);
        auto it = routes.find({record_of.method, record_of.path});
        if (it != routes.end()) handler = it->second;
        else if (fallback) handler = fallback;
      }
      Response response;
      if (handler) {
        try {
          response = handler(record_of);
        } catch (const std::exception& e) {
          response = Response{.status = 500, .body = e.what()};
        }
      } else {
        response.status = 404;
      }
      // A stop during the delay ends the connection with nothing written.
      if (response.delay.count() > 0 && !pause(response.delay)) break;
      if (response.drop) {
        // Shuts down the TCP socket beneath TLS, so the client gets no TLS close notification
        // either.
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        break;
      }
      bool close = response.close || !req.keep_alive();
      write_response(stream, response, close, ec);
      if (ec) break;
      if (response.cut_after) {
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        break;
      }
      if (close) {
        // Ends TLS properly, in contrast to the two cuts above, so the client can tell a complete
        // answer from a broken one.
        stream.shutdown(ec);
        break;
      }
    }
    // The order matters: once a descriptor is closed, the system may give its number to a newly
    // accepted connection. Forgetting it after the close could remove that connection's entry.
    forget(fd);
    stream.lowest_layer().close(ec);
  }

  // One duplex conversation: every step runs on the connection's own
  // io_context thread; the public calls only queue work for it.
  class Conversation final : public WsSession::Duplex, public std::enable_shared_from_this<Conversation> {
   public:
    Conversation(State& state, websocket::stream<TlsStream&>& ws, TlsStream& stream,
                 std::function<void(const WsMessage&)> received, std::function<void()> over)
        : state_(state), ws_(ws), stream_(stream), received_(std::move(received)), over_(std::move(over)),
          watch_(ws.get_executor()) {}

    bool send(WsMessage message) override {
      // The step runs later on the connection's thread, so true means queued, not sent. Should the
      // connection end first, the step is skipped and the message is discarded.
      return queue([this, m = std::move(message)]() mutable {
        outbox_.push_back(std::move(m));
        pump();
      });
    }
    void close(std::uint16_t code, std::string reason) override {
      queue([this, code, reason = std::move(reason)] {
        // Replaces a close that is still waiting its turn; the last code and reason given before
        // the frame is written are used.
        closing_.emplace(code, reason);
        pump();
      });
    }
    void drop() override { queue([this] { cut(); }); }
    void drop_mid_frame() override {
      queue([this] {
        cutting_ = true;
        pump();
      });
    }
    void hold_reads(bool hold) override {
      // Holding does not cancel a read already under way, so that one message is still delivered.
      // Releasing calls read() to start the chain again, which does nothing if a read is still
      // pending.
      queue([this, hold] {
        held_ = hold;
        read();
      });
    }

    void start() {
      read();
      tick();
    }
    // The connection's thread has stopped serving: later calls do nothing.
    void end() {
      std::lock_guard lock(mutex_);
      alive_ = false;
    }

    std::optional<std::uint16_t> peer_code;

   private:
    // The way in for other threads. The members below the mutex pair are touched by the posted
    // steps and completion handlers, which all run on the connection's thread and so need no lock.
    // The posted work holds a shared pointer, which keeps the captured this valid until the step
    // has run.
    bool queue(std::function<void()> step) {
      std::lock_guard lock(mutex_);
      if (!alive_) return false;
      asio::post(ws_.get_executor(), [self = shared_from_this(), step = std::move(step)] {
        if (!self->over_now_) step();
      });
      return true;
    }

    void read() {
      // At most one read may be outstanding on a Beast stream; reading_ ensures that when start, a
      // release and a completed read all call this.
      if (over_now_ || reading_ || held_) return;
      reading_ = true;
      ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->reading_ = false;
        if (ec) {
          if (ec == websocket::error::closed) self->peer_code = static_cast<std::uint16_t>(self->ws_.reason().code);
          self->finish();
          return;
        }
        WsMessage message{self->ws_.got_binary(), beast::buffers_to_string(self->buffer_.data())};
        self->buffer_.consume(self->buffer_.size());
        // Runs on the connection's thread before the next read starts. This keeps messages in
        // order, but a callback that blocks also stalls the queued writes.
        if (self->received_) self->received_(message);
        self->read();
      });
    }

    // Starts the next write if none is running, and is called again after each message. The order
    // of the branches is the priority: queued messages first, then the broken frame, then the
    // close. With two messages queued and a close requested, both messages go out before the close
    // frame.
    void pump() {
      if (over_now_ || writing_) return;
      auto self = shared_from_this();
      if (!outbox_.empty()) {
        writing_ = true;
        ws_.binary(outbox_.front().binary);
        // The write refers to the message inside the deque, so it is popped only on completion.
        // Adding to the back of a deque leaves references to its elements valid, so sends queued
        // meanwhile do no harm.
        ws_.async_write(asio::buffer(outbox_.front().data), [self](boost::system::error_code ec, std::size_t) {
          self->writing_ = false;
          self->outbox_.pop_front();
          if (ec) {
            self->cut();
            return;
          }
          self->pump();
        });
        return;
      }
      if (cutting_) {
        cutting_ = false;
        writing_ = true;
        // FIN + text, a 16-bit length of 256, then only 16 bytes of it.
        auto head = std::make_shared<std::string>(std::string("\x81\x7e\x01\x00", 4) + std::string(16, 'x'));
        // Written to the TLS stream directly, beneath the WebSocket layer, which would otherwise
        // frame the bytes itself. The handler captures head to keep the bytes alive until the
        // write is done.
        asio::async_write(stream_, asio::buffer(*head), [self, head](boost::system::error_code, std::size_t) {
          self->writing_ = false;
          self->cut();
        });
        return;
      }
      if (closing_) {
        writing_ = true;
        websocket::close_reason why(closing_->first);
        // A close frame has room for a short reason only, so a longer one is trimmed to what fits.
        why.reason = closing_->second.substr(0, why.reason.max_size());
        closing_.reset();
        ws_.async_close(why, [self](boost::system::error_code ec) {
          self->writing_ = false;
          if (ec) self->cut();
          // Otherwise the read sees the peer's close and finishes.
          if (!self->reading_) self->finish();
        });
      }
    }

    // Every 20 ms: end when the kit stops (a conversation whose reads are
    // held would not notice otherwise).
    void tick() {
      watch_.expires_after(std::chrono::milliseconds(20));
      watch_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->over_now_) return;
        bool stopping;
        {
          std::lock_guard lock(self->state_.mutex);
          stopping = self->state_.stopping;
        }
        if (stopping) {
          self->cut();
          return;
        }
        self->tick();
      });
    }

    // Shutting down makes the peer see the end at once; cancelling completes the pending
    // operations here with an error, and their handlers then find the conversation over.
    void cut() {
      boost::system::error_code ec;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream_.lowest_layer().cancel(ec);
      finish();
    }

    // Several paths can lead here for one ending, such as a failed write and the read it aborts,
    // so the second call returns at once. Cancelling the timer and the socket and calling over_,
    // which releases the work guard, leaves the io_context without work, and run() in duplex
    // returns.
    void finish() {
      if (over_now_) return;
      over_now_ = true;
      boost::system::error_code ec;
      watch_.cancel();
      stream_.lowest_layer().cancel(ec);
      if (over_) over_();
    }

    State& state_;
    websocket::stream<TlsStream&>& ws_;
    TlsStream& stream_;
    std::function<void(const WsMessage&)> received_;
    std::function<void()> over_;
    asio::steady_timer watch_;
    std::mutex mutex_;
    bool alive_ = true;
    // Used on the connection's thread only.
    beast::flat_buffer buffer_;
    std::deque<WsMessage> outbox_;
    std::optional<std::pair<std::uint16_t, std::string>> closing_;
    bool cutting_ = false, reading_ = false, writing_ = false, held_ = false, over_now_ = false;
  };

  class Session final : public WsSession {
   public:
    Session(State& state, asio::io_context& local, TlsStream& stream, http::request<http::string_body> upgrade,
            Request record)
        : state_(state),
          local_(local),
          stream_(stream),
          ws_(stream),
          upgrade_(std::move(upgrade)),
          record_(std::move(record)) {}

    const Request& request() const override { return record_; }

    bool accept(const Headers& extra) override {
      // The upgrade request can be answered once. A repeated accept reports the first result, and
      // one that follows reject returns false.
      if (decided_) return accepted_;
      decided_ = true;
      ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [name, value] : extra) res.set(name, value);
      }));
      boost::system::error_code ec;
      // The upgrade request was already read by the serve loop, so it is passed in rather than
      // read from the stream again.
      ws_.accept(upgrade_, ec);
      accepted_ = !ec;
      return accepted_;
    }

    void reject(const Response& response) override {
      if (decided_) return;
      decided_ = true;
      boost::system::error_code ec;
      state_.write_response(stream_, response, true, ec);
      stream_.shutdown(ec);
    }

    bool send_text(std::string_view text) override { return send(text, false); }
    bool send_binary(std::string_view bytes) override { return send(bytes, true); }

    std::optional<WsMessage> receive() override {
      if (!accepted_ || closed_) return std::nullopt;
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      ws_.read(buffer, ec);
      if (ec) {
        // The peer's code is known only if it sent a close frame. After a broken connection it
        // stays empty, and either way later calls on this session do nothing.
        if (ec == websocket::error::closed) peer_code_ = static_cast<std::uint16_t>(ws_.reason().code);
        closed_ = true;
        return std::nullopt;
      }
      return WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }

    std::optional<std::uint16_t> peer_close_code() const override { return peer_code_; }

    void close(std::uint16_t code, std::string_view reason) override {
      if (!accepted_ || closed_) return;
      // Set before the handshake, so whatever its outcome the session counts as closed and
      // serve_websocket does not close it again.
      closed_ = true;
      boost::system::error_code ec;
      websocket::close_reason why(code);
      why.reason.assign(reason.data(), std::min<std::size_t>(reason.size(), why.reason.max_size()));
      ws_.close(why, ec);
    }

    void drop() override {
      closed_ = true;
      boost::system::error_code ec;
      stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    }

    std::optional<std::uint16_t> duplex(const std::function<void(std::shared_ptr<Duplex>)>& opened,
                                        const std::function<void(const WsMessage&)>& received) override {
      if (!accepted_ || closed_) return peer_code_;
      // Keeps run() from returning while nothing is pending, for example when reads are held. The
      // conversation releases it when it finishes.
      auto guard = asio::make_work_guard(local_);
      auto conversation = std::make_shared<Conversation>(state_, ws_, stream_, received, [&guard] { guard.reset(); });
      // Called before the loop runs, on this same thread. Sends made inside it are queued and go
      // out once run() starts, so waiting in here for a reply would block forever.
      opened(conversation);
      conversation->start();
      local_.restart();
      local_.run();
      conversation->end();
      // The connection is used up after a duplex phase: sends, receives and a second duplex call
      // on this session do nothing more.
      closed_ = true;
      peer_code_ = conversation->peer_code;
      return peer_code_;
    }

    bool decided() const { return decided_; }
    bool open() const { return accepted_ && !closed_; }

   private:
    bool send(std::string_view data, bool binary) {
      if (!accepted_ || closed_) return false;
      ws_.binary(binary);
      boost::system::error_code ec;
      ws_.write(asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }

    State& state_;
    asio::io_context& local_;
    TlsStream& stream_;
    websocket::stream<TlsStream&> ws_;
    http::request<http::string_body> upgrade_;
    Request record_;
    bool decided_ = false;
    bool accepted_ = false;
    bool closed_ = false;
    std::optional<std::uint16_t> peer_code_;
  };

  // Makes sure that every handler leaves a definite ending: an exception cuts the connection, an
  // upgrade that was neither accepted nor rejected gets a 400, and a session left open is closed
  // with 1000.
  void serve_websocket(asio::io_context& local, TlsStream& stream, http::request<http::string_body> upgrade,
                       Request record, const WsHandler& handler) {
    Session session(*this, local, stream, std::move(upgrade), std::move(record));
    try {
      handler(session);
    } catch (const std::exception&) {
      session.drop();
      return;
    }
    if (!session.decided()) session.reject(Response{.status = 400});
    if (session.open()) session.close(1000, {});
  }

  void stop() {
    {
      // Holding the lock through the shutdowns keeps the listed descriptors open, since a
      // connection thread needs the same lock to take itself off the list before closing. The
      // shutdowns wake threads blocked in accept or in a read.
      std::lock_guard lock(mutex);
      stopping = true;
      changed.notify_all();
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined first, because after this no thread can be added to the list taken below.
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mutex);
      // The joins run without the lock, as the ending threads still need it to leave open_sockets.
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
  }
};

ServiceKit::ServiceKit() : ServiceKit(Options{}) {}

ServiceKit::ServiceKit(Options options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.options = std::move(options);
  // A CA passed by the test is used just within this constructor, for its PEM and to issue the
  // certificate. The names are taken as given; ipv6 does not add "::1" to them.
  const TestCa* ca = s.options.ca;
  if (ca == nullptr) {
    s.own_ca.emplace();
    ca = &*s.own_ca;
  }
  s.ca_pem = ca->pem();
  auto leaf = ca->issue(s.options.names);
  s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  s.tls.use_certificate_chain(asio::buffer(leaf.certificate_pem));
  s.tls.use_private_key(asio::buffer(leaf.private_key_pem), ssl::context::pem);

  auto address = s.options.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1");
  tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // With port 0 the system chooses a free port at bind, so the real number has to be read back
  // from the socket.
  s.port = s.acceptor.local_endpoint().port();
  // Started last: the socket is already listening, so clients can connect as soon as the
  // constructor returns, and an exception from an earlier step leaves no thread to join. The raw
  // pointer stays valid because the destructor joins the thread before it releases the state.
  s.accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

ServiceKit::~ServiceKit() { state_->stop(); }

std::string ServiceKit::origin() const {
  return std::string("https://") + (state_->options.ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(state_->port);
}

std::string ServiceKit::ws_origin() const {
  return std::string("wss://") + (state_->options.ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(state_->port);
}

std::uint16_t ServiceKit::port() const { return state_->port; }
const std::string& ServiceKit::ca_pem() const { return state_->ca_pem; }

void ServiceKit::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void ServiceKit::route(std::string method, std::string path, Response fixed) {
  // Wraps the answer in a handler that returns a fresh copy for each request. The lock is taken in
  // the other overload, so it must not be taken here as well.
  route(std::move(method), std::move(path), [fixed = std::move(fixed)](const Request&) { return fixed; });
}

void ServiceKit::fallback(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(handler);
}

void ServiceKit::websocket(std::string path, WsHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->ws_routes[std::move(path)] = std::move(handler);
}

std::vector<Request> ServiceKit::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ServiceKit::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The wait also ends when the kit stops, so the count is checked again to return false when too
  // few requests had arrived by then.
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count || state_->stopping; }) &&
         state_->requests.size() >= count;
}

std::size_t ServiceKit::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t ServiceKit::failed_handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed_handshakes;
}

bool ServiceKit::pause(std::chrono::milliseconds limit) const { return state_->pause(limit); }

}  // namespace tesk::testkit
