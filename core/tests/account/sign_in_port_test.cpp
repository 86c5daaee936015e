// The REST client and the organization loop over the real SignInController:
// tokens renewed at the (loopback) identity provider, the service origin from
// the sign-in site's settings, and the sign-out on a revoked sign-in.
#include "base/src/task.hpp"
#include "core/src/organization.hpp"
#include "core/tests/signin/support.hpp"

namespace tesk::signin_test {
namespace {

template <class F>
bool account_wait(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class NullSink final : public OrganizationSink {
 public:
  void publish(const OrganizationState&) override {}
};

const std::string one_org =
    R"({"organizations":[{"organization_id":"o1","name":"A","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"}]})";

class SignInPortTest : public ::testing::Test {
 protected:
  SignInPortTest()
      : organization(rest::sign_in_port(w.controller), std::make_shared<NullSink>(), {}, w.runtime.executor()) {}

  std::size_t service_requests() const { return w.requests_to("/organizations"); }

  World w;
  OrganizationController organization;
};

TEST_F(SignInPortTest, WithoutAStoredSignInNothingIsSent) {
  w.kit.route("GET", "/organizations", testkit::Response{.body = one_org});
  auto sent = w.run(organization.send("GET", {"organizations"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), RequestError::failed());
  EXPECT_EQ(service_requests(), 0u);
}

TEST_F(SignInPortTest, ARenewedTokenGoesWithEveryRequestAndTheLoopFollowsTheSignIn) {
  w.vault->set_secret("refresh-1");
  w.provider("refresh-1", "ana@example.com");
  w.kit.route("GET", "/organizations", testkit::Response{.body = one_org});
  auto follow = spawn(w.runtime.executor(), organization.follow_sign_in());
  w.run(w.controller.check_vault());
  ASSERT_EQ(w.controller.state(), SignInState::signed_in());
  ASSERT_TRUE(account_wait([&] { return organization.organization_id().has_value(); }));
  EXPECT_EQ(organization.organization_id(), "o1");

  auto sent = w.run(organization.send("GET", {"organizations"}));
  ASSERT_TRUE(sent.has_value());
  const auto requests = w.kit.requests();
  const auto& last = requests.back();
  EXPECT_EQ(last.path, "/organizations");
  EXPECT_EQ(last.header("authorization"), "Bearer " + id_token({{"email", "ana@example.com"}}));
  follow.stop();
  (void)w.runtime.block_on(follow.join());  // ended, it lets go of the sign-in channel
}

TEST_F(SignInPortTest, ARevokedSignInIsEndedBeforeRevokedComesBack) {
  w.vault->set_secret("refresh-1");
  w.provider("refresh-1", std::nullopt);
  w.kit.route("GET", "/organizations", testkit::Response{.body = one_org});
  auto follow = spawn(w.runtime.executor(), organization.follow_sign_in());
  w.run(w.controller.check_vault());
  ASSERT_EQ(w.controller.state(), SignInState::signed_in());
  // The loop's own list read has settled: no request is left in flight.
  ASSERT_TRUE(account_wait([&] { return organization.organization_id().has_value(); }));

  w.kit.route("GET", "/organizations",
              testkit::Response{.status = 403, .body = R"({"reason":"sign_in_revoked"})"});
  auto sent = w.run(organization.send("GET", {"organizations"}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), RequestError::revoked());
  // Signed out already: the credential is gone and the browser sign-in waits.
  EXPECT_EQ(w.vault->secret(), std::nullopt);
  EXPECT_EQ(w.controller.state(), SignInState::waiting_for_browser(contract::RefusalReason::SignInRevoked));
  // The loop sees the sign-in leave "signed_in".
  ASSERT_TRUE(account_wait([&] { return organization.state() == OrganizationState::idle(); }));
  follow.stop();
  (void)w.runtime.block_on(follow.join());  // ended, it lets go of the sign-in channel
}

}  // namespace
}  // namespace tesk::signin_test
