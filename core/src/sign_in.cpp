#include "core/src/sign_in.hpp"

#include <utility>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/once_cell.hpp"
#include "base/src/random.hpp"
#include "base/src/task.hpp"
#include "core/src/loopback.hpp"
#include "core/src/pkce.hpp"
#include "core/src/service.hpp"

namespace tesk {

namespace asio = boost::asio;
using contract::RefusalReason;
using environment::ConfigError;

// ---- the vocabulary ----

std::string_view to_text(SignedOutReason reason) {
  switch (reason) {
    case SignedOutReason::SignInFailed: return "sign_in_failed";
    case SignedOutReason::BrowserUnavailable: return "browser_unavailable";
    case SignedOutReason::SignInRevoked: return "sign_in_revoked";
  }
  return "sign_in_failed";
}

nlohmann::ordered_json SignInState::to_json() const {
  nlohmann::ordered_json out;
  switch (kind_) {
    case Kind::Checking: out["state"] = "checking"; break;
    case Kind::WaitingForBrowser:
      out["state"] = "waiting_for_browser";
      out["reason"] = waiting_reason_ ? nlohmann::ordered_json(std::string(contract::to_text(*waiting_reason_)))
                                      : nlohmann::ordered_json(nullptr);
      break;
    case Kind::SignedIn: out["state"] = "signed_in"; break;
    case Kind::SignedOut:
      out["state"] = "signed_out";
      out["reason"] = std::string(to_text(signed_out_reason_));
      break;
    case Kind::Unreachable: out["state"] = "unreachable"; break;
  }
  return out;
}

std::string SignInState::text() const { return json::dump_compact(to_json()); }

bool operator==(const SignInState& a, const SignInState& b) {
  if (a.kind_ != b.kind_) return false;
  if (a.kind_ == SignInState::Kind::WaitingForBrowser) return a.waiting_reason_ == b.waiting_reason_;
  if (a.kind_ == SignInState::Kind::SignedOut) return a.signed_out_reason_ == b.signed_out_reason_;
  return true;
}

nlohmann::ordered_json StoredSignIn::to_json() const {
  nlohmann::ordered_json out;
  out["stored"] = stored;
  out["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string variant_name(TokenError error) {
  switch (error) {
    case TokenError::SignedOut: return "SignedOut";
    case TokenError::Revoked: return "Revoked";
    case TokenError::Unreachable: return "Unreachable";
    case TokenError::Failed: return "Failed";
  }
  return "Failed";
}

namespace stored_change {
StoredChange clear() {
  return [](std::optional<std::string>& email, bool& stored) {
    email.reset();
    stored = false;
  };
}
StoredChange keep_email() {
  return [](std::optional<std::string>&, bool& stored) { stored = true; };
}
StoredChange take_email(std::optional<std::string> known) {
  return [known = std::move(known)](std::optional<std::string>& email, bool& stored) {
    stored = true;
    if (known) email = known;
  };
}
StoredChange with_email(std::optional<std::string> known) {
  return [known = std::move(known)](std::optional<std::string>& email, bool& stored) {
    stored = true;
    email = known;
  };
}
}  // namespace stored_change

std::string page_url(const url::Url& origin, std::string_view redirect_uri, std::string_view state,
                     std::string_view challenge) {
  url::Url page = origin;
  page.path = "/";
  page.fragment.reset();
  return url::with_query(std::move(page), {{"redirect_uri", std::string(redirect_uri)},
                                           {"state", std::string(state)},
                                           {"code_challenge", std::string(challenge)},
                                           {"code_challenge_method", "S256"}})
      .href();
}

std::string redirect_uri_for(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

// ---- the controller's shared record ----

struct SignInController::Shared {
  Shared(SignInSettings s, SignInPorts p, network::HttpClient c, WatchSender<SignInState> tx, Executor e)
      : settings(std::move(s)), ports(std::move(p)), client(std::move(c)), states(std::move(tx)), tasks(std::move(e)) {}

  SignInSettings settings;
  SignInPorts ports;
  network::HttpClient client;
  OnceCell<SharedPageConfig> page_config;
  mutable std::mutex machine_lock;
  Machine machine;
  std::mutex vault_lock;
  std::mutex publish_lock;
  WatchSender<SignInState> states;
  Executor tasks;
};

std::expected<SignInController, std::string> SignInController::create(SignInSettings settings, SignInPorts ports,
                                                                       Executor tasks) {
  std::optional<network::HttpClient> client;
  try {
    client.emplace(settings.client);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto [tx, rx] = tesk::watch(SignInState::checking());
  (void)rx;  // followers make receivers of their own
  return SignInController(
      std::make_shared<Shared>(std::move(settings), std::move(ports), std::move(*client), std::move(tx), std::move(tasks)));
}

SignInState SignInController::state() const {
  std::lock_guard lock(shared_->machine_lock);
  return shared_->machine.state;
}

StoredSignIn SignInController::stored() const {
  std::lock_guard lock(shared_->machine_lock);
  return StoredSignIn{shared_->machine.stored, shared_->machine.email};
}

WatchReceiver<SignInState> SignInController::watch() const { return shared_->states.subscribe(); }

SignInController::MachineGuard SignInController::machine() const {
  return MachineGuard(shared_->machine_lock, shared_->machine);
}

const network::HttpClient& SignInController::client() const { return shared_->client; }
const SignInSettings& SignInController::settings() const { return shared_->settings; }

// ---- publication ----

void SignInController::announce(const SignInState& state) const { shared_->states.send_if_changed(state); }

void SignInController::settle(std::optional<std::uint64_t> attempt, const SignInState& state) const {
  std::lock_guard publish(shared_->publish_lock);
  {
    std::lock_guard lock(shared_->machine_lock);
    Machine& m = shared_->machine;
    if (attempt && *attempt != m.attempt) return;
    // The wait task settling its own result ends by itself.
    if (attempt && state.kind() != SignInState::Kind::WaitingForBrowser) m.wait.reset();
    m.state = state;
  }
  shared_->ports.sink->publish(state);
  announce(state);
}

void SignInController::publish_current() const {
  std::lock_guard publish(shared_->publish_lock);
  const SignInState current = state();
  shared_->ports.sink->publish(current);
  announce(current);
}

void SignInController::set_stored(std::uint64_t generation, const StoredChange& change) const {
  std::lock_guard publish(shared_->publish_lock);
  StoredSignIn now;
  {
    std::lock_guard lock(shared_->machine_lock);
    Machine& m = shared_->machine;
    if (generation != m.credential_generation) return;
    const StoredSignIn before{m.stored, m.email};
    change(m.email, m.stored);
    now = StoredSignIn{m.stored, m.email};
    if (now == before) return;
  }
  shared_->ports.sink->publish_stored(now);
}

std::expected<void, VaultError> SignInController::delete_credential() const {
  std::uint64_t noted;
  {
    std::lock_guard vault(shared_->vault_lock);
    if (auto removed = shared_->ports.vault->remove(); !removed) return std::unexpected(removed.error());
    std::lock_guard lock(shared_->machine_lock);
    Machine& m = shared_->machine;
    noted = ++m.credential_generation;
    ++m.attempt;
    if (m.wait) {
      m.wait->stop();
      m.wait.reset();
    }
  }
  std::lock_guard publish(shared_->publish_lock);
  {
    std::lock_guard lock(shared_->machine_lock);
    Machine& m = shared_->machine;
    if (m.credential_generation != noted) return {};
    const bool changed = m.stored || m.email.has_value();
    m.email.reset();
    m.stored = false;
    if (!changed) return {};
  }
  shared_->ports.sink->publish_stored(StoredSignIn{});
  return {};
}

// ---- the stored credential ----

Async<void> SignInController::check_vault() const {
  const std::uint64_t g = machine()->credential_generation;
  auto loaded = shared_->ports.vault->load();
  if (!loaded) {
    // The page only says the sign-in did not end; the cause goes to the log.
    log::warn("tesk_lib", "sign-in: the keychain was not read: " + loaded.error());
    settle(std::nullopt, SignInState::signed_out(SignedOutReason::SignInFailed));
    co_return;
  }
  if (!*loaded) {
    set_stored(g, stored_change::clear());
    co_await open_page(std::nullopt);
    co_return;
  }
  auto token = co_await fresh_id_token();
  if (machine()->credential_generation != g) co_return;  // a desktop sign-out came in between
  if (token) {
    settle(std::nullopt, SignInState::signed_in());
    co_return;
  }
  switch (token.error()) {
    case TokenError::SignedOut: co_await open_page(std::nullopt); break;
    case TokenError::Revoked: break;  // the renewal has refused the credential and reopened the page
    case TokenError::Unreachable: settle(std::nullopt, SignInState::unreachable()); break;
    case TokenError::Failed: settle(std::nullopt, SignInState::signed_out(SignedOutReason::SignInFailed)); break;
  }
}

Async<void> SignInController::refuse(RefusalReason reason) const {
  const std::uint64_t g = machine()->credential_generation;
  if (shared_->ports.vault->remove()) set_stored(g, stored_change::clear());
  co_await open_page(reason);
}

// ---- the browser attempt ----

namespace {

SignInState state_of(SignInController::Outcome outcome) {
  switch (outcome) {
    case SignInController::Outcome::SignedIn: return SignInState::signed_in();
    case SignInController::Outcome::Revoked: return SignInState::signed_out(SignedOutReason::SignInRevoked);
    case SignInController::Outcome::Failed: break;
  }
  return SignInState::signed_out(SignedOutReason::SignInFailed);
}

// The wait task of one attempt: waits for the browser's return, completes the
// sign-in, settles the outcome under the attempt's number, then answers the
// browser. Stopping it closes the listener and any connection it holds.
Async<void> wait_for_return(SignInController controller, Loopback listener, Pkce pkce, std::string state,
                            std::string redirect_uri, std::uint64_t attempt, std::uint64_t credential_generation) {
  // Awaitables are named before they are awaited: g++ 12 mishandles
  // temporaries that live across a co_await.
  auto waiting = listener.wait_with(std::move(state), controller.settings().head_timeout);
  auto callback = co_await std::move(waiting);
  listener.close();
  if (!callback) {
    controller.settle(attempt, SignInState::signed_out(SignedOutReason::SignInFailed));
    co_return;
  }
  auto completing = controller.complete(callback->code(), std::move(pkce.verifier), std::move(redirect_uri), attempt,
                                        credential_generation);
  const auto outcome = co_await std::move(completing);
  // A task stopped meanwhile settles nothing and leaves the browser without a page.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  controller.settle(attempt, state_of(outcome));
  co_await callback->answer(outcome == SignInController::Outcome::SignedIn);
}

}  // namespace

Async<void> SignInController::open_page(std::optional<RefusalReason> reason) const {
  std::uint64_t a, cg;
  {
    std::lock_guard lock(shared_->machine_lock);
    Machine& m = shared_->machine;
    a = ++m.attempt;
    if (m.wait) {
      m.wait->stop();
      m.wait.reset();
    }
    cg = m.credential_generation;
  }
  auto pkce = Pkce::make();
  auto state = pkce ? random_token() : std::nullopt;
  if (!pkce || !state) {
    settle(a, SignInState::signed_out(SignedOutReason::SignInFailed));
    co_return;
  }
  auto listener = co_await Loopback::bind();
  if (!listener) {
    settle(a, SignInState::signed_out(SignedOutReason::SignInFailed));
    co_return;
  }
  std::string redirect = redirect_uri_for(listener->port());
  const std::string page = page_url(shared_->settings.page_origin, redirect, *state, pkce->challenge);
  if (!shared_->ports.opener->open(page)) {
    listener->close();
    settle(a, SignInState::signed_out(SignedOutReason::BrowserUnavailable));
    co_return;
  }
  settle(a, SignInState::waiting_for_browser(reason));
  // Without an executor of its own, the wait task runs beside its caller.
  Executor tasks = shared_->tasks;
  if (!tasks) tasks = co_await asio::this_coro::executor;
  auto task = spawn(tasks, wait_for_return(*this, std::move(*listener), std::move(*pkce), std::move(*state),
                                                    std::move(redirect), a, cg));
  std::lock_guard lock(shared_->machine_lock);
  Machine& m = shared_->machine;
  if (m.attempt == a) {
    m.wait = WaitTask{[task] { task.stop(); }};
  } else {
    task.stop();  // a newer attempt began while the page was being opened
  }
}

Async<SignInController::Outcome> SignInController::complete(std::string code, std::string verifier,
                                                            std::string redirect_uri, std::uint64_t attempt,
                                                            std::uint64_t credential_generation) const {
  auto config = co_await page_config();
  if (!config) co_return Outcome::Failed;
  auto exchanging = service::exchange_code(shared_->client, (*config)->service_origin, std::move(code),
                                           std::move(verifier), std::move(redirect_uri));
  auto custom = co_await std::move(exchanging);
  if (!custom) {
    const auto& e = custom.error();
    const bool revoked = e.kind == service::ExchangeError::Kind::Refused && e.reason == RefusalReason::SignInRevoked;
    co_return revoked ? Outcome::Revoked : Outcome::Failed;
  }
  auto signing_in = credential::sign_in_with_custom_token(shared_->client, shared_->settings.identity.accounts,
                                                          (*config)->api_key, std::move(*custom));
  auto tokens = co_await std::move(signing_in);
  if (!tokens) co_return Outcome::Failed;
  {
    std::lock_guard vault(shared_->vault_lock);
    {
      std::lock_guard lock(shared_->machine_lock);
      const Machine& m = shared_->machine;
      if (m.attempt != attempt || m.credential_generation != credential_generation) co_return Outcome::Failed;
    }
    if (auto stored = shared_->ports.vault->store(tokens->refresh_token); !stored) {
      log::warn("tesk_lib", "sign-in: the credential was not kept in the keychain: " + stored.error());
      co_return Outcome::Failed;
    }
  }
  set_stored(credential_generation, stored_change::with_email(std::move(tokens->email)));
  co_return Outcome::SignedIn;
}

// ---- the identity token ----

Async<std::expected<std::string, TokenError>> SignInController::fresh_id_token() const {
  const std::uint64_t g = machine()->credential_generation;
  auto loaded = shared_->ports.vault->load();
  if (!loaded) {
    log::warn("tesk_lib", "sign-in: the keychain was not read: " + loaded.error());
    co_return std::unexpected(TokenError::Failed);
  }
  if (!*loaded) {
    set_stored(g, stored_change::clear());
    co_return std::unexpected(TokenError::SignedOut);
  }
  const std::string refresh_token = std::move(**loaded);
  set_stored(g, stored_change::keep_email());

  auto config = co_await page_config();
  if (!config) co_return std::unexpected(TokenError::Unreachable);
  auto renewing = credential::renew(shared_->client, shared_->settings.identity.token, (*config)->api_key, refresh_token);
  auto renewed = co_await std::move(renewing);
  if (renewed) {
    {
      std::lock_guard vault(shared_->vault_lock);
      {
        std::lock_guard lock(shared_->machine_lock);
        if (shared_->machine.credential_generation != g) co_return std::unexpected(TokenError::SignedOut);
      }
      // A failed write keeps the old refresh token, which still works.
      if (renewed->refresh_token != refresh_token) (void)shared_->ports.vault->store(renewed->refresh_token);
    }
    set_stored(g, stored_change::take_email(std::move(renewed->email)));
    co_return std::move(renewed->id_token);
  }
  switch (renewed.error().kind) {
    case credential::CredentialError::Kind::Revoked:
      if (machine()->credential_generation != g) co_return std::unexpected(TokenError::SignedOut);
      co_await refuse(RefusalReason::SignInRevoked);
      co_return std::unexpected(TokenError::Revoked);
    case credential::CredentialError::Kind::Unreachable: co_return std::unexpected(TokenError::Unreachable);
    case credential::CredentialError::Kind::Rejected: break;
  }
  co_return std::unexpected(TokenError::Failed);
}

// ---- the page configuration ----

namespace {

Async<std::expected<SharedPageConfig, ConfigError>> fetch_page_config(network::HttpClient client, url::Url origin) {
  auto loaded = co_await environment::load_page_config(client, origin);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return std::make_shared<const environment::PageConfig>(std::move(*loaded));
}

}  // namespace

Async<std::expected<SharedPageConfig, ConfigError>> SignInController::page_config() const {
  std::shared_ptr<Shared> shared = shared_;
  auto fetch = [shared] { return fetch_page_config(shared->client, shared->settings.page_origin); };
  auto filling = shared->page_config.get_or_try_init(std::move(fetch));
  auto config = co_await std::move(filling);
  co_return config;
}

Async<std::expected<url::Url, ConfigError>> SignInController::service_origin() const {
  auto config = co_await page_config();
  if (!config) co_return std::unexpected(config.error());
  co_return (*config)->service_origin;
}

// ---- the commands' work ----

Async<void> SignInController::start_sign_in() const {
  const SignInState current = state();
  switch (current.kind()) {
    case SignInState::Kind::WaitingForBrowser: co_await open_page(current.waiting_reason()); break;
    case SignInState::Kind::SignedOut:
    case SignInState::Kind::Unreachable: co_await open_page(std::nullopt); break;
    case SignInState::Kind::Checking:
    case SignInState::Kind::SignedIn: break;
  }
}

Async<void> SignInController::retry_renewal() const {
  {
    std::lock_guard lock(shared_->machine_lock);
    if (shared_->machine.state.kind() != SignInState::Kind::Unreachable) co_return;
    shared_->machine.state = SignInState::checking();
  }
  publish_current();
  co_await check_vault();
}

}  // namespace tesk
