// The organization controller: which organizations the signed-in person
// belongs to and which one is chosen, the organization page, the
// organization's integrations, and (as its methods) the authenticated REST
// client through which every subsystem reaches the service.
//
//   OrganizationController org(sign_in_port, sink, open_url, runtime.executor());
//   spawn(ex, org.follow_sign_in());                 // follows the sign-in state
//   if (auto id = org.organization_id()) {
//     auto answer = co_await org.send("GET", {"organizations", *id, "sessions"});
//     if (answer && answer->status == 200) auto body = org.read_json(*answer, read_sessions);
//   }
//
// The state lives in memory only. Every operation that waits for the service
// notes the generation its begin step produced and applies its result only
// while that generation is still current; a later begin step (a new load, a
// forget, a retry, a choice) voids every earlier pending result. State changes
// are published to the sink in the order they were made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"
#include "core/src/rest.hpp"

namespace tesk {

// One organization as the window sees it.
struct OrganizationSummary {
  std::string name;
  bool admin = false;
  bool unsourced_suggestions = false;
  contract::ColumnTemplate column_template = contract::ColumnTemplate::Sales;

  friend bool operator==(const OrganizationSummary&, const OrganizationSummary&) = default;
  nlohmann::ordered_json to_json() const;
};

// Why the last choice of an organization failed.
enum class ChoiceFailure { Unreachable, Failed };

struct OrganizationState {
  enum class Tag { Idle, Loading, None, Ready, Choosing, Unreachable, Failed };
  Tag tag = Tag::Idle;
  std::vector<OrganizationSummary> organizations;  // Ready and Choosing only
  std::size_t chosen = 0;                          // Ready only
  std::optional<ChoiceFailure> failure;            // Choosing only

  static OrganizationState idle() { return {}; }
  static OrganizationState loading() { return {Tag::Loading}; }
  static OrganizationState none() { return {Tag::None}; }
  static OrganizationState unreachable() { return {Tag::Unreachable}; }
  static OrganizationState failed() { return {Tag::Failed}; }
  static OrganizationState ready(std::vector<OrganizationSummary> organizations, std::size_t chosen) {
    return {Tag::Ready, std::move(organizations), chosen, std::nullopt};
  }
  static OrganizationState choosing(std::vector<OrganizationSummary> organizations,
                                    std::optional<ChoiceFailure> failure = std::nullopt) {
    return {Tag::Choosing, std::move(organizations), 0, failure};
  }

  // Tags equal; for "ready" the lists and "chosen", for "choosing" the lists
  // and the failures.
  friend bool operator==(const OrganizationState& a, const OrganizationState& b);
  // {"state": ...} with "organizations" and "chosen" / "failure" where they belong.
  nlohmann::ordered_json to_json() const;
};

// "idle", "loading", "none", "ready", "choosing", "unreachable", "failed".
std::string_view state_name(OrganizationState::Tag tag);

// Where the controller shows its state ("core:organization-state" to the
// "opening" window). Called while the controller's publish lock is held: it
// must not start a state change of the controller.
class OrganizationSink {
 public:
  virtual ~OrganizationSink() = default;
  virtual void publish(const OrganizationState& state) = 0;
};

// Whether a page was handed to the system browser: "opened" or "not_opened".
enum class PageOpening { Opened, NotOpened };
std::string_view to_text(PageOpening opening);

// The part of the organization page asked for; "integrations" opens "/integrations".
enum class OrganizationArea { Integrations };
std::expected<OrganizationArea, std::string> read_organization_area(std::string_view text);

// What the chosen organization has connected at the service.
struct AccountIntegrations {
  bool read = false;                           // false: unavailable
  std::optional<contract::CrmSystem> crm_system;
  std::uint64_t ai_connections = 0;

  static AccountIntegrations unavailable() { return {}; }
  // {"state":"read","crm_system":...,"ai_connections":...} or {"state":"unavailable"}.
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const AccountIntegrations&, const AccountIntegrations&) = default;
};

// Service bodies of the organization routes, read strictly: keys not named
// are skipped, every named key is required, a repeated key, a wrong type or
// an unknown wire value makes the whole body unreadable.
namespace organization {

struct OrganizationBody {
  std::string organization_id;
  std::string name;
  contract::Role role = contract::Role::Seller;
  bool admin = false;
  bool unsourced_suggestions = false;
  contract::ColumnTemplate column_template = contract::ColumnTemplate::Sales;

  OrganizationSummary summary() const { return {name, admin, unsourced_suggestions, column_template}; }
};

struct MembershipBody {
  std::string organization_id;
  contract::Role role = contract::Role::Seller;
  bool admin = false;
};

// {"organizations": [OrganizationBody...]}
std::optional<std::vector<OrganizationBody>> read_list_body(std::string_view text);
std::optional<MembershipBody> read_membership_body(std::string_view text);

// {"crm_system": null or a CrmSystem, "ai_connections": u64}, no other key.
struct IntegrationsBody {
  std::optional<contract::CrmSystem> crm_system;
  std::uint64_t ai_connections = 0;
};
std::expected<IntegrationsBody, std::string> read_integrations_body(std::string_view text);

}  // namespace organization

namespace framework {
class App;
}

// The "opening" window as the organization sink: every published state goes
// to it as "core:organization-state"; a failed emit is dropped.
class OpeningWindowOrganizations final : public OrganizationSink {
 public:
  explicit OpeningWindowOrganizations(framework::App& app) : app_(&app) {}
  void publish(const OrganizationState& state) override;

 private:
  framework::App* app_;
};

class OrganizationController {
 public:
  // Opens an address in the system browser; an error text on failure.
  using OpenUrl = std::function<std::expected<void, std::string>(const std::string& url)>;

  struct Machine {
    std::vector<std::string> ids;  // parallel to the listed organizations
    OrganizationState state;
    std::uint64_t generation = 0;
  };
  struct Shared;

  // A handle with no sign-in behind it: nobody is ever signed in, the state
  // stays "idle" and every request fails as signed out (Failed).
  OrganizationController();
  // `tasks`: where load() starts its list task (when empty: beside the sign-in
  // loop, or on the system executor for a direct call).
  OrganizationController(std::shared_ptr<rest::SignInPort> sign_in, std::shared_ptr<OrganizationSink> sink,
                         OpenUrl opener, Executor tasks);

  // Follows the sign-in state until its sending side is gone.
  Async<void> follow_sign_in() const;
  // "loading" at once, then the list is read by a task of its own.
  void load() const;
  // From "unreachable" or "failed" only: reads the list again.
  Async<void> retry() const;
  // Reads the list again without leaving "none" or "ready" first.
  Async<void> refresh() const;
  // Chooses the listed organization at `index` and checks the membership.
  Async<void> choose(std::uint64_t index) const;
  // Back to "idle"; any read in flight is void afterwards.
  void forget() const;

  OrganizationState state() const;
  // The chosen organization's id while the state is "ready".
  std::optional<std::string> organization_id() const;
  std::vector<std::string> organization_ids() const;
  bool administers(std::string_view organization_id) const;
  // The live link was refused for a revoked sign-in: ends the sign-in.
  Async<void> sign_in_refused() const;

  // The organization page in the system browser.
  Async<PageOpening> open_page(std::optional<OrganizationArea> area) const;
  // What the chosen organization has connected; never fails.
  Async<AccountIntegrations> integrations() const;

  // A guard holding the machine lock.
  class MachineGuard {
   public:
    Machine* operator->() const { return machine_; }
    Machine& operator*() const { return *machine_; }

   private:
    friend class OrganizationController;
    MachineGuard(std::unique_lock<std::mutex> lock, Machine* machine) : lock_(std::move(lock)), machine_(machine) {}
    std::unique_lock<std::mutex> lock_;
    Machine* machine_;
  };
  MachineGuard machine() const;

  // ---- the authenticated REST client (see rest.hpp) ----
  Async<std::expected<rest::Endpoint, RequestError>> endpoint(rest::Segments segments) const;
  Async<rest::Sent> send(std::string method, rest::Segments segments,
                         std::optional<nlohmann::json> body = {}) const;
  Async<rest::Sent> send_reading_refusal(std::string method, rest::Segments segments,
                                         std::optional<nlohmann::json> body = {}) const;
  Async<rest::Sent> send_with_query(std::string method, rest::Segments segments, url::Pairs query,
                                    std::optional<nlohmann::json> body = {}) const;
  Async<rest::Sent> send_with_timeout(std::string method, rest::Segments segments,
                                      std::optional<nlohmann::json> body, std::chrono::milliseconds timeout) const;
  Async<rest::Sent> send_raw(std::string method, rest::Segments segments, std::string bytes,
                             std::chrono::milliseconds timeout) const;
  // The body of an accepted answer read by `parse` (text -> optional or
  // expected value): Unreachable when it broke off, Failed when refused.
  template <class Parse>
  static auto read_json(const rest::Response& response, Parse&& parse) {
    return rest::read_json(response, std::forward<Parse>(parse));
  }
  template <class T>
  static std::expected<T, RequestError> read_json(const rest::Response& response) {
    return rest::read_json<T>(response);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk
