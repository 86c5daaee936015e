// The organization commands and `account_integrations` through the command
// bridge on the headless framework, with the controller over the loopback
// service kit and the "opening" window as its sink.
#include "account_fixture.hpp"
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "core/src/organization.hpp"
#include "framework/headless/headless_app.hpp"

namespace account_test {
namespace {

using tesk::Json;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// The list marks B as administered while the membership answer later in the test says it is not,
// so the two sources can be told apart.
const std::string two_orgs =
    R"({"organizations":[{"organization_id":"o1","name":"A","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"},)"
    R"({"organization_id":"o2","name":"B","role":"viewer","admin":true,"unsourced_suggestions":true,"column_template":"generic"}]})";

// The pieces depend on each other in a ring: the app's handler calls the bridge, the bridge waits
// for a core, and the core's controller needs the app for its sink and its opener. The core
// channel breaks the ring, as the bridge takes the receiving end first and the finished core is
// sent last.
class OrganizationCommands : public ::testing::Test {
 protected:
  OrganizationCommands() : sign_in(std::make_shared<FakeSignIn>(kit)) {
    auto [tx, rx] = tesk::core_channel();
    sender.emplace(std::move(tx));
    bridge.emplace(tesk::CoreSlot(rx), runtime.executor());
    // The handler reads `app` and `bridge` through `this` when a command arrives, so it may be
    // built while `app` is still null.
    app = std::make_unique<tesk::framework::HeadlessApp>(
        tesk::application_configuration({}),
        tesk::framework::Handlers{.command = [this](const tesk::framework::Call& c) {
          return bridge->handle_command(*app, c);
        }});
    // A fatal ASSERT cannot be used in a constructor, so a failed start is only recorded here.
    EXPECT_TRUE(app->start().has_value());
    tesk::Core core;
    core.organization = tesk::OrganizationController(
        sign_in, std::make_shared<tesk::OpeningWindowOrganizations>(*app),
        [this](const std::string& url) { return app->open_url(url, std::nullopt); }, runtime.executor());
    sender->send(core);
    // This copy and the one sent to the bridge act on the same state: a load() on this one shows
    // up in the answers to `organization_state`.
    organization = core.organization;
  }
  // The body runs before any member is destroyed, so the runtime is told to stop while the app,
  // the bridge and the kit still exist.
  ~OrganizationCommands() override { runtime.stop(); }

  std::expected<Json, std::string> call(const std::string& command, Json args = Json::object(),
                                        const std::string& window = "opening") {
    return app->call_and_wait(window, command, std::move(args), std::chrono::seconds(10));
  }
  // The app's record is not cleared between steps, so the tests compare with running totals for
  // the whole test.
  std::vector<Json> organization_events() const {
    std::vector<Json> out;
    for (const auto& e : app->emitted()) {
      if (e.window == "opening" && e.name == "core:organization-state") out.push_back(e.payload);
    }
    return out;
  }

  tesk::Runtime runtime{4};  // first, so it outlives the client that its tasks await
  ServiceKit kit;
  std::shared_ptr<FakeSignIn> sign_in;
  std::optional<tesk::CoreSender> sender;
  std::optional<tesk::CommandBridge> bridge;
  std::unique_ptr<tesk::framework::HeadlessApp> app;
  tesk::OrganizationController organization;
};

TEST_F(OrganizationCommands, StateRetryRefreshAndChoice) {
  EXPECT_EQ(call("organization_state"), Json::parse(R"({"state":"idle"})"));
  kit.route("GET", "/organizations", Response{.status = 503});
  organization.load();
  // load() returns before the list is read, so the test pumps the app until both "loading" and
  // "unreachable" have been emitted.
  ASSERT_TRUE(app->pump_until([&] { return organization_events().size() == 2; }));
  EXPECT_EQ(call("organization_state"), Json::parse(R"({"state":"unreachable"})"));

  kit.route("GET", "/organizations", Response{.status = 200, .body = two_orgs});
  EXPECT_EQ(call("retry_organization"), Json(nullptr));
  // The state is read straight after the reply to the retry, without pumping, so that reply has to
  // come after the new list has settled.
  const auto choosing = call("organization_state");
  ASSERT_TRUE(choosing.has_value());
  EXPECT_EQ((*choosing)["state"], "choosing");
  // Comparing the text also fixes the order of the keys and shows that neither the organization's
  // id nor its role reaches the window.
  EXPECT_EQ(choosing->dump(),
            R"({"state":"choosing","organizations":[{"name":"A","admin":false,"unsourced_suggestions":false,"column_template":"sales"},)"
            R"({"name":"B","admin":true,"unsourced_suggestions":true,"column_template":"generic"}],"failure":null})");
  // The window saw every state, in order.
  auto events = organization_events();
  // Two events come from the failed load and two from the retry, so indexes 2 and 3 belong to the
  // retry.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["state"], "loading");
  EXPECT_EQ(events[3], *choosing);

  // Out of range: null, nothing published or sent.
  const auto requests = kit.requests().size();
  // With two organizations the valid indexes are 0 and 1, so 2 is the first one past the end.
  auto out_of_range = call("choose_organization", Json{{"index", 2u}});
  EXPECT_EQ(out_of_range, Json(nullptr)) << (out_of_range ? out_of_range->dump() : out_of_range.error());
  EXPECT_EQ(organization_events().size(), 4u);
  EXPECT_EQ(kit.requests().size(), requests);
  // A refresh while choosing sends nothing.
  EXPECT_EQ(call("refresh_organization"), Json(nullptr));
  EXPECT_EQ(kit.requests().size(), requests);

  kit.route("GET", "/organizations/o2/membership",
            Response{.status = 200, .body = R"({"organization_id":"o2","role":"viewer","admin":false})"});
  EXPECT_EQ(call("choose_organization", {{"index", 1u}}), Json(nullptr));
  const auto ready = call("organization_state");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["state"], "ready");
  EXPECT_EQ((*ready)["chosen"], 1);
  // The list said true for this organization; the membership answer replaced it.
  EXPECT_EQ((*ready)["organizations"][1]["admin"], false);

  // The same choice again: no membership request.
  const auto before = kit.requests().size();
  EXPECT_EQ(call("choose_organization", {{"index", 1u}}), Json(nullptr));
  EXPECT_EQ(kit.requests().size(), before);
}

TEST_F(OrganizationCommands, OrganizationPageAndIntegrations) {
  // In "idle" there is no organization, so neither the page nor the integrations can be had, yet
  // both commands answer normally and not with an error.
  EXPECT_EQ(call("open_organization_page"), Json("not_opened"));
  EXPECT_EQ(call("account_integrations"), Json::parse(R"({"state":"unavailable"})"));
  kit.route("GET", "/organizations",
            Response{.status = 200, .body = R"({"organizations":[{"organization_id":"o1","name":"A","role":"seller","admin":true,"unsourced_suggestions":false,"column_template":"sales"}]})"});
  organization.load();
  // A list of one goes from "loading" to "ready" without a choice, hence two events.
  ASSERT_TRUE(app->pump_until([&] { return organization_events().size() == 2; }));

  // A null area counts as no area and opens the base address.
  EXPECT_EQ(call("open_organization_page", {{"area", nullptr}}), Json("opened"));
  EXPECT_EQ(call("open_organization_page", {{"area", "integrations"}}, "session"), Json("opened"));
  auto opened = app->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].url, "https://org.example/");
  EXPECT_EQ(opened[1].url, "https://org.example/integrations");
  app->fail_open("no browser");
  EXPECT_EQ(call("open_organization_page"), Json("not_opened"));
  app->fail_open(std::nullopt);

  // A wrong area is refused by the bridge before anything runs.
  auto wrong = call("open_organization_page", {{"area", "billing"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            "invalid args `area` for command `open_organization_page`: unknown variant `billing`, expected `integrations`");
  EXPECT_FALSE(call("open_organization_page", {{"area", 3}}).has_value());
  // The total is the two pages opened above plus the attempt that failed with "no browser", which
  // is recorded too. The two calls with a wrong area added nothing.
  EXPECT_EQ(app->opened().size(), 3u);

  kit.route("GET", "/organizations/o1/integrations",
            Response{.status = 200, .body = R"({"crm_system":"hubspot","ai_connections":3})"});
  EXPECT_EQ(call("account_integrations"), Json::parse(R"({"state":"read","crm_system":"hubspot","ai_connections":3})"));
  EXPECT_EQ(call("account_integrations").value().dump(), R"({"state":"read","crm_system":"hubspot","ai_connections":3})");
  // Not granted to the "session" window.
  EXPECT_EQ(call("account_integrations", Json::object(), "session").error(),
            "Command account_integrations not allowed by ACL");
}

}  // namespace
}  // namespace account_test
