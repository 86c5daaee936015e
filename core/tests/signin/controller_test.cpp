// The sign-in controller's states, publication rules, generations and the
// browser start, with the keychain in memory and a recording sink.
#include "base/src/log.hpp"
#include "base/src/random.hpp"
#include "base/src/task.hpp"
#include "core/src/opening_window.hpp"
#include "core/src/pkce.hpp"
#include "framework/headless/headless_app.hpp"
#include "support.hpp"

namespace tesk::signin_test {
namespace {

using contract::RefusalReason;
using Kind = SignInState::Kind;

// The two waiting states differ only in their reason, so a comparison with one of them also checks
// whether the reason was kept, dropped or changed.
const SignInState revoked_wait = SignInState::waiting_for_browser(RefusalReason::SignInRevoked);
const SignInState plain_wait = SignInState::waiting_for_browser(std::nullopt);
const SignInState failed = SignInState::signed_out(SignedOutReason::SignInFailed);

// Reads the port back out of the redirect_uri inside a recorded sign-in page, because a test
// learns only there which port the attempt listens on. Gives 0 when the address does not parse or
// names no port.
std::uint16_t redirect_port(const std::string& page) {
  auto redirect = url::parse(query_of(page)["redirect_uri"]);
  return redirect && redirect->port ? *redirect->port : 0;
}

// Whether connections to the port are refused, allowing a moment for a
// stopped task to close its listener.
bool refuses(std::uint16_t port) {
  // At most 200 tries, 10 ms apart, so about two seconds. The first refused connection ends the
  // loop; false means that each try still found a listener.
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The texts are compared whole, so key order and spacing count too. A waiting state writes its
// missing reason as null, while "checking", "signed_in" and "unreachable" have no reason key at
// all.
TEST(SignInStateJson, EachStateIsWrittenCompactlyWithItsReason) {
  EXPECT_EQ(SignInState::checking().text(), R"({"state":"checking"})");
  EXPECT_EQ(plain_wait.text(), R"({"state":"waiting_for_browser","reason":null})");
  EXPECT_EQ(revoked_wait.text(), R"({"state":"waiting_for_browser","reason":"sign_in_revoked"})");
  EXPECT_EQ(SignInState::signed_in().text(), R"({"state":"signed_in"})");
  EXPECT_EQ(failed.text(), R"({"state":"signed_out","reason":"sign_in_failed"})");
  EXPECT_EQ(SignInState::signed_out(SignedOutReason::BrowserUnavailable).text(),
            R"({"state":"signed_out","reason":"browser_unavailable"})");
  EXPECT_EQ(SignInState::signed_out(SignedOutReason::SignInRevoked).text(),
            R"({"state":"signed_out","reason":"sign_in_revoked"})");
  EXPECT_EQ(SignInState::unreachable().text(), R"({"state":"unreachable"})");
  EXPECT_EQ(json::dump_compact(StoredSignIn{}.to_json()), R"({"stored":false,"email":null})");
  EXPECT_EQ(json::dump_compact(StoredSignIn{true, "a@b.c"}.to_json()), R"({"stored":true,"email":"a@b.c"})");
}

// GoogleTest builds the fixture anew for each test, so each starts with its own World, in
// "checking", with attempt and credential generation at 0. The reference `c` must stay declared
// after `w`, since members are initialised in that order.
class Controller : public ::testing::Test {
 protected:
  World w;
  SignInController& c = w.controller;
};

// Creating the controller publishes nothing: its first state can be read, but the sink has not
// been told of it.
TEST_F(Controller, AFreshControllerChecksAndKnowsOfNoCredential) {
  EXPECT_EQ(c.state(), SignInState::checking());
  EXPECT_EQ(c.stored(), StoredSignIn{});
  EXPECT_TRUE(w.sink->states().empty());
}

TEST_F(Controller, TheWindowHearsEverySettleWhileTheWatchWakesOnlyOnRealChanges) {
  // Taken before the first settle, so that the move from the initial "checking" to the first row
  // already counts as a change.
  auto rx = c.watch();
  struct Step {
    SignInState state;
    bool wakes;
  };
  const Step steps[] = {
      {plain_wait, true},
      {plain_wait, false},          // the same state again
      {revoked_wait, true},         // the reason differs
      {revoked_wait, false},
      {plain_wait, true},           // a missing reason differs from a present one
      {SignInState::signed_in(), true},
      {SignInState::signed_in(), false},
      {failed, true},
      {SignInState::signed_out(SignedOutReason::BrowserUnavailable), true},
      {SignInState::unreachable(), true},
      {SignInState::unreachable(), false},
      {SignInState::checking(), true},
  };
  std::size_t told = 0;
  for (const auto& step : steps) {
    // Without an attempt number the settle applies whatever attempt is current; with one it
    // applies only if the number still matches.
    c.settle(std::nullopt, step.state);
    ++told;
    EXPECT_EQ(w.sink->states().size(), told) << step.state.text();
    EXPECT_EQ(w.sink->states().back(), step.state);
    // Must be asked before borrow_and_update, which marks the value as seen. The other way round,
    // no row would report a wake.
    EXPECT_EQ(rx.has_changed(), step.wakes) << step.state.text();
    EXPECT_EQ(rx.borrow_and_update(), step.state);
    EXPECT_EQ(c.state(), step.state);
  }
}

TEST_F(Controller, ASettleOfAnOlderAttemptChangesNothing) {
  // Set by hand to stand for four superseded attempts: a result carrying 4 is then late, and one
  // carrying 5 is current.
  c.machine()->attempt = 5;
  auto rx = c.watch();
  c.settle(4, SignInState::signed_in());
  EXPECT_EQ(c.state(), SignInState::checking());
  EXPECT_TRUE(w.sink->states().empty());
  EXPECT_FALSE(rx.has_changed());
  c.settle(5, SignInState::signed_in());
  EXPECT_EQ(c.state(), SignInState::signed_in());
}

TEST_F(Controller, TheStoredSignInIsPublishedOnlyWhenItChanges) {
  // Copies the number out, so the guard that machine() returns is gone at the end of the statement
  // and set_stored can take the lock itself.
  const auto g = c.machine()->credential_generation;
  c.set_stored(g, stored_change::clear());  // already clear
  EXPECT_TRUE(w.sink->stored().empty());
  // From {false, none} this gives {true, none}, the first event. The next call adds the e-mail,
  // the second event; the one after changes nothing; with_email(nullopt) takes the e-mail away,
  // the third. A clear that ignored the generation would add a fourth.
  c.set_stored(g, stored_change::keep_email());
  c.set_stored(g, stored_change::take_email("ana@example.com"));
  c.set_stored(g, stored_change::take_email(std::nullopt));  // keeps the e-mail: no change
  c.set_stored(g, stored_change::with_email(std::nullopt));  // replaces it
  c.set_stored(g + 1, stored_change::clear());               // another generation: ignored
  const std::vector<StoredSignIn> expected{{true, std::nullopt}, {true, "ana@example.com"}, {true, std::nullopt}};
  EXPECT_EQ(w.sink->stored(), expected);
  EXPECT_EQ(c.stored(), (StoredSignIn{true, std::nullopt}));
}

TEST_F(Controller, AFailingOpenerGivesBrowserUnavailableAndLeavesNoListener) {
  w.opener->fail("no browser here");
  w.run(c.open_page(std::nullopt));
  EXPECT_EQ(c.state(), SignInState::signed_out(SignedOutReason::BrowserUnavailable));
  // A wait left behind would keep the machine expecting a callback from a page that did not open.
  EXPECT_FALSE(c.machine()->wait.has_value());
  // The opener records the page even when told to fail, which is how the port of the closed
  // listener can still be found.
  ASSERT_EQ(w.opener->pages().size(), 1u);
  EXPECT_TRUE(refuses(redirect_port(w.opener->pages()[0])));
}

TEST_F(Controller, AFailingRandomSourceGivesSignInFailedWithoutOpeningAnything) {
  testing::fail_entropy(true);
  w.run(c.open_page(std::nullopt));
  // The switch is a free function and not part of World, so the test has to turn it back itself;
  // otherwise later draws of random bytes would fail as well.
  testing::fail_entropy(false);
  EXPECT_EQ(c.state(), failed);
  EXPECT_TRUE(w.opener->pages().empty());
  EXPECT_FALSE(c.machine()->wait.has_value());
}

TEST_F(Controller, TheSignInPageCarriesTheFourPairsInOrder) {
  w.run(c.open_page(std::nullopt));
  ASSERT_EQ(w.opener->pages().size(), 1u);
  const std::string page = w.opener->pages()[0];
  const std::uint16_t port = redirect_port(page);
  // The port is taken from the page under test because it differs from run to run. The redirect
  // address is one query value, so its colons and slashes must appear as %3A and %2F.
  const std::string prefix = w.kit.origin() + "/?redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
                             "%2Fcallback&state=";
  ASSERT_TRUE(page.starts_with(prefix)) << page;
  auto q = url::form_parse(url::parse(page)->query.value());
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].first, "redirect_uri");
  EXPECT_EQ(q[1].first, "state");
  EXPECT_EQ(q[2].first, "code_challenge");
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"code_challenge_method", "S256"}));
  EXPECT_EQ(q[1].second.size(), 43u);
  // A SHA-256 hash has 32 bytes, or 256 bits. At 6 bits a character, unpadded base64url needs
  // 42.67 characters, rounded up to 43.
  EXPECT_EQ(q[2].second.size(), 43u);
  EXPECT_EQ(c.state(), plain_wait);
  EXPECT_TRUE(c.machine()->wait.has_value());
}

// Only the scheme and host of the origin survive: "/some/path" becomes "/" and "x=1" is gone, so a
// configured path cannot shift or add to the four pairs.
TEST(SignInPage, AnOriginsPathAndQueryAreReplaced) {
  auto origin = url::parse("https://entrar.example/some/path?x=1");
  EXPECT_EQ(page_url(*origin, "http://127.0.0.1:49152/callback", "S", "C"),
            "https://entrar.example/?redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2Fcallback&state=S&code_challenge=C"
            "&code_challenge_method=S256");
}

TEST(Pkce, TheChallengeIsTheHashOfTheVerifiersText) {
  // Pairs are random, so one alone could miss a character outside the alphabet; twenty make such a
  // slip likelier to show.
  for (int i = 0; i < 20; ++i) {
    auto pair = Pkce::make();
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->verifier.size(), 43u);
    EXPECT_EQ(pair->verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The hash is taken over the 43 characters of the verifier, not over the bytes they encode. A
    // server that hashes the text it receives would otherwise find no match.
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    EXPECT_EQ(pair->challenge.size(), 43u);
  }
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(Controller, ANewerAttemptLeavesOneListenerAndDropsTheOlderResult) {
  // A fresh controller is "checking", where start_sign_in does nothing, so the test first moves it
  // to a state that lets an attempt begin.
  c.settle(std::nullopt, failed);
  w.run(c.start_sign_in());
  w.run(c.start_sign_in());  // while waiting: a fresh attempt with the same reason
  ASSERT_EQ(w.opener->pages().size(), 2u);
  EXPECT_TRUE(refuses(redirect_port(w.opener->pages()[0])));
  int fd = connect_to(redirect_port(w.opener->pages()[1]));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(c.machine()->wait.has_value());
  // Each opened page raised the count by one, from 0 to 2, so a result marked 1 now belongs to the
  // past.
  EXPECT_EQ(c.machine()->attempt, 2u);
  // A late result of the first attempt is dropped.
  const auto told = w.sink->states().size();
  c.settle(1, SignInState::signed_in());
  EXPECT_EQ(c.state(), plain_wait);
  EXPECT_EQ(w.sink->states().size(), told);
}

TEST_F(Controller, StartSignInFollowsTheCurrentState) {
  struct Case {
    SignInState before;
    bool opens;
    SignInState after;
  };
  const Case cases[] = {
      {SignInState::checking(), false, SignInState::checking()},
      {SignInState::signed_in(), false, SignInState::signed_in()},
      {failed, true, plain_wait},
      {SignInState::unreachable(), true, plain_wait},
      {revoked_wait, true, revoked_wait},  // keeps its reason
      {plain_wait, true, plain_wait},
  };
  for (const auto& k : cases) {
    // Forces the row's starting state without an attempt number, because the rows share one
    // controller and earlier rows have already raised the attempt.
    c.settle(std::nullopt, k.before);
    // The opener is shared by the rows too, so only the growth in this row is compared, not the
    // total.
    const auto pages = w.opener->pages().size();
    w.run(c.start_sign_in());
    EXPECT_EQ(w.opener->pages().size(), pages + (k.opens ? 1 : 0)) << k.before.text();
    EXPECT_EQ(c.state(), k.after) << k.before.text();
  }
}

TEST_F(Controller, RetryRenewalChecksAgainOnlyWhenUnreachable) {
  c.settle(std::nullopt, failed);
  w.run(c.retry_renewal());
  EXPECT_EQ(c.state(), failed);
  // Outside "unreachable" the retry stops before it reads the keychain, so a stray call costs no
  // access to it.
  EXPECT_EQ(w.vault->loads(), 0);

  c.settle(std::nullopt, SignInState::unreachable());
  // Counted after the settle above, so that states[before] is the first state the retry itself
  // publishes and states[before + 1] the second.
  const auto before = w.sink->states().size();
  w.run(c.retry_renewal());  // empty keychain: "checking" is published, then the page opens
  auto states = w.sink->states();
  ASSERT_EQ(states.size(), before + 2);
  EXPECT_EQ(states[before], SignInState::checking());
  EXPECT_EQ(states[before + 1], plain_wait);
  EXPECT_EQ(w.vault->loads(), 1);
}

TEST_F(Controller, CheckingAnEmptyKeychainOpensThePage) {
  w.run(c.check_vault());
  EXPECT_EQ(c.state(), plain_wait);
  EXPECT_TRUE(w.sink->stored().empty());  // already {"stored":false,"email":null}
  EXPECT_EQ(w.opener->pages().size(), 1u);

  const auto generation = c.machine()->credential_generation;  // the guard goes before set_stored locks
  c.set_stored(generation, stored_change::take_email("ana@example.com"));
  w.run(c.check_vault());
  EXPECT_EQ(w.sink->stored().back(), StoredSignIn{});
}

// A keychain item that another program deletes between the check's first
// read and the renewal's: the renewal finds no credential and the check opens
// the browser sign-in instead of staying "checking".
TEST_F(Controller, ACredentialGoneBeforeItsRenewalOpensThePage) {
  // The first load finds a credential and each later one finds none. The count is atomic, so
  // concurrent loads would still get separate numbers and only one of them the credential.
  class VanishingVault final : public Vault {
   public:
    std::expected<std::optional<std::string>, VaultError> load() override {
      if (++loads_ == 1) return std::optional<std::string>("refresh-1");
      return std::optional<std::string>();
    }
    std::expected<void, VaultError> store(const std::string&) override { return {}; }
    std::expected<void, VaultError> remove() override { return {}; }

   private:
    std::atomic<int> loads_{0};
  };
  // A second controller is needed because the World's own one is tied to its vault. It shares the
  // opener and the sink, so the page it opens is still counted there.
  auto controller = SignInController::create(w.settings(),
                                             SignInPorts{w.opener, std::make_shared<VanishingVault>(), w.sink},
                                             w.runtime.executor());
  ASSERT_TRUE(controller.has_value());
  w.run(controller->check_vault());
  EXPECT_EQ(controller->state(), plain_wait);
  EXPECT_EQ(w.opener->pages().size(), 1u);
  EXPECT_EQ(controller->stored(), StoredSignIn{});
  // With no credential left there is nothing to renew with, so the token endpoint must not be
  // asked.
  EXPECT_EQ(w.requests_to("/v1/token"), 0u);
}

TEST_F(Controller, AnUnreadableKeychainSignsOutWithoutTouchingTheStoredSignIn) {
  // A controller starts at credential generation 0, so this change is accepted and leaves
  // something that the failed read could wrongly clear.
  c.set_stored(0, stored_change::keep_email());
  w.vault->fail_load("no_storage_access");
  log::ScopedCapture capture;
  w.run(c.check_vault());
  // A failed read is not taken for an empty keychain, which would have opened the browser page.
  EXPECT_EQ(c.state(), failed);
  // The page says only that the sign-in did not end: the log keeps the cause.
  EXPECT_EQ(capture->messages("tesk_lib"), std::vector<std::string>{"sign-in: the keychain was not read: no_storage_access"});
  EXPECT_EQ(c.stored(), (StoredSignIn{true, std::nullopt}));
  EXPECT_TRUE(w.opener->pages().empty());
}

TEST_F(Controller, ARefusalReopensThePageEvenWhenTheKeychainKeepsTheItem) {
  w.vault->set_secret("rt");
  c.set_stored(0, stored_change::take_email("ana@example.com"));
  c.settle(std::nullopt, SignInState::signed_in());
  w.vault->fail_remove("platform_failure");
  w.run(c.refuse(RefusalReason::SignInRevoked));
  EXPECT_EQ(c.state(), revoked_wait);
  // The item could not be removed, so the stored sign-in goes on reporting it. Clearing it here
  // would contradict what the keychain still holds.
  EXPECT_EQ(c.stored(), (StoredSignIn{true, "ana@example.com"}));

  w.vault->fail_remove(std::nullopt);
  // A repeated refusal tries the removal again, and this time both the item and the remembered
  // e-mail go.
  w.run(c.refuse(RefusalReason::SignInRevoked));
  EXPECT_EQ(c.stored(), StoredSignIn{});
  EXPECT_EQ(w.vault->secret(), std::nullopt);
  EXPECT_EQ(c.state(), revoked_wait);
}

TEST_F(Controller, DeletingTheCredentialMovesBothGenerationsAndStopsTheWait) {
  w.run(c.open_page(std::nullopt));
  const std::uint16_t port = redirect_port(w.opener->pages().back());
  ASSERT_TRUE(c.machine()->wait.has_value());
  const auto stored_events = w.sink->stored().size();
  ASSERT_TRUE(c.delete_credential().has_value());
  EXPECT_EQ(c.machine()->credential_generation, 1u);
  // Opening the page made this 1 and the delete makes it 2, so a late result of the stopped
  // attempt no longer matches and is dropped.
  EXPECT_EQ(c.machine()->attempt, 2u);
  EXPECT_FALSE(c.machine()->wait.has_value());
  EXPECT_TRUE(refuses(port));
  EXPECT_EQ(w.sink->stored().size(), stored_events);  // nothing changed: no event
  EXPECT_EQ(c.state(), plain_wait);                    // the state is the sign-out's to set

  // Uses generation 1, the one the first delete moved to; a change marked 0 would be ignored and
  // the second delete would have nothing to clear.
  c.set_stored(1, stored_change::take_email("ana@example.com"));
  ASSERT_TRUE(c.delete_credential().has_value());
  EXPECT_EQ(w.sink->stored().back(), StoredSignIn{});
}

TEST_F(Controller, AFailedDeleteLeavesEverythingAsItWas) {
  w.vault->set_secret("rt");
  c.set_stored(0, stored_change::keep_email());
  w.run(c.open_page(std::nullopt));
  w.vault->fail_remove("no_storage_access");
  // The vault's error text comes back unchanged, and the checks below show that neither number
  // moves when the removal fails.
  EXPECT_EQ(c.delete_credential(), std::unexpected(std::string("no_storage_access")));
  EXPECT_EQ(c.machine()->credential_generation, 0u);
  EXPECT_EQ(c.machine()->attempt, 1u);
  // The open browser attempt survives the failed delete and, with its number still 1, its result
  // can still be accepted.
  EXPECT_TRUE(c.machine()->wait.has_value());
  EXPECT_EQ(c.stored(), (StoredSignIn{true, std::nullopt}));
  EXPECT_EQ(w.vault->secret(), std::optional<std::string>("rt"));
}

TEST(OpeningWindowSink, SendsBothEventsToTheOpeningWindowAndRaisesItOnSignedIn) {
  framework::AppConfig config;
  // The second window is there to catch an event sent to the wrong label or to both windows.
  for (const char* label : {"opening", "session"}) {
    framework::WindowConfig window;
    window.label = label;
    config.windows.push_back(window);
  }
  framework::HeadlessApp app(config, {});
  ASSERT_TRUE(app.start().has_value());
  int raised = 0;
  OpeningWindow sink(app, [&] { ++raised; });
  sink.publish(revoked_wait);
  sink.publish(SignInState::signed_in());
  sink.publish_stored(StoredSignIn{true, "ana@example.com"});
  auto emitted = app.emitted();
  ASSERT_EQ(emitted.size(), 3u);
  for (const auto& e : emitted) EXPECT_EQ(e.window, "opening");
  EXPECT_EQ(emitted[0].name, "core:sign-in-state");
  EXPECT_EQ(emitted[0].payload.dump(), R"({"state":"waiting_for_browser","reason":"sign_in_revoked"})");
  EXPECT_EQ(emitted[1].payload.dump(), R"({"state":"signed_in"})");
  EXPECT_EQ(emitted[2].name, "core:stored-sign-in");
  EXPECT_EQ(emitted[2].payload.dump(), R"({"stored":true,"email":"ana@example.com"})");
  // Of the three publications only "signed_in" raises the window; a waiting state and a stored
  // sign-in leave it where it is.
  EXPECT_EQ(raised, 1);
  // A failing emit is dropped.
  app.fail_emits("the window is gone");
  sink.publish(SignInState::signed_in());
  // The callback runs even though the emit failed, so the window is still raised when the page
  // cannot be told.
  EXPECT_EQ(raised, 2);
}

}  // namespace
}  // namespace tesk::signin_test
