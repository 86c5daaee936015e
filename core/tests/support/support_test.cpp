// Support: the contact and the help page from the page configuration, the
// support request's answers against the loopback service, and the end of the
// log that a problem report carries.
#include "../account/account_fixture.hpp"
#include "base/src/log.hpp"
#include "core/src/app_log.hpp"
#include "core/src/support.hpp"
#include "testkit/temp_dir.hpp"

namespace support_test {
namespace {

using namespace std::chrono_literals;
using account_test::FakeSignIn;
using tesk::SupportController;
using tesk::SupportOutcome;
using tesk::contract::SupportRequestKind;
using tesk::testkit::Request;
using tesk::testkit::Response;
using tesk::testkit::ServiceKit;

// The scripted sign-in with a page configuration of the test's choice.
class ConfiguredSignIn final : public tesk::rest::SignInPort {
 public:
  // Wraps the scripted sign-in instead of copying it, so tokens asked for through either object
  // come from one source and are counted together.
  explicit ConfiguredSignIn(std::shared_ptr<FakeSignIn> inner) : inner_(std::move(inner)) {}
  tesk::Async<std::expected<std::string, tesk::rest::TokenFailure>> fresh_id_token() override {
    return inner_->fresh_id_token();
  }
  tesk::Async<std::expected<tesk::url::Url, tesk::rest::SettingsFailure>> service_origin() override {
    return inner_->service_origin();
  }
  // Starts from the failure and replaces it only when a configuration is set. The field is read at
  // each call, so a test can change it under a controller that already exists.
  tesk::Async<std::expected<tesk::environment::PageConfig, tesk::rest::SettingsFailure>> page_config() override {
    std::expected<tesk::environment::PageConfig, tesk::rest::SettingsFailure> out =
        std::unexpected(tesk::rest::SettingsFailure::Unreachable);
    if (config) out = *config;
    co_return out;
  }
  tesk::Async<void> refuse(tesk::contract::RefusalReason reason) override { return inner_->refuse(reason); }
  tesk::network::HttpClient http() const override { return inner_->http(); }
  std::unique_ptr<tesk::rest::SignInFollower> follow() override { return inner_->follow(); }

  // Empty until a test sets it, which the controller sees as settings that could not be reached.
  std::optional<tesk::environment::PageConfig> config;

 private:
  std::shared_ptr<FakeSignIn> inner_;
};

// Stands in for the browser. The address is recorded before the failure is decided, so an attempt
// that fails is recorded as well.
class RecordingOpener final : public tesk::Opener {
 public:
  std::expected<void, std::string> open_with(const std::string& url, const std::optional<std::string>&) override {
    opened.push_back(url);
    if (fail) return std::unexpected(std::string("no browser"));
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

// Swallows the published states; the tests ask the organization controller directly.
class NoSink final : public tesk::OrganizationSink {
 public:
  void publish(const tesk::OrganizationState&) override {}
};

// The organizations use the plain fake and only the support controller gets the configured
// wrapper, so changing the page configuration leaves the loading of organizations untouched. The
// wrapper is declared after the fake it holds, as fields are built in declaration order.
class Support : public ::testing::Test {
 protected:
  Support()
      : fake(std::make_shared<FakeSignIn>(kit)),
        sign_in(std::make_shared<ConfiguredSignIn>(fake)),
        organizations(fake, std::make_shared<NoSink>(), {}, rt.executor()),
        opener(std::make_shared<RecordingOpener>()) {}

  // Brings the organization controller to the state in which a support request can be sent. The
  // load runs in the background, so the helper waits until the id is known; org-1 is the id that
  // the later paths contain.
  void ready() {
    kit.route("GET", "/organizations",
              Response{.body = R"({"organizations":[{"organization_id":"org-1","name":"A","role":"seller","admin":false,"unsourced_suggestions":false,"column_template":"sales"}]})"});
    organizations.load();
    ASSERT_TRUE(account_test::eventually([&] { return organizations.organization_id().has_value(); }));
  }
  // Without a folder there is no log to attach. The version given here is the one expected in the
  // request body.
  SupportController controller(std::optional<std::filesystem::path> logs = std::nullopt) {
    return SupportController({sign_in, organizations, opener, std::move(logs), "0.1.18"});
  }
  std::string send(const SupportController& c, std::string text, bool include_log, SupportRequestKind kind) {
    return std::string(tesk::to_text(rt.block_on(c.send(std::move(text), include_log, kind))));
  }
  // The kit records every request, the loading of organizations included, so the list is narrowed
  // by path. The order of sending is kept.
  std::vector<Request> support_requests() const {
    std::vector<Request> out;
    for (const auto& r : kit.requests()) {
      if (r.path == "/organizations/org-1/support-requests") out.push_back(r);
    }
    return out;
  }
  // The fields are filled by position, so their order here must follow the struct's. Both the
  // fixed origins and the given site are dereferenced straight after parsing and must be valid
  // origins.
  tesk::environment::PageConfig config(std::optional<std::string> site, std::optional<std::string> contact) {
    tesk::environment::PageConfig c{*tesk::url::parse_origin(kit.origin()), *tesk::url::parse_origin("https://org.example"),
                                    "key", std::nullopt, std::move(contact)};
    if (site) c.site_origin = *tesk::url::parse_origin(*site);
    return c;
  }

  ServiceKit kit;
  tesk::Runtime rt{2};
  std::shared_ptr<FakeSignIn> fake;
  std::shared_ptr<ConfiguredSignIn> sign_in;
  tesk::OrganizationController organizations;
  std::shared_ptr<RecordingOpener> opener;
  tesk::testkit::TempDir dir{"support"};
};

// One controller serves the whole test while the configuration changes, which shows that it is
// read again at each question. The contact and the site are set one at a time, so neither can
// depend on the other.
TEST_F(Support, ContactAndHelpPageFromThePageConfiguration) {
  auto c = controller();
  EXPECT_EQ(rt.block_on(c.contact()), std::nullopt);  // no configuration
  EXPECT_EQ(rt.block_on(c.open_help()), tesk::PageOpening::NotOpened);
  sign_in->config = config(std::nullopt, "5511999990000");
  EXPECT_EQ(rt.block_on(c.contact()), "5511999990000");
  EXPECT_EQ(rt.block_on(c.open_help()), tesk::PageOpening::NotOpened);  // no site origin
  // Without a site origin the opener is not called at all.
  EXPECT_TRUE(opener->opened.empty());
  sign_in->config = config("https://tesk.example", std::nullopt);
  EXPECT_EQ(rt.block_on(c.contact()), std::nullopt);
  EXPECT_EQ(rt.block_on(c.open_help()), tesk::PageOpening::Opened);
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://tesk.example/ajuda"});
  // The address is good now, so the outcome can only come from the opener's error.
  opener->fail = true;
  EXPECT_EQ(rt.block_on(c.open_help()), tesk::PageOpening::NotOpened);
}

// Only 204 means sent and only 429 means limited. The other rows, even the successes 200 and 201
// and a dropped connection, must come out as unavailable.
TEST_F(Support, AnswerTable) {
  ready();
  const std::vector<std::pair<Response, std::string>> rows = {
      {Response{.status = 204}, "sent"},
      {Response{.status = 429}, "limited"},
      {Response{.status = 200}, "unavailable"},
      {Response{.status = 201}, "unavailable"},
      {Response{.status = 400}, "unavailable"},
      {Response{.status = 500}, "unavailable"},
      {Response{.status = 403, .body = R"({"reason":"suspended"})"}, "unavailable"},
      {Response{.status = 403}, "unavailable"},
      {Response{.drop = true}, "unavailable"},
  };
  auto c = controller();
  for (const auto& [answer, want] : rows) {
    SCOPED_TRACE(answer.status);
    kit.route("POST", "/organizations/org-1/support-requests", answer);
    tesk::log::ScopedCapture log;
    EXPECT_EQ(send(c, "Olá, \"mundo\"", false, SupportRequestKind::Problem), want);
    // The log names the variant, while the outcome's text is in lower case.
    const std::string variant = want == "sent" ? "Sent" : want == "limited" ? "Limited" : "Unavailable";
    // The whole list is compared, so each request logs exactly one line under this target, and
    // that line does not carry the person's text.
    EXPECT_EQ(log->messages("tesk_lib::support"),
              std::vector<std::string>{"support request: " + variant + ", kind problem, log included false, 0 bytes"});
  }
  const auto sent = support_requests();
  ASSERT_FALSE(sent.empty());
  // The first request belongs to the 204 row. The body is compared as a whole, which also fixes
  // the order of the keys and the presence of app_log as null when no log goes along.
  EXPECT_EQ(sent.front().body,
            R"({"app_log":null,"app_version":"0.1.18","kind":"problem","platform":"macos","text":"Olá, \"mundo\""})");
  EXPECT_TRUE(sent.front().header("authorization")->starts_with("Bearer token-"));
}

// ready() is left out on purpose. The controller has to stop before any network use, so the kit
// sees no request of any kind, and the log records the reason.
TEST_F(Support, WithoutAnOrganizationNothingIsSent) {
  tesk::log::ScopedCapture log;
  EXPECT_EQ(send(controller(dir.path()), "x", true, SupportRequestKind::Problem), "unavailable");
  EXPECT_TRUE(kit.requests().empty());
  EXPECT_EQ(log->messages("tesk_lib::support"),
            std::vector<std::string>{"support request: unavailable outside ready, kind problem"});
}

// The log goes along only when both conditions hold: the kind is Problem and include_log is true.
// Each of the first two requests misses one of them.
TEST_F(Support, ASuggestionNeverReadsTheLog) {
  ready();
  kit.route("POST", "/organizations/org-1/support-requests", Response{.status = 204});
  dir.write("tesk.log", "[2026-01-01][00:00:00][tesk_lib][INFO] a: line\n");
  auto c = controller(dir.path());
  EXPECT_EQ(send(c, "ideia", true, SupportRequestKind::Suggestion), "sent");
  EXPECT_EQ(send(c, "problema", false, SupportRequestKind::Problem), "sent");
  EXPECT_EQ(send(c, "problema", true, SupportRequestKind::Problem), "sent");
  const auto sent = support_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find(R"("app_log":null)"), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"("app_log":null)"), std::string::npos);
  // In a raw string the backslash and the n stay two characters, which is how JSON writes the line
  // break at the end of the line.
  EXPECT_NE(sent[2].body.find(R"("app_log":"[2026-01-01][00:00:00][tesk_lib][INFO] a: line\n")"), std::string::npos);
  // A missing log goes as null and the request still goes.
  std::filesystem::remove(dir / "tesk.log");
  EXPECT_EQ(send(c, "problema", true, SupportRequestKind::Problem), "sent");
  EXPECT_NE(support_requests().back().body.find(R"("app_log":null)"), std::string::npos);
}

// The real log, written by the program's own requests: the tail holds at most
// 512 KiB beginning at a whole line, and the identity tokens that went out as
// Bearer headers were never written into it.
TEST_F(Support, TheLogTailHasItsSizeAndNoBearerToken) {
  const auto logs = dir / "logs";
  // Installed before ready(), so that the requests of the loading are already made with the log
  // running.
  tesk::app_log::install({.folder = logs});
  ready();
  kit.route("GET", "/organizations/org-1/x", Response{.status = 204});
  for (int i = 0; i < 20; ++i) (void)rt.block_on(organizations.send("GET", {"organizations", "org-1", "x"}));
  const std::string filler(120, 'f');
  // Each message has at least 138 bytes, so 6000 of them exceed 828000 bytes, well over the limit
  // of 524288. The tail must therefore be cut somewhere inside the filler.
  for (int i = 0; i < 6000; ++i) tesk::log::info("tesk_lib::support", "support: filler " + std::to_string(i) + " " + filler);
  // Repeated after the filler so that the tail holds lines of real requests. Otherwise the search
  // for tokens would go through filler alone.
  for (int i = 0; i < 20; ++i) (void)rt.block_on(organizations.send("GET", {"organizations", "org-1", "x"}));
  kit.route("POST", "/organizations/org-1/support-requests", Response{.status = 204});
  auto c = controller(logs);
  tesk::log::ScopedCapture log;
  EXPECT_EQ(send(c, "problema", true, SupportRequestKind::Problem), "sent");

  const auto sent = support_requests();
  ASSERT_EQ(sent.size(), 1u);
  // Parsed, not searched as text, because the escapes in the JSON would change the length measured
  // below.
  auto body = nlohmann::json::parse(sent[0].body);
  ASSERT_TRUE(body["app_log"].is_string());
  const std::string tail = body["app_log"];
  EXPECT_LE(tail.size(), 524288u);
  // Beginning at a whole line costs at most the rest of one cut line, and 400 bytes leave room for
  // that.
  EXPECT_GT(tail.size(), 524288u - 400);  // about the limit: lines are short
  // A log line opens with its date in brackets, so a tail that began inside a filler message would
  // show other text first.
  EXPECT_TRUE(tail.starts_with("[")) << tail.substr(0, 80);
  EXPECT_NE(tail.find("support: filler 5999 "), std::string::npos);
  // The requests made after the filler are in the tail, as lines of their own.
  EXPECT_NE(tail.find("[tesk_lib::organization][INFO] service: GET answered 204"), std::string::npos);
  // Every token that went out, and the header's form, are absent.
  const int tokens = fake->token_calls;
  // The two loops alone make 40 requests and the loading adds more. This also keeps the next loop
  // from passing because there was nothing to look for.
  ASSERT_GT(tokens, 40);
  for (int i = 1; i <= tokens; ++i) EXPECT_EQ(tail.find("token-" + std::to_string(i)), std::string::npos) << i;
  EXPECT_EQ(tail.find("Bearer"), std::string::npos);
  EXPECT_EQ(tail.find("authorization"), std::string::npos);
  // The logged count is the size of the tail itself, before JSON escaping makes it longer.
  EXPECT_EQ(log->messages("tesk_lib::support").back(),
            "support request: Sent, kind problem, log included true, " + std::to_string(tail.size()) + " bytes");
}

}  // namespace
}  // namespace support_test
