#include "testkit/service_kit.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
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
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); });
}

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
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? std::string() : out.target.substr(q + 1);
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

struct ServiceKit::State {
  Options options;
  std::optional<TestCa> own_ca;
  std::string ca_pem;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::map<std::string, WsHandler> ws_routes;
  Handler fallback;
  std::vector<Request> requests;
  std::size_t connections = 0;
  std::size_t failed_handshakes = 0;
  std::set<int> open_sockets;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  void record(const Request& request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    changed.notify_all();
  }

  bool pause(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, limit, [&] { return stopping; });
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      std::size_t id = ++connections;
      open_sockets.insert(socket.native_handle());
      threads.emplace_back([this, id, s = std::move(socket)]() mutable { serve(std::move(s), id); });
    }
  }

  void forget(int fd) {
    std::lock_guard lock(mutex);
    open_sockets.erase(fd);
  }

  void write_response(TlsStream& stream, const Response& response, bool close, boost::system::error_code& ec) {
    std::string head = head_text(response, close);
    asio::write(stream, asio::buffer(head), ec);
    if (ec) return;
    std::size_t count = response.cut_after ? std::min(*response.cut_after, response.body.size()) : response.body.size();
    if (count > 0) asio::write(stream, asio::buffer(response.body.data(), count), ec);
  }

  void serve(tcp::socket socket, std::size_t id) {
    int fd = socket.native_handle();
    TlsStream stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) {
      std::lock_guard lock(mutex);
      ++failed_handshakes;
      open_sockets.erase(fd);
      return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(512u * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      auto req = parser.release();
      Request record_of = to_record(req, id);

      if (websocket::is_upgrade(req)) {
        WsHandler handler;
        {
          std::lock_guard lock(mutex);
          auto it = ws_routes.find(record_of.path);
          if (it != ws_routes.end()) handler = it->second;
        }
        if (handler) {
          record(record_of);
          serve_websocket(stream, std::move(req), std::move(record_of), handler);
          break;
        }
      }

      record(record_of);
      Handler handler;
      {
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
      if (response.delay.count() > 0 && !pause(response.delay)) break;
      if (response.drop) {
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
        stream.shutdown(ec);
        break;
      }
    }
    forget(fd);
    stream.lowest_layer().close(ec);
  }

  class Session final : public WsSession {
   public:
    Session(State& state, TlsStream& stream, http::request<http::string_body> upgrade, Request record)
        : state_(state), stream_(stream), ws_(stream), upgrade_(std::move(upgrade)), record_(std::move(record)) {}

    const Request& request() const override { return record_; }

    bool accept(const Headers& extra) override {
      if (decided_) return accepted_;
      decided_ = true;
      ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [name, value] : extra) res.set(name, value);
      }));
      boost::system::error_code ec;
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
        if (ec == websocket::error::closed) peer_code_ = static_cast<std::uint16_t>(ws_.reason().code);
        closed_ = true;
        return std::nullopt;
      }
      return WsMessage{ws_.got_binary(), beast::buffers_to_string(buffer.data())};
    }

    std::optional<std::uint16_t> peer_close_code() const override { return peer_code_; }

    void close(std::uint16_t code, std::string_view reason) override {
      if (!accepted_ || closed_) return;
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
    TlsStream& stream_;
    websocket::stream<TlsStream&> ws_;
    http::request<http::string_body> upgrade_;
    Request record_;
    bool decided_ = false;
    bool accepted_ = false;
    bool closed_ = false;
    std::optional<std::uint16_t> peer_code_;
  };

  void serve_websocket(TlsStream& stream, http::request<http::string_body> upgrade, Request record,
                       const WsHandler& handler) {
    Session session(*this, stream, std::move(upgrade), std::move(record));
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
      std::lock_guard lock(mutex);
      stopping = true;
      changed.notify_all();
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : open_sockets) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::thread> to_join;
    {
      std::lock_guard lock(mutex);
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
  }
};

ServiceKit::ServiceKit() : ServiceKit(Options{}) {}

ServiceKit::ServiceKit(Options options) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.options = std::move(options);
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
  tcp::endpoint endpoint(address, 0);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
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
