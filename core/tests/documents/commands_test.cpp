// The documents commands of the composed program: a drop on the "opening"
// window reaches the Core through the window-event router, the page hears of
// it and the upload command sends the last drop; drops on "session" are not
// passed on.
#include "fixture.hpp"
#include "base/src/base64.hpp"
#include "core/src/configuration.hpp"
#include "core/src/start.hpp"
#include "core/src/vault.hpp"
#include "framework/headless/headless_app.hpp"

namespace documents_test {
namespace {

// Composes the whole program on a headless application and drives the documents commands through
// its windows, while the loopback kit answers the service's requests. start() comes first in a
// test: it sets the routes for configuration, token and organizations, builds program and
// application, and waits until organization_state answers "ready". One test then follows dropped
// paths from the drop event into an upload and reads what the kit recorded. The other calls each
// command of a table from both windows and compares the text of the answer.
class NoSleep final : public tesk::suspend::SleepSource {
 public:
  bool observe(std::function<void()>) override { return true; }
};

class ComposedDocuments : public ::testing::Test {
 protected:
  // Resets the program before the application. Left to the members alone the order would be the
  // reverse, since app is declared last and would be destroyed first.
  ~ComposedDocuments() override {
    program.reset();
    app.reset();
  }
  void start() {
    const std::string origin = kit.origin();
    nlohmann::ordered_json config;
    config["serviceOrigin"] = origin;
    config["organizationPageOrigin"] = "https://org.example";
    config["apiKey"] = "key_1";
    kit.route("GET", "/config.json", Response{.body = config.dump()});
    // Three parts joined by dots, as in a JWT; the middle one is the base64url form of the claims,
    // here just an e-mail address.
    const std::string id_token =
        "eyJhbGciOiJSUzI1NiJ9." + tesk::base64::encode_url(R"({"email":"ana@example.com"})") + ".c2ln";
    kit.route("POST", "/v1/token",
              Response{.body = nlohmann::json{{"id_token", id_token}, {"refresh_token", "refresh-1"}}.dump()});
    // Only one organization is listed, so the state reaches "ready" below without any call that
    // chooses one.
    kit.route("GET", "/organizations", Response{.body = R"({"organizations":[)" + organization(org_a, "A") + "]}"});
    tesk::RunOptions options;
    options.settings.sign_in_origin = origin;
    options.settings.identity_origin = origin;
    options.settings.token_origin = origin;
    options.settings.trust_anchors = kit.ca_pem();
    options.ports.open_vault = [](const std::string&, const std::string& account)
        -> std::expected<tesk::VaultHandle, tesk::VaultError> {
      auto vault = std::make_shared<tesk::MemoryVault>();
      // A new vault is made at each opening. It starts with the text that the token route also
      // returns as refresh_token, except for the account "buffer-key", whose vault starts empty.
      if (account != "buffer-key") (void)vault->store("refresh-1");
      return vault;
    };
    options.sleep = std::make_shared<NoSleep>();
    program = std::make_unique<tesk::Program>(std::move(options));
    auto config_app = tesk::application_configuration({});
    tesk::apply_titles(config_app);
    app = std::make_unique<tesk::framework::HeadlessApp>(std::move(config_app), program->handlers());
    // The folders lie in the test's temp directory and are set before start().
    app->set_folders({dir / "data", dir / "config", dir / "logs"});
    ASSERT_TRUE(app->start().has_value());
    ASSERT_TRUE(app->pump_until([&] {
      // A call that fails counts as "not yet", so the state can be asked before the program is
      // able to answer.
      auto state = app->call_and_wait("opening", "organization_state");
      return state && state->at("state") == "ready";
    }));
  }
  // Joins window and payload in one text, so a comparison checks where the event went as well as
  // what it said.
  std::vector<std::string> drops() const {
    std::vector<std::string> out;
    for (const auto& e : app->emitted()) {
      if (e.name == "core:documents-dropped") out.push_back(e.window + " " + e.payload.dump());
    }
    return out;
  }

  ServiceKit kit;
  tesk::testkit::TempDir dir{"documents-composed"};
  std::unique_ptr<tesk::Program> program;
  std::unique_ptr<tesk::framework::HeadlessApp> app;
};

TEST_F(ComposedDocuments, TwoDropsThenTheUploadSendsOnlyTheSecond) {
  start();
  DocumentRoutes routes(kit, org_a);
  routes.declarations({DocumentRoutes::declared(doc_1, "indexing")});
  routes.originals(doc_1, {DocumentRoutes::stored()});
  // The contents differ in length, 1 and 2 bytes, so the declared byte_length and the uploaded
  // body both tell which file was sent.
  const auto first = dir.write("first.txt", "1"), second = dir.write("second.txt", "22");
  std::filesystem::create_directory(dir / "folder");
  app->drop_files("opening", {first.string()});
  app->drop_files("session", {first.string()});  // not the documents' window
  // A folder goes along with the file: the event counts both paths, {"files":2}, and the upload
  // later reports one sent and one skipped.
  app->drop_files("opening", {second.string(), (dir / "folder").string()});
  EXPECT_EQ(drops(), (std::vector<std::string>{R"(opening {"files":1})", R"(opening {"files":2})"}));

  auto report = app->call_and_wait("opening", "upload_dropped_documents", Json{{"folderId", nullptr}});
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->dump(), R"({"state":"sent","sent":1,"failed":0,"skipped":1,"same_name":[]})");
  ASSERT_EQ(routes.declared_requests().size(), 1u);
  EXPECT_EQ(routes.declared_requests()[0].body, R"({"byte_length":2,"file_name":"second.txt","folder_id":null})");
  ASSERT_EQ(routes.uploads(doc_1).size(), 1u);
  EXPECT_EQ(routes.uploads(doc_1)[0].body, "22");

  // The paths were taken: the next upload has nothing.
  report = app->call_and_wait("opening", "upload_dropped_documents");
  // An upload without paths is still "sent", with each count at zero. The folderId argument may
  // also be left out.
  EXPECT_EQ(report->dump(), R"({"state":"sent","sent":0,"failed":0,"skipped":0,"same_name":[]})");
}

TEST_F(ComposedDocuments, EveryCommandIsServedWithItsAnswer) {
  start();
  kit.route("GET", "/organizations/" + org_a + "/documents", Response{.body = R"({"documents":[]})"});
  kit.route("GET", "/organizations/" + org_a + "/folders", Response{.body = R"({"folders":[]})"});
  kit.route("GET", "/organizations/" + org_a + "/readiness",
            Response{.body = R"({"indexed_documents":0,"indexing_documents":1})"});
  // Answers the requests without a route of their own. The 204 is a success for moving and
  // deleting, but not for creating or renaming a folder, hence the two "failed" rows. No upload
  // ran before document_replace, so no file waits under doc_1.
  kit.fallback([](const Request&) { return Response{.status = 204}; });
  const std::vector<std::tuple<std::string, Json, std::string>> rows = {
      {"document_list", Json::object(), R"({"state":"listed","documents":[]})"},
      {"folder_list", Json::object(), R"({"state":"listed","folders":[]})"},
      {"document_readiness", Json::object(), R"({"state":"counted","indexed_documents":0,"indexing_documents":1})"},
      {"folder_create", Json{{"name", "Q1"}}, R"({"state":"failed"})"},
      {"folder_rename", Json{{"folderId", folder_1}, {"name", "Q2"}}, R"({"state":"failed"})"},
      {"folder_delete", Json{{"folderId", folder_1}}, R"({"state":"deleted"})"},
      {"document_move", Json{{"documentId", doc_1}, {"folderId", nullptr}}, R"({"state":"moved"})"},
      {"document_delete", Json{{"documentId", doc_1}}, R"({"state":"deleted"})"},
      {"document_replace", Json{{"documentId", doc_1}}, R"({"state":"refused"})"},
  };
  for (const auto& [command, args, want] : rows) {
    auto answer = app->call_and_wait("opening", command, args);
    ASSERT_TRUE(answer.has_value()) << command << ": " << answer.error();
    // Compares the dumped text rather than parsed values, so the order of the keys counts too.
    EXPECT_EQ(answer->dump(), want) << command;
    // The documents are the "opening" window's only.
    auto refused = app->call_and_wait("session", command, args);
    // The call itself ends in an error here, unlike the "refused" state above, which is a regular
    // answer.
    EXPECT_FALSE(refused.has_value()) << command;
  }
}

}  // namespace
}  // namespace documents_test
