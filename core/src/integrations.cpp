// The organization's integrations: which CRM system the chosen organization
// has connected and how many AI connections it has, read anew on every call.
#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "core/src/organization.hpp"

namespace tesk {

nlohmann::ordered_json AccountIntegrations::to_json() const {
  nlohmann::ordered_json j;
  // An unread answer carries only "state", so a failure cannot be taken for an organization with
  // no CRM and 0 connections.
  if (!read) {
    j["state"] = "unavailable";
    return j;
  }
  j["state"] = "read";
  // The key is written even without a CRM, as null, so a read answer keeps the same shape.
  j["crm_system"] = crm_system ? nlohmann::ordered_json(std::string(contract::to_text(*crm_system))) : nullptr;
  j["ai_connections"] = ai_connections;
  return j;
}

namespace organization {

std::expected<IntegrationsBody, std::string> read_integrations_body(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("expected an object, got " + std::string(json::kind_name(*parsed)));
  IntegrationsBody body;
  bool crm = false, connections = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.key() == "crm_system") {
      // Marked as seen before the null check: {"crm_system": null, "ai_connections": 0} is a
      // complete answer, while {"ai_connections": 0} alone fails with a missing field.
      crm = true;
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return std::unexpected(contract::wrong_type("CrmSystem", it.value()));
      auto system = contract::from_text<contract::CrmSystem>(it.value().get_ref<const std::string&>());
      if (!system) return std::unexpected(system.error());
      body.crm_system = *system;
    } else if (it.key() == "ai_connections") {
      connections = true;
      // The JSON library holds negative and fractional numbers as other kinds, so -1 and 2.5 are
      // refused here, before `get` could convert them to an unsigned value.
      if (!it.value().is_number_unsigned()) {
        return std::unexpected("invalid type: " + std::string(json::kind_name(it.value())) + ", expected u64");
      }
      body.ai_connections = it.value().get<std::uint64_t>();
    } else {
      // The set of fields is closed: one extra key makes the whole body an error, and
      // `integrations` then answers unavailable.
      return std::unexpected("unknown field `" + it.key() + "`, expected `crm_system` or `ai_connections`");
    }
  }
  if (!crm) return std::unexpected(std::string("missing field `crm_system`"));
  if (!connections) return std::unexpected(std::string("missing field `ai_connections`"));
  return body;
}

}  // namespace organization

namespace {

constexpr std::string_view log_target = "tesk_lib::organization";

void not_read(const RequestError& error) {
  log::warn(log_target, "account integrations: not read: " + to_text(error));
}

}  // namespace

Async<AccountIntegrations> OrganizationController::integrations() const {
  const OrganizationController self = *this;  // the handle stays while the call runs
  // Kept across the wait: it names the organization in the route and is compared with the current
  // choice once the body is read.
  auto id = self.organization_id();
  // Without a chosen organization there is no route to ask, so this ends with neither a request
  // nor a warning.
  if (!id) co_return AccountIntegrations::unavailable();
  rest::Segments route{std::string("organizations"), *id, std::string("integrations")};
  auto sending = self.send(std::string("GET"), std::move(route));
  auto answer = co_await std::move(sending);
  if (!answer) {
    not_read(answer.error());
    co_return AccountIntegrations::unavailable();
  }
  // Only 200 goes on to the body; another success status such as 204 is logged and answered as
  // unavailable too.
  if (answer->status != 200) {
    log::warn(log_target, "account integrations: not read: status " + std::to_string(answer->status));
    co_return AccountIntegrations::unavailable();
  }
  auto body = read_json(*answer, organization::read_integrations_body);
  if (!body) {
    not_read(body.error());
    co_return AccountIntegrations::unavailable();
  }
  // An answer about one organization is never shown after another was chosen.
  auto now = self.organization_id();
  if (!now || *now != *id) co_return AccountIntegrations::unavailable();
  co_return AccountIntegrations{true, body->crm_system, body->ai_connections};
}

}  // namespace tesk
