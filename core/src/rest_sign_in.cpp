// The SignInPort over the program's SignInController.
#include "core/src/rest.hpp"
#include "core/src/sign_in.hpp"

namespace tesk::rest {

namespace {

// Folds every configuration error other than Unreachable into Invalid, so callers only have to
// tell "no usable answer" from the rest.
SettingsFailure settings_failure(environment::ConfigError error) {
  return error == environment::ConfigError::Unreachable ? SettingsFailure::Unreachable : SettingsFailure::Invalid;
}

class StateFollower final : public SignInFollower {
 public:
  explicit StateFollower(WatchReceiver<SignInState> receiver) : receiver_(std::move(receiver)) {}
  // Reading also marks the state as seen, so a later changed() waits for a state announced after
  // this look.
  bool signed_in_now() override { return receiver_.borrow_and_update().kind() == SignInState::Kind::SignedIn; }
  // Gives false once the sending side is gone, which a caller's wait loop has to treat as its end.
  Async<bool> changed() override { return receiver_.changed(); }

 private:
  WatchReceiver<SignInState> receiver_;
};

// Keeps its own copy of the controller and translates its error types, so users of the port depend
// on SignInPort alone.
class ControllerPort final : public SignInPort {
 public:
  explicit ControllerPort(SignInController sign_in) : sign_in_(std::move(sign_in)) {}

  Async<std::expected<std::string, TokenFailure>> fresh_id_token() override {
    auto token = co_await sign_in_.fresh_id_token();
    if (token) co_return std::move(*token);
    switch (token.error()) {
      case TokenError::SignedOut: co_return std::unexpected(TokenFailure::SignedOut);
      case TokenError::Revoked: co_return std::unexpected(TokenFailure::Revoked);
      case TokenError::Unreachable: co_return std::unexpected(TokenFailure::Unreachable);
      // Failed leaves the switch and shares the last co_return with any value outside the enum, so
      // the coroutine has an answer on every path.
      case TokenError::Failed: break;
    }
    co_return std::unexpected(TokenFailure::Failed);
  }

  Async<std::expected<url::Url, SettingsFailure>> service_origin() override {
    auto origin = co_await sign_in_.service_origin();
    if (!origin) co_return std::unexpected(settings_failure(origin.error()));
    co_return std::move(*origin);
  }

  Async<std::expected<environment::PageConfig, SettingsFailure>> page_config() override {
    auto config = co_await sign_in_.page_config();
    if (!config) co_return std::unexpected(settings_failure(config.error()));
    // The first dereference opens the expected, the second the pointer-like value inside it; the
    // caller gets a configuration of its own.
    co_return environment::PageConfig(**config);
  }

  Async<void> refuse(contract::RefusalReason reason) override { co_await sign_in_.refuse(reason); }

  network::HttpClient http() const override { return sign_in_.client(); }

  std::unique_ptr<SignInFollower> follow() override { return std::make_unique<StateFollower>(sign_in_.watch()); }

 private:
  SignInController sign_in_;
};

}  // namespace

std::shared_ptr<SignInPort> sign_in_port(const SignInController& sign_in) {
  return std::make_shared<ControllerPort>(sign_in);
}

}  // namespace tesk::rest
