// Test support of the sign-in suites: a recording state sink, openers (one
// that fails, one that records, one that plays the browser by calling the
// loopback redirect), a raw TCP client, ID tokens, and a controller wired to a
// loopback service kit that plays the sign-in site, the service and the
// identity provider.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/src/base64.hpp"
#include "base/src/json.hpp"
#include "base/src/runtime.hpp"
#include "core/src/sign_in.hpp"
#include "core/src/url.hpp"
#include "testkit/service_kit.hpp"

namespace tesk::signin_test {

using namespace std::chrono_literals;

class RecordingSink final : public StateSink {
 public:
  void publish(const SignInState& state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    cv_.notify_all();
  }
  void publish_stored(const StoredSignIn& stored) override {
    std::lock_guard lock(mutex_);
    stored_.push_back(stored);
    cv_.notify_all();
  }
  std::vector<SignInState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<StoredSignIn> stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // Waits until some published state satisfies `pred`.
  template <class Pred>
  bool wait_state(Pred pred, std::chrono::milliseconds limit = 10s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& s : states_) {
        if (pred(s)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<SignInState> states_;
  std::vector<StoredSignIn> stored_;
};

// The query pairs of a page address.
inline std::map<std::string, std::string> query_of(const std::string& page) {
  std::map<std::string, std::string> out;
  auto parsed = url::parse(page);
  if (!parsed || !parsed->query) return out;
  for (auto& [k, v] : url::form_parse(*parsed->query)) out[k] = v;
  return out;
}

// Connects to 127.0.0.1:port; -1 when refused.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes (or 10 s pass).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One request on a new connection; the whole answer.
inline std::string round_trip(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  send_all(fd, request);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The opener of tests: records every page, fails when told, and when playing
// the browser calls the redirect of each page with `code` on a thread of its
// own and keeps the answer.
class TestOpener final : public Opener {
 public:
  std::expected<void, std::string> open_with(const std::string& url, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    pages_.push_back(url);
    if (fail_) return std::unexpected(*fail_);
    if (play_) {
      auto q = query_of(url);
      auto redirect = url::parse(q["redirect_uri"]);
      std::uint16_t port = redirect && redirect->port ? *redirect->port : 0;
      std::string request = "GET /callback?code=" + code_ + "&state=" + q["state"] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      auto answer = std::make_shared<std::promise<std::string>>();
      answers_.push_back(answer->get_future().share());
      threads_.emplace_back([port, request, answer] { answer->set_value(round_trip(port, request)); });
    }
    return {};
  }
  ~TestOpener() override {
    for (auto& t : threads_) t.join();
  }
  void fail(std::optional<std::string> e) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(e);
  }
  void play_browser(std::string code) {
    std::lock_guard lock(mutex_);
    play_ = true;
    code_ = std::move(code);
  }
  std::vector<std::string> pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }
  // The browser's answer to the n-th page it played.
  std::string answer(std::size_t n) {
    std::shared_future<std::string> f;
    {
      std::lock_guard lock(mutex_);
      if (n >= answers_.size()) return "<no page>";
      f = answers_[n];
    }
    if (f.wait_for(15s) != std::future_status::ready) return "<no answer>";
    return f.get();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> pages_;
  std::optional<std::string> fail_;
  bool play_ = false;
  std::string code_;
  std::vector<std::shared_future<std::string>> answers_;
  std::vector<std::thread> threads_;
};

// An ID token whose payload is `claims` (the signature is not checked).
inline std::string id_token(const nlohmann::json& claims) {
  return "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(claims.dump()) + ".c2ln";
}

inline std::string config_json(const std::string& service_origin, const std::string& api_key = "test-key_1") {
  nlohmann::ordered_json doc;
  doc["serviceOrigin"] = service_origin;
  doc["organizationPageOrigin"] = service_origin;
  doc["apiKey"] = api_key;
  return doc.dump();
}

// A controller over a service kit that serves everything: the sign-in site's
// "config.json", the service's "sign-in/token" and the provider's two routes.
struct World {
  testkit::ServiceKit kit;
  Runtime runtime{4};
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<TestOpener> opener = std::make_shared<TestOpener>();
  SignInController controller;

  World() {
    kit.route("GET", "/config.json", testkit::Response{.body = config_json(kit.origin())});
    controller = make();
  }
  ~World() { runtime.stop(); }

  SignInSettings settings() const {
    auto origin = url::parse_origin(kit.origin());
    SignInSettings s;
    s.page_origin = *origin;
    s.identity = credential::IdentityEndpoints{*origin, *origin};
    s.client.trust.ca_pem = kit.ca_pem();
    s.client.proxy = network::direct_proxy_lookup();
    s.head_timeout = 2s;
    return s;
  }
  SignInController make() {
    auto made = SignInController::create(settings(), SignInPorts{opener, vault, sink}, runtime.executor());
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  template <class T>
  T run(Async<T> work) {
    return runtime.block_on(std::move(work));
  }

  // Routes of a provider that signs in and renews with these answers.
  void provider(std::string refresh_token, std::optional<std::string> email) {
    nlohmann::json claims = nlohmann::json::object();
    if (email) claims["email"] = *email;
    nlohmann::json signed_in{{"idToken", id_token(claims)}, {"refreshToken", refresh_token}};
    kit.route("POST", "/v1/accounts:signInWithCustomToken", testkit::Response{.body = signed_in.dump()});
    nlohmann::json renewed{{"id_token", id_token(claims)}, {"refresh_token", refresh_token}};
    kit.route("POST", "/v1/token", testkit::Response{.body = renewed.dump()});
  }
  void service_token(std::string token = "custom-token") {
    kit.route("POST", "/sign-in/token", testkit::Response{.body = nlohmann::json{{"token", token}}.dump()});
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : kit.requests()) n += r.path == path;
    return n;
  }
};

inline bool is_waiting(const SignInState& s) { return s.kind() == SignInState::Kind::WaitingForBrowser; }

}  // namespace tesk::signin_test
