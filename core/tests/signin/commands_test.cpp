// The four sign-in commands through the command bridge on the headless
// framework, with a Core whose sign-in controller is real.
#include "core/src/commands.hpp"
#include "base/src/task.hpp"
#include "core/src/configuration.hpp"
#include "framework/headless/headless_app.hpp"
#include "support.hpp"

namespace tesk::signin_test {
namespace {

class SignInCommands : public ::testing::Test {
 protected:
  SignInCommands() {
    auto [tx, rx] = core_channel();
    sender_.emplace(std::move(tx));
    slot_.emplace(rx);
    bridge_.emplace(*slot_, w.runtime.executor());
    app_ = std::make_unique<framework::HeadlessApp>(
        application_configuration({}),
        framework::Handlers{.command = [this](const framework::Call& c) { return bridge_->handle_command(*app_, c); }});
    EXPECT_TRUE(app_->start().has_value());
  }
  ~SignInCommands() override { w.runtime.stop(); }

  void publish() {
    Core core;
    core.sign_in = w.controller;
    sender_->send(core);
  }
  std::expected<Json, std::string> call(const std::string& window, const std::string& command) {
    return app_->call_and_wait(window, command, Json::object(), 10s);
  }

  // The stored sign-in's serving code itself, called as `window`, waiting for
  // its answer at most `limit` ("<no answer>" after that).
  Answer stored_from(const std::string& window, std::chrono::milliseconds limit = 5s) {
    const Command* command = find_command("stored_sign_in");
    auto answer = w.runtime.block_on(
        with_timeout(serve_task(*command, *slot_, CallContext{app_.get(), window, Json::object()}), limit));
    if (!answer) return std::unexpected(std::string("<no answer>"));
    return *answer;
  }

  World w;
  std::optional<CoreSender> sender_;
  std::optional<CoreSlot> slot_;
  std::optional<CommandBridge> bridge_;
  std::unique_ptr<framework::HeadlessApp> app_;
};

TEST_F(SignInCommands, AnswerFromTheController) {
  auto waiting = app_->call("opening", "sign_in_state");
  publish();
  ASSERT_TRUE(app_->pump_until([&] { return waiting->answered(); }));
  EXPECT_EQ(waiting->answer->value().dump(), R"({"state":"checking"})");
  EXPECT_EQ(call("opening", "stored_sign_in")->dump(), R"({"stored":false,"email":null})");
  EXPECT_EQ(call("session", "stored_sign_in").error(), "Command stored_sign_in not allowed by ACL");

  // "checking": neither command changes anything.
  EXPECT_EQ(call("opening", "start_sign_in"), Json(nullptr));
  EXPECT_EQ(call("opening", "retry_renewal"), Json(nullptr));
  EXPECT_TRUE(w.opener->pages().empty());

  // "unreachable": retry checks again (an empty keychain opens the page),
  // answering once the check has ended.
  w.controller.settle(std::nullopt, SignInState::unreachable());
  EXPECT_EQ(call("opening", "retry_renewal"), Json(nullptr));
  EXPECT_EQ(w.opener->pages().size(), 1u);
  EXPECT_EQ(call("opening", "sign_in_state")->dump(), R"({"state":"waiting_for_browser","reason":null})");

  // Waiting: a fresh attempt, answered once the page is open.
  EXPECT_EQ(call("opening", "start_sign_in"), Json(nullptr));
  EXPECT_EQ(w.opener->pages().size(), 2u);
}

// Another window is refused by its label alone, even before the core has
// started; the "opening" window's call waits for the Core.
TEST_F(SignInCommands, TheStoredSignInRefusesAnotherWindowBeforeTheCoreHasStarted) {
  const Command* command = find_command("stored_sign_in");
  ASSERT_NE(command, nullptr);
  ASSERT_TRUE(std::holds_alternative<ServeCore>(command->serve)) << "served only once the core is there";
  const Answer refused = std::unexpected(std::string("the stored sign-in is the opening window's"));
  EXPECT_EQ(stored_from("session"), refused);
  EXPECT_EQ(stored_from(""), refused);
  EXPECT_EQ(stored_from("opening", 100ms), Answer(std::unexpected(std::string("<no answer>"))));  // waits for the Core

  publish();
  EXPECT_EQ(stored_from("opening"), Answer(Json::parse(R"({"stored":false,"email":null})")));
  EXPECT_EQ(stored_from("session"), refused);

  // A core that never starts: the opening window gets the slot's text.
  auto [tx, rx] = core_channel();
  slot_.emplace(rx);
  { auto gone = std::move(tx); }
  EXPECT_EQ(stored_from("opening"), Answer(std::unexpected(std::string("the core did not start"))));
}

}  // namespace
}  // namespace tesk::signin_test
