// The live link's tests: a scripted sign-in whose tokens and service origin
// the test sets, an organization controller over it, and a live endpoint on a
// loopback service kit with its test CA.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/organization.hpp"
#include "core/src/rest.hpp"
#include "core/src/session.hpp"
#include "core/src/turns.hpp"
#include "testkit/live_endpoint.hpp"
#include "testkit/service_kit.hpp"

namespace link_test {

using namespace std::chrono_literals;
using tesk::rest::SettingsFailure;
using tesk::rest::TokenFailure;

// Lets a test on its own thread drive the link's coroutines: connect() spawns one connection
// attempt on the fixture's strand and blocks until its outcome is there. The attempt gets its
// token and origin from the scripted sign-in, through the organization controller, and then dials
// the loopback kit, where the live endpoint answers on live_path. Tests steer an attempt by
// changing the sign-in, the trust anchors or the endpoint's next answer before they call
// connect(). The sign-in is shared between threads, so its changing state sits behind a mutex.
inline constexpr const char* session_id = "Sess_ion-0123456789abc";
inline constexpr const char* organization_id = "org-1";
// Contains the organization id written out, so a change to organization_id has to be made here
// too.
inline constexpr const char* live_path = "/organizations/org-1/sessions/live";

// Reports a signed-in user and ends changed() at once with false, so no sign-in change ever comes
// from it.
class NoFollower final : public tesk::rest::SignInFollower {
 public:
  bool signed_in_now() override { return true; }
  tesk::Async<bool> changed() override { co_return false; }
};

// Tokens and the service origin as the test sets them.
class ScriptedSignIn final : public tesk::rest::SignInPort {
 public:
  // The origin must parse, since the result is dereferenced directly; set_origin has the same
  // precondition.
  ScriptedSignIn(std::string origin, std::string ca_pem)
      : http_(tesk::network::HttpClientSettings{.trust = {.ca_pem = std::move(ca_pem)},
                                                .proxy = tesk::network::direct_proxy_lookup()}) {
    origin_ = *tesk::url::parse(origin);
  }
  tesk::Async<std::expected<std::string, TokenFailure>> fresh_id_token() override {
    // Both values are copied under one lock, so they belong to the same moment. A set failure wins
    // over the token until it is cleared.
    const auto [failure, token] = token_now();
    std::expected<std::string, TokenFailure> out = token;
    if (failure) out = std::unexpected(*failure);
    co_return out;
  }
  tesk::Async<std::expected<tesk::url::Url, SettingsFailure>> service_origin() override {
    const auto origin = origin_now();
    std::expected<tesk::url::Url, SettingsFailure> out = origin;
    co_return out;
  }
  tesk::Async<std::expected<tesk::environment::PageConfig, SettingsFailure>> page_config() override {
    std::expected<tesk::environment::PageConfig, SettingsFailure> out = std::unexpected(SettingsFailure::Invalid);
    co_return out;
  }
  // Only records the reason; the token and the origin stay as they were, so later attempts in the
  // same test still work.
  tesk::Async<void> refuse(tesk::contract::RefusalReason reason) override {
    std::lock_guard lock(mutex_);
    refusals_.push_back(reason);
    co_return;
  }
  tesk::network::HttpClient http() const override { return http_; }
  std::unique_ptr<tesk::rest::SignInFollower> follow() override { return std::make_unique<NoFollower>(); }

  void set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  // Passing nullopt clears the failure, and the stored token is served again.
  void set_token_failure(std::optional<TokenFailure> failure) {
    std::lock_guard lock(mutex_);
    failure_ = failure;
  }
  void set_origin(std::string origin) {
    std::lock_guard lock(mutex_);
    origin_ = *tesk::url::parse(origin);
  }
  std::vector<tesk::contract::RefusalReason> refusals() const {
    std::lock_guard lock(mutex_);
    return refusals_;
  }

 private:
  std::pair<std::optional<TokenFailure>, std::string> token_now() const {
    std::lock_guard lock(mutex_);
    return {failure_, token_};
  }
  tesk::url::Url origin_now() const {
    std::lock_guard lock(mutex_);
    return origin_;
  }
  // Guards the origin, the token, the failure and the refusals, which the test thread and the
  // runtime's threads both use. The HTTP client is set once in the constructor and needs no lock.
  mutable std::mutex mutex_;
  tesk::network::HttpClient http_;
  tesk::url::Url origin_;
  std::string token_ = "token-1";
  std::optional<TokenFailure> failure_;
  std::vector<tesk::contract::RefusalReason> refusals_;
};

class NoOrganizationSink final : public tesk::OrganizationSink {
 public:
  void publish(const tesk::OrganizationState&) override {}
};

inline tesk::session::LiveSession live_session() {
  tesk::session::LiveSession live;
  live.session_id = session_id;
  live.organization_id = organization_id;
  live.heartbeat_interval = 5s;
  live.inactivity_ceiling = 900s;
  live.pass_wait = 300s;
  live.capture_health_threshold = 10s;
  live.next_turn = 1;
  live.epoch = 3;
  return live;
}

// Runs `work` on `strand` and waits for it from the test thread.
template <class T>
T run_on(const tesk::Executor& strand, tesk::Async<T> work) {
  // The future's get() rethrows what the coroutine throws, so an exception reaches the test.
  // Calling this from the strand itself would deadlock, because the work could not start while the
  // caller blocks.
  auto future = boost::asio::co_spawn(strand, std::move(work), boost::asio::use_future);
  return future.get();
}

// A kit, a live endpoint on the session's path, a sign-in whose origin is the
// kit's, and an organization controller over it.
struct LinkFixture : ::testing::Test {
  LinkFixture() : LinkFixture(tesk::testkit::ServiceKit::Options{}) {}
  explicit LinkFixture(tesk::testkit::ServiceKit::Options options)
      : kit(std::move(options)),
        live(kit, live_path),
        sign_in(std::make_shared<ScriptedSignIn>(kit.origin(), kit.ca_pem())),
        organization(sign_in, std::make_shared<NoOrganizationSink>(), {}, runtime.executor()),
        strand(runtime.strand()) {
    trust.ca_pem = kit.ca_pem();
  }

  // Each call starts from a fresh session and reads trust as it is now. The socket is only in the
  // returned outcome; the fixture does not keep it.
  tesk::turns::Connected connect(tesk::turns::Timing timing = {}) {
    return run_on(strand, tesk::turns::connect(live_session(), organization, trust, std::move(timing)));
  }

  // Members are built in this order and destroyed in reverse: the kit must exist before the
  // sign-in asks for its origin, and the runtime must outlive what runs on its executor.
  tesk::Runtime runtime{2};
  tesk::testkit::ServiceKit kit;
  tesk::testkit::LiveEndpoint live;
  std::shared_ptr<ScriptedSignIn> sign_in;
  tesk::OrganizationController organization;
  tesk::network::TrustAnchors trust;
  tesk::Executor strand;
};

}  // namespace link_test
