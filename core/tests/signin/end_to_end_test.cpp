// The whole sign-in against a loopback service kit that plays the sign-in
// site ("config.json"), the service ("sign-in/token") and the identity
// provider (both routes, the API key as the query parameter "key"), with an
// opener that plays the browser.
#include <atomic>
#include <semaphore>

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/credential.hpp"
#include "core/src/loopback.hpp"
#include "core/src/service.hpp"
#include "support.hpp"

namespace tesk::signin_test {
namespace {

using contract::RefusalReason;
using Kind = SignInState::Kind;

// This and plain_wait are the same kind of state and differ only in the refusal reason they carry,
// so a test that compares whole states also says why the page was opened.
const SignInState revoked_wait = SignInState::waiting_for_browser(RefusalReason::SignInRevoked);
const SignInState plain_wait = SignInState::waiting_for_browser(std::nullopt);
const SignInState failed = SignInState::signed_out(SignedOutReason::SignInFailed);

// Googletest builds a new fixture for each test, so w starts afresh there. The tests that loop
// over independent sign-ins make their own World per case, because a vault, a page list or a
// request count left by one case would spoil the next.
class EndToEnd : public ::testing::Test {
 protected:
  World w;
  // Bound to a member of w, so it must stay declared after w: members are initialised in the order
  // of their declaration.
  SignInController& c = w.controller;

  // Runs the check of the stored sign-in and, when it opens the page, the
  // browser's return, until the attempt settles.
  SignInState sign_in_through_the_browser() {
    // The browser's part has to be set before the check starts, since the page may open while
    // check_vault is still running.
    w.opener->play_browser("the-code_1");
    w.run(c.check_vault());
    // check_vault can return while the code is still being exchanged, so its end does not mean
    // that the attempt has settled. SignedOut ends the wait too: a failed sign-in then shows up in
    // the caller's comparison instead of as a timeout.
    EXPECT_TRUE(w.sink->wait_state([](const SignInState& s) {
      return s.kind() == Kind::SignedIn || s.kind() == Kind::SignedOut;
    }));
    return c.state();
  }
};

TEST_F(EndToEnd, AFullSignInStoresTheRefreshTokenAndAnswersTheSuccessPage) {
  w.service_token("custom-1");
  w.provider("refresh-1", "ana@example.com");
  EXPECT_EQ(sign_in_through_the_browser(), SignInState::signed_in());
  EXPECT_EQ(w.vault->secret(), std::optional<std::string>("refresh-1"));
  EXPECT_EQ(c.stored(), (StoredSignIn{true, "ana@example.com"}));
  EXPECT_EQ(w.sink->stored().back(), (StoredSignIn{true, "ana@example.com"}));

  const std::string answer = w.opener->answer(0);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with(loopback::success_page));

  // The exchange: no authorization, exactly the three members, the
  // destination as it was sent to the sign-in page.
  const std::string redirect = query_of(w.opener->pages()[0])["redirect_uri"];
  // The expectations in the loop run only for requests that were made. These flags make the test
  // fail when one of the two never arrived.
  bool exchanged = false, signed_at_provider = false;
  for (const auto& r : w.kit.requests()) {
    if (r.path == "/sign-in/token") {
      exchanged = true;
      EXPECT_EQ(r.method, "POST");
      EXPECT_FALSE(r.header("authorization").has_value());
      EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
      auto body = nlohmann::json::parse(r.body);
      // The count comes before the lookups because operator[] on a non-const JSON object adds a
      // missing key. Three members here and three matching names below leave no room for a fourth.
      ASSERT_EQ(body.size(), 3u);
      EXPECT_EQ(body["code"], "the-code_1");
      // 43 characters is the shortest code verifier that PKCE allows.
      EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 43u);
      EXPECT_EQ(body["destination"], redirect);
    }
    if (r.path == "/v1/accounts:signInWithCustomToken") {
      signed_at_provider = true;
      EXPECT_EQ(r.query, "key=test-key_1");
      EXPECT_FALSE(r.header("authorization").has_value());
      // Compared as text, so the order of the members matters as well: nlohmann::json writes
      // object keys sorted, returnSecureToken before token.
      EXPECT_EQ(r.body, R"({"returnSecureToken":true,"token":"custom-1"})");
    }
  }
  EXPECT_TRUE(exchanged);
  EXPECT_TRUE(signed_at_provider);
  // Opening the page, the exchange and the provider call all need the page configuration, yet a
  // single read serves the whole sign-in.
  EXPECT_EQ(w.requests_to("/config.json"), 1u);
}

TEST_F(EndToEnd, ARestartWithAStoredCredentialIsSignedInWithoutABrowser) {
  // A restart is played by a vault that already holds a token. No browser is set up, so only the
  // renewal can lead to signed_in.
  w.vault->set_secret("refresh-1");
  w.provider("refresh-1", "ana@example.com");
  w.run(c.check_vault());
  EXPECT_EQ(c.state(), SignInState::signed_in());
  EXPECT_TRUE(w.opener->pages().empty());
  EXPECT_EQ(c.stored(), (StoredSignIn{true, "ana@example.com"}));
  EXPECT_EQ(w.vault->stores(), 0);  // the same refresh token came back: nothing written

  for (const auto& r : w.kit.requests()) {
    if (r.path != "/v1/token") continue;
    EXPECT_EQ(r.query, "key=test-key_1");
    EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/x-www-form-urlencoded"));
    EXPECT_EQ(r.body, "grant_type=refresh_token&refresh_token=refresh-1");
  }
}

// The provider's message may go on after its code, with a colon or a space: "USER_DISABLED: The
// user account..." must count as USER_DISABLED, and "INVALID_REFRESH_TOKEN the token is gone" as
// INVALID_REFRESH_TOKEN.
TEST_F(EndToEnd, EachRevokingCodeDeletesTheCredentialAndReopensTheBrowserSignIn) {
  for (std::string message : {"TOKEN_EXPIRED", "USER_DISABLED: The user account has been disabled.",
                              "USER_NOT_FOUND", "INVALID_REFRESH_TOKEN the token is gone"}) {
    World world;
    world.vault->set_secret("refresh-1");
    world.kit.route("POST", "/v1/token",
                    testkit::Response{.status = 400, .body = nlohmann::json{{"error", {{"message", message}}}}.dump()});
    // The revocation is met by a plain request for a token, not by check_vault, so this also shows
    // that any caller's renewal can reopen the sign-in page.
    auto token = world.run(world.controller.fresh_id_token());
    EXPECT_EQ(token, std::unexpected(TokenError::Revoked)) << message;
    // By the time the result comes back, the page is open again.
    EXPECT_EQ(world.vault->secret(), std::nullopt) << message;
    EXPECT_EQ(world.controller.state(), revoked_wait) << message;
    // Nobody plays the browser here, so the attempt stays open and the state above remains the
    // waiting one.
    EXPECT_EQ(world.opener->pages().size(), 1u) << message;
    EXPECT_EQ(world.controller.stored(), StoredSignIn{}) << message;
  }
}

// Here the credential must outlive the failure, since deleting it would force a new browser
// sign-in. Only the state differs: a 502 gives unreachable, which retry_renewal can leave again,
// while an answer that makes no sense gives signed_out.
TEST_F(EndToEnd, OtherRenewalFailuresKeepTheCredential) {
  struct Case {
    const char* what;
    testkit::Response answer;
    SignInState after_check;
  };
  // The near misses matter most: "token_expired" differs from a revoking code only by its case,
  // and the bare text TOKEN_EXPIRED is not inside a JSON error, so neither may count as a
  // revocation.
  const Case cases[] = {
      {"another code", {.status = 400, .body = R"({"error":{"message":"INVALID_GRANT_TYPE"}})"}, failed},
      {"a lower-case code", {.status = 400, .body = R"({"error":{"message":"token_expired"}})"}, failed},
      {"a body that is not JSON", {.status = 400, .body = "TOKEN_EXPIRED"}, failed},
      {"no refresh token", {.status = 200, .body = R"({"id_token":"a.b.c"})"}, failed},
      {"a 502", {.status = 502}, SignInState::unreachable()},
  };
  for (const auto& k : cases) {
    World world;
    world.vault->set_secret("refresh-1");
    world.kit.route("POST", "/v1/token", k.answer);
    world.run(world.controller.check_vault());
    EXPECT_EQ(world.controller.state(), k.after_check) << k.what;
    EXPECT_EQ(world.vault->secret(), std::optional<std::string>("refresh-1")) << k.what;
    // The mark still says that a credential is there, although no renewal succeeded. The email is
    // empty because no identity token was accepted that could have given one.
    EXPECT_EQ(world.controller.stored(), (StoredSignIn{true, std::nullopt})) << k.what;
    EXPECT_TRUE(world.opener->pages().empty()) << k.what;
  }
}

TEST_F(EndToEnd, AnUnreachableSignInSiteMakesTheCheckUnreachableAndNothingIsKept) {
  w.vault->set_secret("refresh-1");
  w.provider("refresh-1", std::nullopt);
  w.kit.route("GET", "/config.json", testkit::Response{.status = 503});
  w.run(c.check_vault());
  EXPECT_EQ(c.state(), SignInState::unreachable());
  w.kit.route("GET", "/config.json", testkit::Response{.body = config_json(w.kit.origin())});
  // The retry works from the credential left in the vault, without another check_vault, and ends
  // signed in only if the failed check kept that credential.
  w.run(c.retry_renewal());
  EXPECT_EQ(c.state(), SignInState::signed_in());
  // One request failed and one succeeded. A count of 1 would mean that the 503 had been
  // remembered.
  EXPECT_EQ(w.requests_to("/config.json"), 2u);
}

TEST_F(EndToEnd, TwoConcurrentReadsOfThePageConfigurationSendOneRequest) {
  w.kit.route("GET", "/config.json", [&](const testkit::Request&) {
    w.kit.pause(200ms);  // both readers are waiting meanwhile
    return testkit::Response{.body = config_json(w.kit.origin())};
  });
  auto both = w.run([](SignInController c) -> Async<std::pair<SharedPageConfig, SharedPageConfig>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Both tasks are spawned before either is joined, so the second read meets the first one in
    // flight. Joining the first before spawning the second would only test the value kept
    // afterwards.
    auto first = spawn(ex, c.page_config());
    auto second = spawn(ex, c.page_config());
    auto a = co_await first.join();
    auto b = co_await second.join();
    // Each join result has two layers that can fail, the task and the read itself. Either failure
    // becomes a null pointer, which the assertion below catches before anything is dereferenced.
    co_return std::pair{a && *a ? **a : nullptr, b && *b ? **b : nullptr};
  }(c));
  ASSERT_TRUE(both.first && both.second);
  EXPECT_EQ(both.first, both.second);
  EXPECT_EQ(both.first->api_key, "test-key_1");
  EXPECT_EQ(w.requests_to("/config.json"), 1u);
  // service_origin draws on the same kept configuration, so the request count stays at 1.
  EXPECT_TRUE(w.run(c.service_origin()).has_value());
  EXPECT_EQ(w.requests_to("/config.json"), 1u);
}

TEST_F(EndToEnd, AFailedReadOfThePageConfigurationIsNotKept) {
  struct Case {
    testkit::Response answer;
    environment::ConfigError error;
  };
  // A 503 is worth another try and counts as Unreachable, while a 404 is Invalid. The last two
  // bodies are each spoilt by one detail: the slash that ends serviceOrigin, and the dot in "k.1".
  const Case cases[] = {
      {{.status = 503}, environment::ConfigError::Unreachable},
      {{.status = 404}, environment::ConfigError::Invalid},
      {{.status = 200, .body = R"({"serviceOrigin":"https://a.example/","organizationPageOrigin":"https://b.example","apiKey":"k"})"},
       environment::ConfigError::Invalid},
      {{.status = 200, .body = R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://b.example","apiKey":"k.1"})"},
       environment::ConfigError::Invalid},
  };
  // The cases share one World on purpose: if a failure were kept, the next read would send nothing
  // and the count would fall behind. After the four cases it is 4.
  std::size_t sent = 0;
  for (const auto& k : cases) {
    w.kit.route("GET", "/config.json", k.answer);
    auto origin = w.run(c.service_origin());
    EXPECT_EQ(origin, std::unexpected(k.error)) << k.answer.status << " " << k.answer.body;
    EXPECT_EQ(w.requests_to("/config.json"), ++sent);
  }
  w.kit.route("GET", "/config.json",
              testkit::Response{.body = R"({"serviceOrigin":"https://a.example","organizationPageOrigin":"https://b.example",)"
                                        R"("apiKey":"k","siteOrigin":"not an origin","extra":1})"});
  // This body is accepted despite two oddities: a siteOrigin that does not parse is dropped,
  // leaving site_origin empty, and the unknown member "extra" is ignored.
  auto config = w.run(c.page_config());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)->service_origin.origin(), "https://a.example");
  EXPECT_FALSE((*config)->site_origin.has_value());
  // Kept from now on, even when the site goes down.
  w.kit.route("GET", "/config.json", testkit::Response{.status = 503});
  EXPECT_TRUE(w.run(c.page_config()).has_value());
  // With sent at 4 the total is 5: the successful read added one, and the read after the site went
  // down added none.
  EXPECT_EQ(w.requests_to("/config.json"), sent + 1);
}

TEST_F(EndToEnd, ARenewalOvertakenByADesktopSignOutStoresNothing) {
  w.vault->set_secret("refresh-1");
  // Timed, so that a missed step fails the test instead of hanging it.
  std::binary_semaphore asked{0}, release{0};
  w.kit.route("POST", "/v1/token", [&](const testkit::Request&) {
    asked.release();
    (void)release.try_acquire_for(std::chrono::seconds(60));
    return testkit::Response{.body = nlohmann::json{{"id_token", id_token({{"email", "ana@example.com"}})},
                                                    {"refresh_token", "refresh-2"}}.dump()};
  });
  std::promise<std::expected<std::string, TokenError>> result;
  // Spawned instead of run, because the test thread must act while the renewal waits. The promise
  // is passed by reference, so it has to live until the result has been read below.
  auto task = spawn(w.runtime.executor(), [](SignInController c, std::promise<std::expected<std::string, TokenError>>& p)
                                              -> Async<void> { p.set_value(co_await c.fresh_id_token()); }(c, result));
  ASSERT_TRUE(asked.try_acquire_for(std::chrono::seconds(60))) << "the provider was never asked";
  ASSERT_TRUE(c.delete_credential().has_value());  // as a desktop sign-out does
  release.release();
  // The provider did answer with a good token, refresh-2, but the delete came first. The caller
  // gets SignedOut, and the late token must not bring the credential back.
  EXPECT_EQ(result.get_future().get(), std::unexpected(TokenError::SignedOut));
  EXPECT_EQ(w.vault->stores(), 0);
  EXPECT_EQ(w.vault->secret(), std::nullopt);
  EXPECT_EQ(c.stored(), StoredSignIn{});
}

TEST_F(EndToEnd, ARenewedRefreshTokenReplacesTheStoredOneAndAnEmailIsKept) {
  w.vault->set_secret("refresh-1");
  c.set_stored(0, stored_change::take_email("old@example.com"));
  // The new identity token has no email claim. A renewal then leaves the known email alone, unlike
  // a full sign-in, which forgets it.
  w.provider("refresh-2", std::nullopt);
  auto token = w.run(c.fresh_id_token());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(w.vault->secret(), std::optional<std::string>("refresh-2"));
  EXPECT_EQ(c.stored(), (StoredSignIn{true, "old@example.com"}));
  // Two renewals at once make two requests: there is no token cache.
  const auto before = w.requests_to("/v1/token");
  // Unlike the page configuration, where concurrent reads share one request, each renewal sends
  // its own.
  auto both = w.run([](SignInController c) -> Async<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = spawn(ex, c.fresh_id_token());
    auto b = spawn(ex, c.fresh_id_token());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return ra && *ra && rb && *rb;
  }(c));
  EXPECT_TRUE(both);
  EXPECT_EQ(w.requests_to("/v1/token"), before + 2);
}

TEST_F(EndToEnd, TheExchangeDecidesTheOutcomeAndTheBrowserAlwaysGetsAPage) {
  struct Case {
    const char* what;
    testkit::Response exchange;
    SignInState outcome;
  };
  // Only the reason sign_in_revoked has an outcome of its own; each other refusal is a plain
  // failure. The 201 shows that a token in the body is not enough when the status is not the
  // expected one.
  const Case cases[] = {
      {"revoked", {.status = 403, .body = R"({"reason":"sign_in_revoked"})"},
       SignInState::signed_out(SignedOutReason::SignInRevoked)},
      {"access removed", {.status = 403, .body = R"({"reason":"access_removed"})"}, failed},
      {"403 without a body", {.status = 403}, failed},
      {"201 with a token", {.status = 201, .body = R"({"token":"t"})"}, failed},
      {"400", {.status = 400}, failed},
      {"503", {.status = 503}, failed},
  };
  for (const auto& k : cases) {
    World world;
    // The provider would accept the sign-in, so the zero count at the end of the loop shows that
    // the failed exchange stopped the attempt, not a missing route.
    world.provider("refresh-1", "ana@example.com");
    world.kit.route("POST", "/sign-in/token", k.exchange);
    world.opener->play_browser("code");
    world.run(world.controller.check_vault());
    ASSERT_TRUE(world.sink->wait_state([](const SignInState& s) { return s.kind() == Kind::SignedOut; })) << k.what;
    EXPECT_EQ(world.controller.state(), k.outcome) << k.what;
    const std::string answer = world.opener->answer(0);
    // The failure page also goes out with status 200; what tells the two outcomes apart is the
    // body.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << k.what;
    EXPECT_TRUE(answer.ends_with(loopback::failure_page)) << k.what;
    EXPECT_EQ(world.vault->secret(), std::nullopt) << k.what;
    EXPECT_EQ(world.requests_to("/v1/accounts:signInWithCustomToken"), 0u) << k.what;
  }
}

TEST_F(EndToEnd, AProviderFailureOrAKeychainRefusalFailsTheSignIn) {
  w.service_token();
  w.kit.route("POST", "/v1/accounts:signInWithCustomToken",
              testkit::Response{.status = 400, .body = R"({"error":{"message":"INVALID_CUSTOM_TOKEN: bad"}})"});
  EXPECT_EQ(sign_in_through_the_browser(), failed);
  EXPECT_TRUE(w.opener->answer(0).ends_with(loopback::failure_page));

  World other;
  other.service_token();
  other.provider("refresh-1", "ana@example.com");
  // Here both the service and the provider agree, and only the keychain refuses. The sign-in still
  // fails, because it counts only once the refresh token is stored.
  other.vault->fail_store("no_storage_access");
  other.opener->play_browser("code");
  // The capture has to exist before the check starts, as the message is logged during the attempt.
  log::ScopedCapture capture;
  other.run(other.controller.check_vault());
  ASSERT_TRUE(other.sink->wait_state([](const SignInState& s) { return s.kind() == Kind::SignedOut; }));
  EXPECT_EQ(other.controller.state(), failed);
  EXPECT_TRUE(capture->contains("sign-in: the credential was not kept in the keychain: no_storage_access"));
  EXPECT_EQ(other.controller.stored(), StoredSignIn{});
}

TEST_F(EndToEnd, ASignInWithoutAnEmailClaimForgetsTheOldEmail) {
  // An email left from an earlier sign-in, with an empty vault, so the check goes through the
  // browser. The new sign-in may belong to another account, so the old address must not be shown
  // with it.
  c.set_stored(0, stored_change::take_email("old@example.com"));
  w.service_token();
  w.provider("refresh-1", std::nullopt);
  EXPECT_EQ(sign_in_through_the_browser(), SignInState::signed_in());
  EXPECT_EQ(c.stored(), (StoredSignIn{true, std::nullopt}));
}

TEST_F(EndToEnd, ADesktopSignOutDuringTheProvidersAnswerStoresNothingAndLeavesThePageUnsent) {
  w.service_token();
  // Timed, so that a missed step fails the test instead of hanging it. Shared
  // with the handler: its thread may still be leaving the wait as the test ends.
  auto asked_at = std::make_shared<std::binary_semaphore>(0);
  auto release_at = std::make_shared<std::binary_semaphore>(0);
  std::binary_semaphore& asked = *asked_at;
  std::binary_semaphore& release = *release_at;
  w.kit.route("POST", "/v1/accounts:signInWithCustomToken", [asked_at, release_at](const testkit::Request&) {
    asked_at->release();
    (void)release_at->try_acquire_for(std::chrono::seconds(60));
    return testkit::Response{.body = nlohmann::json{{"idToken", id_token({})}, {"refreshToken", "refresh-1"}}.dump()};
  });
  w.opener->play_browser("code");
  // This returns while the provider's answer is still held, which lets the test go on and delete
  // the credential in the middle of the exchange.
  w.run(c.check_vault());
  ASSERT_TRUE(asked.try_acquire_for(std::chrono::seconds(60))) << "the provider was never asked";
  ASSERT_TRUE(c.delete_credential().has_value());
  release.release();
  EXPECT_EQ(w.opener->answer(0), "");  // the connection closed without a page
  EXPECT_EQ(w.vault->stores(), 0);
  EXPECT_EQ(w.vault->secret(), std::nullopt);
  EXPECT_EQ(c.state(), plain_wait);  // the state is the sign-out's, not overwritten
  // The sink keeps the states it was told, so this also catches a signed_out that was announced
  // and then replaced, which the final state alone would hide.
  for (const auto& s : w.sink->states()) EXPECT_NE(s.kind(), Kind::SignedOut) << s.text();
}

TEST(Credential, TheEmailOfAnIdToken) {
  struct Case {
    std::string token;
    std::optional<std::string> email;
  };
  // "@example.com" has 12 characters, so 242 + 12 gives 254, the longest email accepted; one more
  // "m" makes 255 and is refused. The accented address has 241 + 1 + 12 = 254 characters but 255
  // bytes, and passes because characters are counted, not bytes.
  const std::string e254 = std::string(242, 'a') + "@example.com";
  const std::string accented = std::string(241, 'a') + "\xc3\xa9@example.com";  // 254 characters, 255 bytes
  // The later entries are about the token's shape: it needs exactly three parts, the last may be
  // empty, and base64 padding on the payload is tolerated. The bytes c2 85 encode U+0085, a
  // control character that is refused just like the line feed.
  const Case cases[] = {
      {id_token({{"email", "ana@example.com"}}), "ana@example.com"},
      {id_token({{"email", e254}}), e254},
      {id_token({{"email", accented}}), accented},
      {id_token({{"email", e254 + "m"}}), std::nullopt},
      {id_token({{"email", "ana\n@example.com"}}), std::nullopt},
      {id_token({{"email", "ana\xc2\x85@example.com"}}), std::nullopt},
      {id_token({{"email", ""}}), std::nullopt},
      {id_token({{"email", nullptr}}), std::nullopt},
      {id_token({{"email", 7}}), std::nullopt},
      {id_token({{"sub", "x"}}), std::nullopt},
      {"a." + base64::encode_url(R"({"email":"a@b.c"})") + ".", "a@b.c"},
      {"a." + base64::encode_url(R"({"email":"a@b.c"})") + "==.s", "a@b.c"},
      {"a." + base64::encode_url(R"({"email":"a@b.c"})"), std::nullopt},
      {"a." + base64::encode_url(R"({"email":"a@b.c"})") + ".s.t", std::nullopt},
      {"a.!!!.s", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(credential::email_of(k.token), k.email) << k.token;
}

TEST(Credential, TheProvidersErrorCode) {
  struct Case {
    unsigned status;
    std::string body;
    std::string code;
  };
  // The code is the upper-case word that begins the message, up to a colon or a space. "Token2
  // expired" and ":X" have none, so the result falls back to the status, as in http_400 or
  // http_404.
  const Case cases[] = {
      {400, R"({"error":{"message":"TOKEN_EXPIRED"}})", "TOKEN_EXPIRED"},
      {400, R"({"error":{"message":"USER_DISABLED: The user account has been disabled by an administrator."}})", "USER_DISABLED"},
      {400, R"({"error":{"message":"INVALID_ID_TOKEN because"}})", "INVALID_ID_TOKEN"},
      {400, R"({"error":{"message":"Token2 expired"}})", "http_400"},
      {401, R"({"error":{"message":""}})", "http_401"},
      {400, R"({"error":{"code":400}})", "http_400"},
      {400, "not json", "http_400"},
      {404, R"({"error":{"message":":X"}})", "http_404"},
  };
  for (const auto& k : cases) {
    network::HttpResponse answer;
    answer.status = k.status;
    answer.body = k.body;
    EXPECT_EQ(credential::error_code(answer), k.code) << k.body;
  }
  network::HttpResponse broken;
  broken.status = 400;
  broken.body = R"({"error":{"message":"TOKEN_EXPIRED"}})";
  // The body parses and names TOKEN_EXPIRED, yet the connection broke off, so it is not believed.
  // That code is among those that delete the stored credential, which a damaged answer must not
  // cause.
  broken.broke_off = true;
  EXPECT_EQ(credential::error_code(broken), "http_400");
}

TEST(Credential, ProviderAddressesCarryTheKeyAsTheOnlyQueryPair) {
  // The configured address has a path and a query of its own. Only its origin is used: "/base" and
  // "x=1" are both gone from the result.
  auto origin = url::parse("https://id.example/base?x=1");
  EXPECT_EQ(credential::endpoint(*origin, "/v1/token", "Ab-_9").href(), "https://id.example/v1/token?key=Ab-_9");
}

}  // namespace
}  // namespace tesk::signin_test
