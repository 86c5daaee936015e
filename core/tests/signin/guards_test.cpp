// The sign-in controller's guards against late results: each test here
// fails when its guard is taken out (a generation check, a stop, a close, a
// forgotten handle), and the REST client's refusal to send a request that
// cannot be made.
#include <semaphore>

#include "base/src/task.hpp"
#include "core/src/loopback.hpp"
#include "core/src/rest.hpp"
#include "support.hpp"

namespace tesk::signin_test {
namespace {

using contract::RefusalReason;
using Kind = SignInState::Kind;

const SignInState plain_wait = SignInState::waiting_for_browser(std::nullopt);

std::uint16_t redirect_port(const std::string& page) {
  auto redirect = url::parse(query_of(page)["redirect_uri"]);
  return redirect && redirect->port ? *redirect->port : 0;
}

// Whether connections to the port are refused, allowing a moment for a
// stopped task to close its listener.
bool refuses(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A route that holds its answer until the test lets it go. The waits are
// bounded, so that a missed step fails the test instead of hanging it.
struct HeldRoute {
  std::binary_semaphore asked{0}, release{0};
  testkit::Handler answer(testkit::Response response) {
    return [this, response](const testkit::Request&) {
      asked.release();
      (void)release.try_acquire_for(60s);
      return response;
    };
  }
  bool wait_asked() { return asked.try_acquire_for(60s); }
};

testkit::Response renewed(const std::string& refresh_token) {
  return testkit::Response{
      .body = nlohmann::json{{"id_token", id_token({{"email", "ana@example.com"}})}, {"refresh_token", refresh_token}}
                  .dump()};
}

template <class T>
T joined(World& w, const Task<T>& task) {
  auto result = w.run(task.join());
  EXPECT_TRUE(result.has_value());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

TEST(Guards, ADesktopSignOutDuringTheChecksRenewalSettlesNothing) {
  struct Case {
    const char* what;
    testkit::Response provider;
  };
  const Case cases[] = {
      // The renewal ends Unreachable: the check would settle "unreachable".
      {"provider down", testkit::Response{.status = 503}},
      // The renewal drops its tokens (SignedOut): the check would open the page.
      {"provider renewed", renewed("refresh-2")},
  };
  for (const auto& k : cases) {
    World w;
    w.vault->set_secret("refresh-1");
    HeldRoute held;
    w.kit.route("POST", "/v1/token", held.answer(k.provider));
    auto check = spawn(w.runtime.executor(), w.controller.check_vault());
    ASSERT_TRUE(held.wait_asked()) << k.what;
    ASSERT_TRUE(w.controller.delete_credential().has_value()) << k.what;
    held.release.release();
    joined(w, check);
    EXPECT_TRUE(w.sink->states().empty()) << k.what;   // neither "signed_in" nor "unreachable" nor a page
    EXPECT_TRUE(w.opener->pages().empty()) << k.what;
    EXPECT_EQ(w.controller.state(), SignInState::checking()) << k.what;
    EXPECT_EQ(w.vault->stores(), 0) << k.what;
  }
}

TEST(Guards, ARevocationFoundByARenewalThatASignOutOvertookIsNotActedOn) {
  World w;
  w.vault->set_secret("refresh-1");
  HeldRoute held;
  w.kit.route("POST", "/v1/token",
              held.answer(testkit::Response{.status = 400, .body = R"({"error":{"message":"TOKEN_EXPIRED"}})"}));
  auto renewal = spawn(w.runtime.executor(), w.controller.fresh_id_token());
  ASSERT_TRUE(held.wait_asked());
  ASSERT_TRUE(w.controller.delete_credential().has_value());
  held.release.release();
  EXPECT_EQ(joined(w, renewal), std::unexpected(TokenError::SignedOut));
  EXPECT_EQ(w.vault->removes(), 1);         // the sign-out's delete only
  EXPECT_TRUE(w.opener->pages().empty());   // no browser attempt for the revocation
  EXPECT_TRUE(w.sink->states().empty());
}

TEST(Guards, AnExchangeOvertakenByANewerAttemptStoresNothing) {
  World w;
  w.service_token();
  HeldRoute held;
  w.kit.route("POST", "/v1/accounts:signInWithCustomToken",
              held.answer(testkit::Response{
                  .body = nlohmann::json{{"idToken", id_token({{"email", "ana@example.com"}})}, {"refreshToken", "refresh-1"}}
                              .dump()}));
  const std::uint64_t attempt = w.controller.machine()->attempt;
  const std::uint64_t generation = w.controller.machine()->credential_generation;
  auto completing = spawn(w.runtime.executor(),
                          w.controller.complete("code", "verifier", "http://127.0.0.1:1/callback", attempt, generation));
  ASSERT_TRUE(held.wait_asked());
  w.run(w.controller.open_page(std::nullopt));  // a newer attempt; the credential generation stays
  ASSERT_EQ(w.controller.machine()->credential_generation, generation);
  held.release.release();
  EXPECT_EQ(joined(w, completing), SignInController::Outcome::Failed);
  EXPECT_EQ(w.vault->stores(), 0);
  EXPECT_EQ(w.vault->secret(), std::nullopt);
  EXPECT_EQ(w.controller.stored(), StoredSignIn{});
}

// An opener whose first page is held until the test lets it go.
class HeldOpener final : public Opener {
 public:
  std::expected<void, std::string> open_with(const std::string& url, const std::optional<std::string>&) override {
    bool first;
    {
      std::lock_guard lock(mutex_);
      pages_.push_back(url);
      first = pages_.size() == 1;
    }
    if (first) {
      entered.release();
      (void)release.try_acquire_for(60s);
    }
    return {};
  }
  std::vector<std::string> pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }
  std::binary_semaphore entered{0}, release{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> pages_;
};

TEST(Guards, AnAttemptOvertakenWhileItsPageOpenedStopsItsOwnWaitTask) {
  World w;
  auto opener = std::make_shared<HeldOpener>();
  auto made = SignInController::create(w.settings(), SignInPorts{opener, w.vault, w.sink}, w.runtime.executor());
  ASSERT_TRUE(made.has_value());
  SignInController c = *made;
  auto first = spawn(w.runtime.executor(), c.open_page(std::nullopt));
  ASSERT_TRUE(opener->entered.try_acquire_for(60s));
  w.run(c.open_page(RefusalReason::SignInRevoked));  // the newer attempt goes all the way meanwhile
  opener->release.release();
  joined(w, first);

  const auto pages = opener->pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(refuses(redirect_port(pages[0])));  // one listener is left: the newer one's
  int fd = connect_to(redirect_port(pages[1]));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(c.state(), SignInState::waiting_for_browser(RefusalReason::SignInRevoked));
  EXPECT_EQ(c.machine()->attempt, 2u);
}

TEST(Guards, TheListenerClosesBeforeTheCodeIsExchangedAndTheSettledTaskIsForgotten) {
  World w;
  w.provider("refresh-1", "ana@example.com");
  HeldRoute held;
  w.kit.route("POST", "/sign-in/token", held.answer(testkit::Response{.body = R"({"token":"custom-token"})"}));
  w.opener->play_browser("the-code_1");
  w.run(w.controller.check_vault());  // an empty keychain: the page opens and the browser comes back
  ASSERT_TRUE(held.wait_asked());
  const std::uint16_t port = redirect_port(w.opener->pages().at(0));
  // While the service is asked, nobody else can reach the listener.
  const int fd = connect_to(port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
  ASSERT_TRUE(w.controller.machine()->wait.has_value());
  held.release.release();
  ASSERT_TRUE(w.sink->wait_state([](const SignInState& s) { return s.kind() == Kind::SignedIn; }));
  EXPECT_TRUE(w.opener->answer(0).ends_with(loopback::success_page));
  // The task that settled its own result is no longer the attempt's to stop.
  EXPECT_FALSE(w.controller.machine()->wait.has_value());
  EXPECT_EQ(w.vault->secret(), std::optional<std::string>("refresh-1"));
}

TEST(Guards, ARequestThatCannotBeMadeFailsAndSendsNothing) {
  World w;
  w.vault->set_secret("refresh-1");
  // The renewed identity token carries a line break, which no header may.
  w.kit.route("POST", "/v1/token",
              testkit::Response{.body = nlohmann::json{{"id_token", "eyJ.e30.c2ln\r\nx-injected: yes"},
                                                       {"refresh_token", "refresh-1"}}.dump()});
  w.kit.fallback([](const testkit::Request&) { return testkit::Response{.status = 200}; });
  rest::Client client(rest::sign_in_port(w.controller));
  auto sent = w.run(client.send("GET", {"organizations"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), RequestError::failed());
  auto raw = w.run(client.send_raw("PUT", {"file"}, "bytes", 5s));
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error(), RequestError::failed());
  for (const auto& r : w.kit.requests()) {
    EXPECT_TRUE(r.path == "/config.json" || r.path == "/v1/token") << r.path;
    EXPECT_FALSE(r.header("x-injected").has_value());
  }
}

}  // namespace
}  // namespace tesk::signin_test
