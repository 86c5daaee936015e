// The person's sign-in on this desktop: the sign-in state that the "opening"
// window shows and the background loops follow, the stored credential (the
// identity provider's refresh token in the keychain), the browser sign-in
// attempts with their loopback listener, the renewal of the identity token
// before every service call, and the one HTTP client of the program.
//
//   auto sign_in = SignInController::create(settings, ports, runtime.executor());
//   auto rx = sign_in->watch();                  // wakes only on real changes
//   co_await sign_in->check_vault();             // once the core has started
//   auto token = co_await sign_in->fresh_id_token();   // before a service call
//
// Late results are guarded by two generations: the attempt generation (a
// newer browser attempt or a desktop sign-out voids older attempts) and the
// credential generation (only a desktop sign-out moves it). Three plain locks
// guard the shared state and none is held across an await: `publish` and
// `vault` are each taken before `machine` and never together.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "base/src/watch.hpp"
#include "core/src/contract.hpp"
#include "core/src/credential.hpp"
#include "core/src/environment.hpp"
#include "core/src/network.hpp"
#include "core/src/opener.hpp"
#include "core/src/url.hpp"
#include "core/src/vault.hpp"

namespace tesk {

enum class SignedOutReason { SignInFailed, BrowserUnavailable, SignInRevoked };
// "sign_in_failed", "browser_unavailable", "sign_in_revoked"
std::string_view to_text(SignedOutReason reason);

// {"state": ...} with "reason" for "waiting_for_browser" (a refusal reason or
// null) and "signed_out".
class SignInState {
 public:
  enum class Kind { Checking, WaitingForBrowser, SignedIn, SignedOut, Unreachable };

  static SignInState checking() { return SignInState(Kind::Checking); }
  static SignInState waiting_for_browser(std::optional<contract::RefusalReason> reason) {
    SignInState s(Kind::WaitingForBrowser);
    s.waiting_reason_ = reason;
    return s;
  }
  static SignInState signed_in() { return SignInState(Kind::SignedIn); }
  static SignInState signed_out(SignedOutReason reason) {
    SignInState s(Kind::SignedOut);
    s.signed_out_reason_ = reason;
    return s;
  }
  static SignInState unreachable() { return SignInState(Kind::Unreachable); }

  Kind kind() const { return kind_; }
  // The reason of "waiting_for_browser" (nothing in every other state).
  std::optional<contract::RefusalReason> waiting_reason() const { return waiting_reason_; }
  // The reason of "signed_out" (meaningful only in that state).
  SignedOutReason signed_out_reason() const { return signed_out_reason_; }

  nlohmann::ordered_json to_json() const;
  // The compact JSON text.
  std::string text() const;

  // Different tags differ; "waiting_for_browser" and "signed_out" also differ by reason.
  friend bool operator==(const SignInState& a, const SignInState& b);

 private:
  explicit SignInState(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<contract::RefusalReason> waiting_reason_;
  SignedOutReason signed_out_reason_ = SignedOutReason::SignInFailed;
};

// {"stored": boolean, "email": text or null}.
struct StoredSignIn {
  bool stored = false;
  std::optional<std::string> email;

  nlohmann::ordered_json to_json() const;
  friend bool operator==(const StoredSignIn&, const StoredSignIn&) = default;
};

// Why fresh_id_token gave no token.
enum class TokenError { SignedOut, Revoked, Unreachable, Failed };
std::string variant_name(TokenError error);  // "SignedOut", "Revoked", "Unreachable", "Failed"

// Where the sign-in state and the stored sign-in are shown. Called with the
// publish lock held: an implementation must not call back into the
// controller's writing operations (state() and stored() are safe).
class StateSink {
 public:
  virtual ~StateSink() = default;
  virtual void publish(const SignInState& state) = 0;
  virtual void publish_stored(const StoredSignIn& stored) = 0;
};

struct SignInSettings {
  url::Url page_origin;  // the sign-in site
  credential::IdentityEndpoints identity;
  // The shared client's settings (time-out, trust anchors, proxy look-up).
  network::HttpClientSettings client;
  // How long the loopback listener waits for one request head.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
};

struct SignInPorts {
  OpenerHandle opener;
  VaultHandle vault;
  std::shared_ptr<StateSink> sink;
};

// The stop switch of an attempt's wait task.
struct WaitTask {
  std::function<void()> stop;
};

// The mutable part of the controller, only under its machine lock.
struct Machine {
  std::optional<std::string> email;
  bool stored = false;
  std::uint64_t attempt = 0;
  std::optional<WaitTask> wait;
  std::uint64_t credential_generation = 0;
  SignInState state = SignInState::checking();
};

// A change of the stored sign-in (email, stored).
using StoredChange = std::function<void(std::optional<std::string>& email, bool& stored)>;
namespace stored_change {
// Not stored, no e-mail.
StoredChange clear();
// Stored, the e-mail kept.
StoredChange keep_email();
// Stored, the new e-mail when one is known, else the old one kept.
StoredChange take_email(std::optional<std::string> email);
// Stored with exactly this e-mail (none replaces an earlier one).
StoredChange with_email(std::optional<std::string> email);
}  // namespace stored_change

using SharedPageConfig = std::shared_ptr<const environment::PageConfig>;

class SignInController {
 public:
  enum class Outcome { SignedIn, Revoked, Failed };

  // An empty handle (every operation needs one from create()).
  SignInController() = default;
  // Builds the one HTTP client; its error text when it cannot be built.
  // Wait tasks are spawned on `tasks` (an empty executor: beside the task
  // that starts the attempt).
  static std::expected<SignInController, std::string> create(SignInSettings settings, SignInPorts ports,
                                                             Executor tasks);

  explicit operator bool() const { return shared_ != nullptr; }

  SignInState state() const;
  StoredSignIn stored() const;
  // A new receiver of the state channel.
  WatchReceiver<SignInState> watch() const;

  class MachineGuard {
   public:
    Machine* operator->() const { return machine_; }
    Machine& operator*() const { return *machine_; }

   private:
    friend class SignInController;
    MachineGuard(std::mutex& m, Machine& machine) : lock_(m), machine_(&machine) {}
    std::unique_lock<std::mutex> lock_;
    Machine* machine_;
  };
  // Holds the machine lock while the guard lives: keep it for a short look
  // only, and call no other operation of the controller meanwhile (they take
  // the same lock).
  MachineGuard machine() const;

  // Applies `state` unless `attempt` is given and no longer current; tells
  // the sink every time and wakes the watch only on a real change.
  void settle(std::optional<std::uint64_t> attempt, const SignInState& state) const;
  void publish_current() const;
  void set_stored(std::uint64_t generation, const StoredChange& change) const;
  // Deletes the keychain item and voids every running attempt and renewal.
  std::expected<void, VaultError> delete_credential() const;

  Async<void> check_vault() const;
  Async<void> refuse(contract::RefusalReason reason) const;
  // Starts a new browser attempt (any state).
  Async<void> open_page(std::optional<contract::RefusalReason> reason) const;

  // The browser came back with `code`: exchange it, sign in at the provider
  // and store the credential while both generations are current.
  Async<Outcome> complete(std::string code, std::string verifier, std::string redirect_uri, std::uint64_t attempt,
                          std::uint64_t credential_generation) const;

  Async<std::expected<std::string, TokenError>> fresh_id_token() const;
  Async<std::expected<url::Url, environment::ConfigError>> service_origin() const;
  Async<std::expected<SharedPageConfig, environment::ConfigError>> page_config() const;

  const network::HttpClient& client() const;
  const SignInSettings& settings() const;

  // The four commands' work (the command table answers with these).
  Async<void> start_sign_in() const;
  Async<void> retry_renewal() const;

  struct Shared;

 private:
  explicit SignInController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void announce(const SignInState& state) const;
  std::shared_ptr<Shared> shared_;
};

// The sign-in page: the origin with the path "/" and the query
// redirect_uri, state, code_challenge, code_challenge_method=S256.
std::string page_url(const url::Url& origin, std::string_view redirect_uri, std::string_view state,
                     std::string_view challenge);

// "http://127.0.0.1:<port>/callback"
std::string redirect_uri_for(std::uint16_t port);

}  // namespace tesk
