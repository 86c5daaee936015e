// A scripted sign-in over the loopback service kit for the account tests:
// tokens, settings and refusals are under the test's control, the requests go
// through the real HTTP client to the kit with its test CA.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/rest.hpp"
#include "testkit/service_kit.hpp"

namespace account_test {

using namespace std::chrono_literals;
using tesk::rest::SettingsFailure;
using tesk::rest::TokenFailure;

// Adapts a watch receiver to the follower port. Both methods use the same receiver, which the
// follower owns, so it does not depend on the FakeSignIn that made it staying alive.
class WatchFollower final : public tesk::rest::SignInFollower {
 public:
  explicit WatchFollower(tesk::WatchReceiver<bool> rx) : rx_(std::move(rx)) {}
  bool signed_in_now() override { return rx_.borrow_and_update(); }
  tesk::Async<bool> changed() override { return rx_.changed(); }

 private:
  tesk::WatchReceiver<bool> rx_;
};

// Answers the sign-in port from scripted values. A failure field that is set wins over the normal
// answer and stays in force until the test clears it. The state starts as signed out.
class FakeSignIn final : public tesk::rest::SignInPort {
 public:
  // The client trusts the kit's own CA, so requests to the kit pass real certificate checks. Both
  // origins are dereferenced unchecked and must parse.
  explicit FakeSignIn(const tesk::testkit::ServiceKit& kit)
      : http_(tesk::network::HttpClientSettings{.trust = {.ca_pem = kit.ca_pem()},
                                                .proxy = tesk::network::direct_proxy_lookup()}),
        watch_(tesk::watch(false)) {
    origin_ = *tesk::url::parse_origin(kit.origin());
    page_origin_ = *tesk::url::parse_origin("https://org.example");
  }

  // The scripted values are read in plain helpers, so no lock is held in a
  // coroutine body.
  tesk::Async<std::expected<std::string, TokenFailure>> fresh_id_token() override {
    // Counted before the failure is looked at, so a refused call uses up a number: after one
    // failure the next token is "token-2".
    const int call = ++token_calls;
    const auto failure = token_failure_now();
    std::expected<std::string, TokenFailure> out = std::string("token-") + std::to_string(call);
    if (failure) out = std::unexpected(*failure);
    co_return out;
  }
  tesk::Async<std::expected<tesk::url::Url, SettingsFailure>> service_origin() override {
    // The same scripted failure serves service_origin and page_config, so a test cannot fail just
    // one of them.
    const auto [failure, origin] = settings_now();
    std::expected<tesk::url::Url, SettingsFailure> out = origin;
    if (failure) out = std::unexpected(*failure);
    co_return out;
  }
  tesk::Async<std::expected<tesk::environment::PageConfig, SettingsFailure>> page_config() override {
    const auto [failure, origin] = settings_now();
    std::expected<tesk::environment::PageConfig, SettingsFailure> out =
        tesk::environment::PageConfig{origin, page_origin_, "key", std::nullopt, std::nullopt};
    if (failure) out = std::unexpected(*failure);
    co_return out;
  }
  tesk::Async<void> refuse(tesk::contract::RefusalReason reason) override {
    // Takes a moment, as the real sign-out does: the caller must wait for it.
    const tesk::Executor executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, 20ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Recorded only after the wait, so a caller that does not await the refusal finds refused()
    // still empty.
    note_refusal(reason);
  }
  tesk::network::HttpClient http() const override { return http_; }
  std::unique_ptr<tesk::rest::SignInFollower> follow() override {
    // Each follower gets its own copy of the receiver; the original stays here for later
    // followers.
    return std::make_unique<WatchFollower>(watch_.second);
  }

  std::vector<tesk::contract::RefusalReason> refused() {
    std::lock_guard lock(mutex_);
    return refusals;
  }
  void set_origin(tesk::url::Url origin) {
    std::lock_guard lock(mutex_);
    origin_ = std::move(origin);
  }
  void set_signed_in(bool on) { watch_.first.send(on); }
  // Moves the sender into a local that is destroyed on return, which ends the channel for its
  // followers. set_signed_in must not be called afterwards.
  void close_watch() { auto gone = std::move(watch_.first); }

  // Tests write these two fields directly and without the lock, so set them between calls and not
  // while a request is running.
  std::optional<TokenFailure> token_failure;
  std::optional<SettingsFailure> settings_failure;
  std::atomic<int> token_calls{0};
  std::vector<tesk::contract::RefusalReason> refusals;

 private:
  std::optional<TokenFailure> token_failure_now() {
    std::lock_guard lock(mutex_);
    return token_failure;
  }
  // Failure and origin are copied under one lock, so they belong to the same moment even if
  // set_origin runs alongside.
  std::pair<std::optional<SettingsFailure>, tesk::url::Url> settings_now() {
    std::lock_guard lock(mutex_);
    return {settings_failure, origin_};
  }
  void note_refusal(tesk::contract::RefusalReason reason) {
    std::lock_guard lock(mutex_);
    refusals.push_back(reason);
  }

  // Guards the scripted failures, the refusals and origin_. page_origin_ needs no lock because it
  // is not changed after construction.
  std::mutex mutex_;
  tesk::network::HttpClient http_;
  tesk::url::Url origin_;
  tesk::url::Url page_origin_;
  // Sender first, receiver second.
  std::pair<tesk::WatchSender<bool>, tesk::WatchReceiver<bool>> watch_;
};

// Polls `done` up to a generous limit (only a guard against a hang).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check, so a condition that came true during the final sleep still counts. It also
  // means `done` runs at least once with a limit of zero.
  return done();
}

}  // namespace account_test
